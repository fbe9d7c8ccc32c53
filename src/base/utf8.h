// UTF-8 decoding with Go's rules, for the text helpers that must treat bytes exactly as Go
// does: an invalid or truncated sequence decodes as U+FFFD of width one byte, so that the
// next decode starts at the following byte.
//
//   auto [rune, width] = base::decode_rune("é!");   // rune == U+00E9, width == 2
//   base::is_print(U'\u00a0') == false               // no-break space is not printable
#pragma once

#include <cstddef>
#include <string_view>

namespace harbinet::base {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune = kRuneError;
  size_t width = 0;
};

// The first rune of s. An empty s gives width 0; an invalid byte gives {kRuneError, 1}.
// Overlong forms, surrogates and values above U+10FFFF are invalid.
DecodedRune decode_rune(std::string_view s);

// Whether r is printable in Go's sense: a letter, mark, number, punctuation or symbol
// (Unicode 15.0), or the ASCII space.
bool is_print(char32_t r);

}  // namespace harbinet::base
