// Display width of terminal text, counted in cells: a combining mark takes none, a wide
// East Asian character two, the ellipsis, middle dot, arrows, check marks and box drawing
// one. Colour escape sequences (CSI ... final byte) take none, so styled text measures as
// its visible part.
//
//   tui::displayWidth("✓ ok") == 4;   tui::displayWidth("日本") == 4
//   for (const tui::Cell& c : tui::splitCells(text)) ...   // "é" with its accent is one
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace harbinet::tui {

// The cells one code point takes: 0 for controls, combining marks and format characters,
// 2 for wide and fullwidth characters, else 1.
int runeWidth(char32_t r);

// The cells the text takes on one line (escape sequences and controls count nothing).
int displayWidth(std::string_view text);

// One unit of text that is cut or kept whole: a character with the combining marks that
// follow it, or an escape sequence (width 0, escape = true).
struct Cell {
  std::string_view text;
  int width = 0;
  bool escape = false;
};

// The text as units, in order; concatenated they give the text back.
std::vector<Cell> splitCells(std::string_view text);

}  // namespace harbinet::tui
