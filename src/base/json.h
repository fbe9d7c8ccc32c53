// JSON for the platform's records and loose bodies, with Go's encoding/json rules on both
// sides, so that what the runner sends and accepts matches the platform byte for byte.
//
//   struct Board {
//     std::string id;
//     std::string name;
//     std::optional<std::string> slug;
//     static constexpr auto json_fields() {
//       using base::json::field;
//       return base::json::fields(field(&Board::id, "id"), field(&Board::name, "name"),
//                                 field(&Board::slug, "slug", base::json::omitempty));
//     }
//   };
//
//   base::Result<Board> board = base::json::decode<Board>(body);
//   std::string out = base::json::encode(*board);          // {"id":"b1","name":"Main"}
//   std::string req = base::json::encode({{"role", "implementer"}, {"board_id", "b1"}});
//
// Field types: std::string, bool, integers, double, std::optional<T>, std::vector<T>,
// std::map<std::string, T>, records, json::Value (free-form objects) and json::RawJson
// (a member's text kept verbatim). Time stamps stay RFC 3339 text in std::string fields.
//
// Decoding: keys match exactly, else without regard to ASCII case; unknown members are
// ignored; null or absence leaves a field's zero value; the wrong kind of value fails with
// an error naming the field; integers refuse fractions; invalid UTF-8 in strings becomes
// U+FFFD. Errors carry a json::SyntaxError or json::TypeError payload (base::as<...>).
// Encoding: fields in declaration order, map and object keys sorted, Go's HTML-safe string
// escapes, Go's float texts. Nothing here throws.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_codec.h"
#include "base/json_reader.h"
#include "base/json_record.h"

namespace harbinet::base::json {

template <class T>
concept Decodable = requires(Reader& r, T& v) {
  { Codec<T>::decode(r, v) } -> std::same_as<bool>;
};

template <class T>
concept Encodable = requires(std::string& out, const T& v) {
  Codec<T>::encode(out, v);
};

namespace detail {
// The error to report for a failed decode; a syntax error anywhere in the body outranks a
// type error, since Go checks the whole text before it decodes anything.
Error decodeError(const Reader& r, std::string_view body);
}  // namespace detail

// Decodes into an existing value: members present in the body overwrite what they match,
// the rest stays as it was (Go's Unmarshal into a filled struct). On failure the value may
// be partly written.
template <Decodable T>
[[nodiscard]] Status decode_into(std::string_view body, T& value) {
  Reader r(body);
  if (Codec<T>::decode(r, value) && r.finish()) return {};
  return fail(detail::decodeError(r, body));
}

template <Decodable T>
[[nodiscard]] Result<T> decode(std::string_view body) {
  T value{};
  if (auto st = decode_into(body, value); !st) return fail(st.error());
  return value;
}

template <Encodable T>
std::string encode(const T& value) {
  std::string out;
  Codec<T>::encode(out, value);
  return out;
}

// A loose key/value body: keys in ascending order at every level, the same escapes.
std::string encode(const nlohmann::json& value);

}  // namespace harbinet::base::json
