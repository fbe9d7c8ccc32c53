// UTF-8 decoding, validation and truncation on rune boundaries.
#include "base/utf8.h"

#include "base/text.h"

namespace harbinet::base {
namespace {

// The accepted range of the second byte depends on the first byte: it is what rules out
// overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
struct LeadInfo {
  size_t width;
  unsigned char lo;
  unsigned char hi;
};

constexpr LeadInfo kInvalidLead{0, 0, 0};

constexpr LeadInfo leadInfo(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return kInvalidLead;
}

bool isContinuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

}  // namespace

DecodedRune decode_rune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  const LeadInfo info = leadInfo(b0);
  if (info.width == 0 || s.size() < info.width) return {kRuneError, 1};
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < info.lo || b1 > info.hi) return {kRuneError, 1};
  char32_t r = 0;
  switch (info.width) {
    case 2:
      r = (char32_t{b0} & 0x1F) << 6;
      break;
    case 3:
      r = (char32_t{b0} & 0x0F) << 12;
      break;
    default:
      r = (char32_t{b0} & 0x07) << 18;
      break;
  }
  r |= (char32_t{b1} & 0x3F) << (6 * (info.width - 2));
  for (size_t i = 2; i < info.width; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!isContinuation(b)) return {kRuneError, 1};
    r |= (char32_t{b} & 0x3F) << (6 * (info.width - 1 - i));
  }
  return {r, info.width};
}

bool valid_utf8(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = decode_rune(s);
    // A literal U+FFFD is three bytes wide; width one means an invalid byte.
    if (d.rune == kRuneError && d.width == 1) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

std::string_view truncate_bytes(std::string_view s, size_t n) {
  size_t end = 0;
  while (end < s.size()) {
    const size_t width = decode_rune(s.substr(end)).width;
    if (end + width > n) break;
    end += width;
  }
  return s.substr(0, end);
}

std::string_view truncate_runes(std::string_view s, size_t n) {
  size_t end = 0;
  for (size_t runes = 0; runes < n && end < s.size(); ++runes) {
    end += decode_rune(s.substr(end)).width;
  }
  return s.substr(0, end);
}

}  // namespace harbinet::base
