// Double-quoted text with Go's escapes, the %q form of the system's messages.
#include <cstdint>

#include "base/text.h"
#include "base/utf8.h"

namespace harbinet::base {
namespace {

// Builds the quoted text in one pass: quote() decodes one rune at a time, writes undecodable bytes
// as hex itself and passes the rest to appendEscapedRune(), which copies or escapes them.
constexpr char kLowerHex[] = "0123456789abcdef";

// Pads with leading zeros, high digit first: 0x1F with 2 digits takes shifts 4 and 0, giving 1f.
void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += kLowerHex[(value >> shift) & 0xF];
}

void appendEscapedRune(std::string& out, char32_t r, std::string_view encoded) {
  // Tested before is_print(), because both are printable and would otherwise be copied unescaped.
  if (r == U'"' || r == U'\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (is_print(r)) {
    out.append(encoded);
    return;
  }
  switch (r) {
    case U'\a':
      out += "\\a";
      return;
    case U'\b':
      out += "\\b";
      return;
    case U'\f':
      out += "\\f";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < U' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const DecodedRune d = decode_rune(s);
    // The width tells a bad byte from a genuine U+FFFD, which is three bytes long.
    if (d.rune == kRuneError && d.width == 1) {
      // A byte that is not UTF-8 is shown as itself, not as the replacement character.
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      appendEscapedRune(out, d.rune, s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  out += '"';
  return out;
}

}  // namespace harbinet::base
