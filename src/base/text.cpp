// Lists and case folding in the forms Go's fmt produces (URL escaping is in url.cpp).
#include "base/text.h"

#include "base/utf8.h"

namespace harbinet::base {

std::string format_list(std::span<const std::string> items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_space(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u0085':
    case U'\u00a0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202f':
    case U'\u205f':
    case U'\u3000':
      return true;
    default:
      return r >= U'\u2000' && r <= U'\u200a';
  }
}

std::string_view trim_space(std::string_view s) {
  while (!s.empty()) {
    DecodedRune first = decode_rune(s);
    if (first.rune == kRuneError || !is_space(first.rune)) break;
    s.remove_prefix(first.width);
  }
  while (!s.empty()) {
    // The last rune starts at most four bytes from the end, at a byte that does not
    // continue a sequence; anything else is an invalid byte, which is not a space.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    DecodedRune last = decode_rune(s.substr(start));
    if (start + last.width != s.size() || last.rune == kRuneError || !is_space(last.rune)) break;
    s.remove_suffix(last.width);
  }
  return s;
}

}  // namespace harbinet::base
