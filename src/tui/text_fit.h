// Fitting text into a number of terminal cells: greedy word wrap with a hanging indent,
// shortening in the middle or at the end with "…", and cutting every line of a screen.
// Widths are display cells (tui/width.h), never bytes.
//
//   tui::WrapHanging("→ git: install git", 12, "  ");   // "→ git:\n  install git"
//   tui::ellipsizeMiddle("/home/me/src/project", 11);  // "/home…oject"
//   tui::truncateCells("harbinet-runner", 8);          // "harbine…"
#pragma once

#include <string>
#include <string_view>

#include "tui/theme.h"

namespace harbinet::tui {

// Greedy word wrap of each line of `text` to `width` cells; continuation lines start with
// `indent`. A line's leading blanks stay before its first word; an empty line stays empty.
// When the indent leaves no room (its width + 1 >= width) the text comes back unchanged.
// A single word wider than the width is left whole (renderWrapped shortens it).
std::string WrapHanging(std::string_view text, int width, std::string_view indent);

// The text shortened in the middle with "…" to fit `width` cells. A width of 0 or less, or
// text that fits, comes back unchanged; a width of 1 gives "…".
std::string ellipsizeMiddle(std::string_view text, int width);

// The text shortened at the end with "…" to fit `width` cells, under the same rules. Colour
// codes are kept and the style is reset after a cut.
std::string truncateCells(std::string_view text, int width);

// Every line cut to `width` cells with truncateCells.
std::string clampLines(std::string_view text, int width);

// Wrapped text (from WrapHanging) ready to show: a line still wider than the width keeps its
// leading blanks and has the rest shortened in the middle; each line then gets `style`.
std::string renderWrapped(std::string_view wrapped, int width, const Style& style);

}  // namespace harbinet::tui
