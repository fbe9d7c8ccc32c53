// The look of the runner's terminal screens: adaptive colours (one value for light and
// one for dark backgrounds), the named styles built from them, and the plain theme used
// when NO_COLOR is set or the terminal shows no colour, which keeps bold and borders.
//
//   auto theme = tui::Theme::FromEnvironment(isatty(STDOUT_FILENO) == 1);
//   out << theme.Title.Render("doctor") << "\n";
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace harbinet::tui {

struct AdaptiveColor {
  std::string_view Light;
  std::string_view Dark;
};

namespace color {
inline constexpr AdaptiveColor Accent{"#4338CA", "#818CF8"};
inline constexpr AdaptiveColor AccentAlt{"#0E7490", "#22D3EE"};
inline constexpr AdaptiveColor Foreground{"#18181B", "#E4E4E7"};
inline constexpr AdaptiveColor Muted{"#71717A", "#8B8B94"};
inline constexpr AdaptiveColor Danger{"#BE123C", "#FB7185"};
inline constexpr AdaptiveColor OK{"#15803D", "#4ADE80"};
inline constexpr AdaptiveColor Warning{"#B45309", "#FBBF24"};
inline constexpr AdaptiveColor SelectedBg{"#E0E7FF", "#312E81"};
inline constexpr AdaptiveColor Border{"#D4D4D8", "#3F3F46"};
// The art's gradient, top to bottom.
inline constexpr AdaptiveColor Gradient[5] = {{"#3730A3", "#6366F1"},
                                              {"#4338CA", "#818CF8"},
                                              {"#3B5BDB", "#60A5FA"},
                                              {"#1D6FA3", "#38BDF8"},
                                              {"#0E7490", "#22D3EE"}};
}  // namespace color

// How many colours the terminal shows.
enum class ColorProfile { None, ANSI256, TrueColor };

// A resolved style: the escape sequence that opens it (empty for no styling at all).
class Style {
 public:
  Style() = default;
  // Each line is styled on its own, so that a line cut or framed later keeps its style and
  // never leaks it into the next line.
  std::string Render(std::string_view text) const;
  bool empty() const { return open_.empty(); }

 private:
  friend class Theme;
  explicit Style(std::string open) : open_(std::move(open)) {}
  std::string open_;
};

// What the terminal is: read from the environment by FromEnvironment, given by tests.
struct TerminalInfo {
  bool IsTerminal = false;
  std::string NoColor{};    // NO_COLOR
  std::string Term{};       // TERM
  std::string ColorTerm{};  // COLORTERM
  std::string ColorFgBg{};  // COLORFGBG ("15;0": light text on a dark background)
};

class Theme {
 public:
  // Set when NO_COLOR holds a non-blank value or the terminal shows no colour.
  bool Plain = true;
  Style Title, Subtitle, Subtle, Accent, Error, Success, Warn, Selected, Panel, PanelTitle, KeyHint,
      KeyCap, Badge;
  // The spinner's colour and the border colour of panels (bold only when plain).
  Style Spinner, Border;

  // The art's row i of n rows in its gradient colour.
  Style GradientRow(int i, int n) const;

  static Theme New(const TerminalInfo& term);
  // NO_COLOR, TERM, COLORTERM and COLORFGBG of this process.
  static Theme FromEnvironment(bool isTerminal);
  // The theme without colours, as NO_COLOR gives it.
  static Theme PlainTheme();

  ColorProfile profile() const { return profile_; }
  bool darkBackground() const { return dark_; }

 private:
  Style make(std::optional<AdaptiveColor> fg, bool bold = false,
             std::optional<AdaptiveColor> bg = std::nullopt) const;

  ColorProfile profile_ = ColorProfile::None;
  bool dark_ = true;
};

}  // namespace harbinet::tui
