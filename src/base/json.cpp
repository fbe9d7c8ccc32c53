// Decode error selection, field matching and the loose-body encoder.
#include "base/json.h"

namespace harbinet::base::json {
namespace detail {

Error decodeError(const Reader& r, std::string_view body) {
  if (!r.syntaxFailed()) {
    // A type error stops the first pass where it occurs, so the body is walked again from its
    // start. For {"n":"x",} read into an integer field, the brace after the comma is reported
    // instead of the string.
    Reader check(body);
    if (!check.skipValue() || !check.finish()) return check.error();
  }
  return r.error();
}

namespace {
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

size_t matchField(std::span<const std::string_view> names, std::string_view key) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return i;
  }
  // This pass waits until every name has failed the exact comparison: with names "id" and "ID",
  // the key "ID" gives index 1, not 0.
  for (size_t i = 0; i < names.size(); ++i) {
    if (equalFoldAscii(names[i], key)) return i;
  }
  return kNoField;
}

}  // namespace detail

std::string encode(const nlohmann::json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace harbinet::base::json
