// How each C++ type reads from and writes to JSON: the Codec<T> table behind
// base::json::decode and base::json::encode, here for strings, bools, integers, doubles,
// std::optional, std::vector, std::map with string keys, generic values (nlohmann::json)
// and RawJson. Records are in base/json_record.h.
//
// A further type joins by specializing Codec:
//
//   template <> struct json::Codec<Color> {
//     static constexpr std::string_view kName = "color";
//     static bool decode(json::Reader& r, Color& v);  // one value; false once r failed
//     static void encode(std::string& out, const Color& v);
//     static bool empty(const Color& v);              // what omitempty leaves out
//   };
//
// Decoding follows Go: null leaves a string, number, bool or record as it was, and resets an
// optional, list, map or generic value; a value of the wrong kind is a TypeError.
#pragma once

#include <charconv>
#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace harbinet::base::json {

// A generic JSON value, for members that are free-form objects.
using Value = nlohmann::json;

// A member's JSON text exactly as it appeared in the input, white space and number spelling
// included; empty when the member was absent. A null member gives the text "null". Encoding
// writes it compacted, as Go writes a json.RawMessage.
struct RawJson {
  std::string text;
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

template <class T>
struct Codec;

namespace detail {

// The usual frame of a decode: a value of kind `want` is read by `read`, null leaves the
// value as it was, any other kind is a TypeError.
template <class F>
bool decodeKind(Reader& r, Kind want, std::string_view name, F&& read) {
  const Kind k = r.peek();
  if (k == want) return read();
  if (k == Kind::kNull) return r.readNull();
  if (k == Kind::kInvalid) return false;
  return r.mismatch(name);
}

template <class T>
constexpr std::string_view intName() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "int8" : "uint8";
    case 2:
      return s ? "int16" : "uint16";
    case 4:
      return s ? "int32" : "uint32";
    default:
      return s ? "int64" : "uint64";
  }
}

}  // namespace detail

template <>
struct Codec<std::string> {
  static constexpr std::string_view kName = "string";
  static bool decode(Reader& r, std::string& v);
  static void encode(std::string& out, const std::string& v) { write_string(out, v); }
  static bool empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view kName = "bool";
  static bool decode(Reader& r, bool& v);
  static void encode(std::string& out, bool v) { out += v ? "true" : "false"; }
  static bool empty(bool v) { return !v; }
};

template <>
struct Codec<double> {
  static constexpr std::string_view kName = "double";
  static bool decode(Reader& r, double& v);
  static void encode(std::string& out, double v) { write_double(out, v); }
  static bool empty(double v) { return v == 0; }
};

// Integers take only numbers written as integers that fit: 1.5, 1e3 and 300 into an int8
// are TypeErrors, as in Go.
template <class T>
requires std::integral<T> &&(!std::same_as<T, bool>)struct Codec<T> {
  static constexpr std::string_view kName = detail::intName<T>();
  static bool decode(Reader& r, T& v) {
    return detail::decodeKind(r, Kind::kNumber, kName, [&] {
      std::string_view text;
      if (!r.readNumber(text)) return false;
      const char* end = text.data() + text.size();
      T parsed{};
      auto [ptr, ec] = std::from_chars(text.data(), end, parsed);
      if (ec != std::errc() || ptr != end) return r.numberMismatch(text, kName);
      v = parsed;
      return true;
    });
  }
  static void encode(std::string& out, T v) { write_int(out, v); }
  static bool empty(T v) { return v == 0; }
};

// Absent and null are nullopt; encoded, nullopt is null unless the field is omitempty.
// Decoding into a present value decodes into it, as Go does through a non-nil pointer.
template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view kName = Codec<T>::kName;
  static bool decode(Reader& r, std::optional<T>& v) {
    const Kind k = r.peek();
    if (k == Kind::kInvalid) return false;
    if (k == Kind::kNull) {
      v.reset();
      return r.readNull();
    }
    if (!v) v.emplace();
    return Codec<T>::decode(r, *v);
  }
  static void encode(std::string& out, const std::optional<T>& v) {
    if (v) {
      Codec<T>::encode(out, *v);
    } else {
      out += "null";
    }
  }
  static bool empty(const std::optional<T>& v) { return !v.has_value(); }
};

// A list is replaced by the array's elements. An empty list is encoded as []; a field that
// must tell an absent list (null) from an empty one is a std::optional<std::vector<T>>.
template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view kName = "list";
  static bool decode(Reader& r, std::vector<T>& v) {
    const Kind k = r.peek();
    if (k == Kind::kNull) v.clear();
    return detail::decodeKind(r, Kind::kArray, kName, [&] {
      v.clear();
      return r.readArray([&](size_t i) {
        T item{};
        if (!Codec<T>::decode(r, item)) {
          r.prependIndex(i);
          return false;
        }
        v.push_back(std::move(item));
        return true;
      });
    });
  }
  static void encode(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      Codec<T>::encode(out, v[i]);
    }
    out += ']';
  }
  static bool empty(const std::vector<T>& v) { return v.empty(); }
};

// Members are added to the map (a repeated key keeps the last value); keys are encoded in
// the map's order, which for std::less is ascending byte order, as Go sorts them.
template <class T, class Compare, class Alloc>
struct Codec<std::map<std::string, T, Compare, Alloc>> {
  using Map = std::map<std::string, T, Compare, Alloc>;
  static constexpr std::string_view kName = "map";
  static bool decode(Reader& r, Map& v) {
    const Kind k = r.peek();
    if (k == Kind::kNull) v.clear();
    return detail::decodeKind(r, Kind::kObject, kName, [&] {
      return r.readObject([&](std::string_view key) {
        std::string name(key);
        T item{};
        if (!Codec<T>::decode(r, item)) {
          r.prependField(name);
          return false;
        }
        v.insert_or_assign(std::move(name), std::move(item));
        return true;
      });
    });
  }
  static void encode(std::string& out, const Map& v) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v) {
      if (!first) out += ',';
      first = false;
      write_string(out, key);
      out += ':';
      Codec<T>::encode(out, item);
    }
    out += '}';
  }
  static bool empty(const Map& v) { return v.empty(); }
};

// Any value; null gives a null value. Empty for omitempty: null, {} and [].
template <>
struct Codec<Value> {
  static constexpr std::string_view kName = "JSON value";
  static bool decode(Reader& r, Value& v) { return r.readValue(v); }
  static void encode(std::string& out, const Value& v) { write_value(out, v); }
  static bool empty(const Value& v) { return v.is_null() || (v.is_structured() && v.empty()); }
};

template <>
struct Codec<RawJson> {
  static constexpr std::string_view kName = "raw JSON";
  static bool decode(Reader& r, RawJson& v) {
    std::string_view span;
    if (!r.readSpan(span)) return false;
    v.text.assign(span);
    return true;
  }
  static void encode(std::string& out, const RawJson& v) { write_raw(out, v.text); }
  static bool empty(const RawJson& v) { return v.text.empty(); }
};

}  // namespace harbinet::base::json
