// The product's art: the block-letter wordmark with its tagline, the small three-row logo,
// and the banner that picks one of them for the terminal's width.
//
//   out << tui::Banner(theme, width) << "\n";   // the wordmark above 67 cells, else the logo
#pragma once

#include <string>

#include "tui/theme.h"

namespace harbinet::tui {

// Terminals wider than this show the wordmark; narrower ones the logo.
inline constexpr int kWordmarkMinWidth = 67;

// HARBINET in five rows of "█" letters in the gradient, an empty line, and the tagline
// "software factory control plane" right-aligned to 62 cells in the subtle style.
std::string Wordmark(const Theme& theme);

// Three rows of box drawing: the emblem, then the product name in capitals after the second
// row and "control plane" after the third.
std::string Logo(const Theme& theme);

// The wordmark when width > 67, else the logo.
std::string Banner(const Theme& theme, int width);

}  // namespace harbinet::tui
