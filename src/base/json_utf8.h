// UTF-8 sequence checks with the same acceptance rules as Go's utf8.DecodeRune, shared by the
// JSON reader (which replaces bad bytes while decoding strings) and the writer (which
// replaces them while encoding).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace harbinet::base::json::detail {

// The length of the valid UTF-8 sequence that starts at s[i] (1 for ASCII), or 0 when the
// byte there starts none: a stray continuation byte, an overlong form, a surrogate, a code
// point past U+10FFFF or a sequence cut short. Invalid input is then replaced one byte at a
// time, as Go does.
inline size_t runeLength(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  const unsigned b0 = byte(i);
  if (b0 < 0x80) return 1;
  if (b0 < 0xC2 || b0 > 0xF4) return 0;
  size_t need = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (s.size() - i < need) return 0;
  // The second byte's range rules out overlong forms, surrogates and values past U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 == 0xE0) lo = 0xA0;
  if (b0 == 0xED) hi = 0x9F;
  if (b0 == 0xF0) lo = 0x90;
  if (b0 == 0xF4) hi = 0x8F;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < need; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return need;
}

// Appends the UTF-8 form of a code point below U+110000 that is not a surrogate.
inline void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace harbinet::base::json::detail
