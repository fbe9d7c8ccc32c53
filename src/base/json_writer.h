// The pieces of JSON output with Go's encoding/json rules, appended to a string: HTML-safe
// string escapes, Go's float text, sorted keys, compacted raw values. The codecs in
// base/json_codec.h use them; most code calls base::json::encode instead.
//
//   std::string out;
//   json::write_string(out, "a<b");   // "a\u003cb"
//   json::write_double(out, 1e21);    // 1e+21
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace harbinet::base::json {

// A quoted string. '<', '>' and '&' become \u003c, \u003e and \u0026, U+2028 and U+2029
// become \u2028 and \u2029, control bytes are escaped, and every byte that is not part of
// valid UTF-8 becomes \ufffd.
void write_string(std::string& out, std::string_view s);

// A double as Go writes a float64: the shortest text that reads back as the same value,
// in exponent form below 1e-6 and from 1e21 up (1e-7, 1e+21). NaN and the infinities,
// which JSON cannot hold, are written as null.
void write_double(std::string& out, double v);

template <std::integral T>
void write_int(std::string& out, T v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// A generic value: object keys in ascending byte order, strings as write_string does,
// floating point numbers as write_double does. Binary values are written as null.
void write_value(std::string& out, const nlohmann::json& v);

// Raw JSON text, compacted (white space outside strings removed) with the same escapes for
// '<', '>', '&', U+2028 and U+2029 inside strings, as Go writes a json.RawMessage. Empty
// text, or text that is not exactly one JSON value, is written as null.
void write_raw(std::string& out, std::string_view raw);

// Compact JSON text (as write_value gives it) laid out as Go's json.MarshalIndent does: one
// member or element per line, each level indented by one more `unit`, ": " after keys,
// empty objects and arrays kept as {} and [].
std::string indent(std::string_view compact, std::string_view unit);

}  // namespace harbinet::base::json
