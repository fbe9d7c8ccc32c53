// The wordmark and logo glyphs.
#include "tui/art.h"

#include <string_view>

#include "tui/width.h"

namespace harbinet::tui {
namespace {

// Draws the large wordmark and the small logo from fixed rows, asking the theme for a gradient
// style by row index and row count. Banner chooses between them by width.
constexpr std::string_view kWordmark[5] = {
    "█   █   ███   ████   ████   █████  █   █  █████  █████",
    "█   █  █   █  █   █  █   █    █    ██  █  █        █",
    "█████  █████  ████   ████     █    █ █ █  ████     █",
    "█   █  █   █  █  █   █   █    █    █  ██  █        █",
    "█   █  █   █  █   █  ████   █████  █   █  █████    █",
};

constexpr std::string_view kTagline = "software factory control plane";
constexpr int kTaglineRight = 62;

constexpr std::string_view kLogo[3] = {"╭─┬─╮", "├─┼─┤  HARBINET", "╰─┴─╯  control plane"};

}  // namespace

std::string Wordmark(const Theme& theme) {
  std::string out;
  for (int i = 0; i < 5; ++i) {
    out += theme.GradientRow(i, 5).Render(kWordmark[i]);
    out += '\n';
  }
  out += '\n';
  // Pads by display cells, not bytes: the tagline takes 30 cells, so 32 spaces go before it. A
  // tagline wider than kTaglineRight would make the difference negative and the cast huge.
  out += std::string(static_cast<size_t>(kTaglineRight - displayWidth(kTagline)), ' ');
  out += theme.Subtle.Render(kTagline);
  return out;
}

std::string Logo(const Theme& theme) {
  std::string out;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) out += '\n';
    out += theme.GradientRow(i, 3).Render(kLogo[i]);
  }
  return out;
}

std::string Banner(const Theme& theme, int width) {
  // The comparison is strict: 67 cells still gives the logo, 68 the wordmark.
  return width > kWordmarkMinWidth ? Wordmark(theme) : Logo(theme);
}

}  // namespace harbinet::tui
