// UTF-8 sequence checks with the same acceptance rules as Go's utf8.DecodeRune, shared by the
// JSON reader (which replaces bad bytes while decoding strings) and the writer (which
// replaces them while encoding).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace harbinet::base::json::detail {

// The length of the valid UTF-8 sequence that starts at s[i] (1 for ASCII), or 0 when the
// byte there starts none: a stray continuation byte, an overlong form, a surrogate, a code
// point past U+10FFFF or a sequence cut short. Invalid input is then replaced one byte at a
// time, as Go does.
inline size_t runeLength(std::string_view s, size_t i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
  DecodedRune d = decode_rune(s.substr(i));
  return d.rune == kRuneError && d.width == 1 ? 0 : d.width;
}

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace harbinet::base::json::detail
