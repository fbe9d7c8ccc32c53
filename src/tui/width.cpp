// Cell widths from the generated Unicode tables (scripts/gen_unicode_width.py).
#include "tui/width.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/utf8.h"

namespace harbinet::tui {
namespace {

struct RuneRange {
  uint32_t lo;
  uint32_t hi;
};

#include "tui/width_table.inc"

template <size_t N>
bool inTable(const RuneRange (&table)[N], uint32_t code) {
  const auto* it =
      std::upper_bound(std::begin(table), std::end(table), code,
                       [](uint32_t c, const RuneRange& range) { return c < range.lo; });
  return it != std::begin(table) && code <= std::prev(it)->hi;
}

// The length of the escape sequence at the start of s, or 0 when s does not start with one.
// CSI sequences (ESC [ parameters final) and OSC sequences (ESC ] ... BEL or ESC \) are
// recognised; any other ESC x pair counts as a two-byte sequence.
size_t escapeLength(std::string_view s) {
  if (s.size() < 2 || s[0] != '\x1b') return 0;
  if (s[1] == '[') {
    for (size_t i = 2; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x40 && c <= 0x7E) return i + 1;
    }
    return s.size();
  }
  if (s[1] == ']') {
    for (size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\a') return i + 1;
      if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    return s.size();
  }
  return 2;
}

}  // namespace

int runeWidth(char32_t r) {
  const auto code = static_cast<uint32_t>(r);
  if (code < 0x20 || (code >= 0x7F && code < 0xA0)) return 0;
  if (code < 0x300) return 1;
  if (inTable(kZeroWidth, code)) return 0;
  if (inTable(kDoubleWidth, code)) return 2;
  return 1;
}

std::vector<Cell> splitCells(std::string_view text) {
  std::vector<Cell> cells;
  size_t i = 0;
  while (i < text.size()) {
    if (size_t esc = escapeLength(text.substr(i)); esc > 0) {
      cells.push_back({text.substr(i, esc), 0, true});
      i += esc;
      continue;
    }
    auto d = base::decode_rune(text.substr(i));
    const int w = runeWidth(d.rune);
    // A zero-width rune joins the character before it, so that cutting never separates a
    // letter from its accent.
    if (w == 0 && !cells.empty() && !cells.back().escape) {
      Cell& prev = cells.back();
      prev.text = std::string_view(prev.text.data(), prev.text.size() + d.width);
    } else {
      cells.push_back({text.substr(i, d.width), w, false});
    }
    i += d.width;
  }
  return cells;
}

int displayWidth(std::string_view text) {
  int width = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (size_t esc = escapeLength(text.substr(i)); esc > 0) {
      i += esc;
      continue;
    }
    auto d = base::decode_rune(text.substr(i));
    width += runeWidth(d.rune);
    i += d.width;
  }
  return width;
}

}  // namespace harbinet::tui
