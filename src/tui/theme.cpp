// Building the styles from the terminal's colour support and background.
#include "tui/theme.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace harbinet::tui {
namespace {

// Turns a terminal's colour support and background into ready-made escape sequences. Theme::New
// settles the profile, the background and Plain first, because make() reads all three for each
// style it builds. A hex colour passes through parseHex and colorParam into an SGR parameter, and
// make() joins the parameters into the opening sequence a Style stores. Style::Render later wraps
// text in that sequence and a reset, without consulting the theme again.
struct Rgb {
  int r, g, b;
};

// Skips the leading '#' and shifts in four bits per digit: "#4338CA" gives 67, 56, 202. The view
// must not be empty, since substr(1) would throw.
Rgb parseHex(std::string_view hex) {
  unsigned v = 0;
  for (char c : hex.substr(1)) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
    if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
  }
  return {static_cast<int>(v >> 16), static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)};
}

// The nearest entry of the 6x6x6 cube of the 256-colour palette.
int cubeIndex(Rgb c) {
  // The cube's steps are 0, 95, 135, 175, 215 and 255, so the first two gaps need their own limits
  // and the rest are 40 apart. For 67, 56, 202 the levels are 1, 1 and 4, giving index 16 + 36 + 6
  // + 4 = 62.
  auto level = [](int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
  return 16 + 36 * level(c.r) + 6 * level(c.g) + level(c.b);
}

// In SGR codes 38 sets the foreground and 48 the background; a following 2 introduces RGB values
// and 5 a palette index.
std::string colorParam(ColorProfile profile, std::string_view hex, bool background) {
  const Rgb c = parseHex(hex);
  char buf[32];
  if (profile == ColorProfile::TrueColor) {
    std::snprintf(buf, sizeof buf, "%d;2;%d;%d;%d", background ? 48 : 38, c.r, c.g, c.b);
  } else {
    std::snprintf(buf, sizeof buf, "%d;5;%d", background ? 48 : 38, cubeIndex(c));
  }
  return buf;
}

ColorProfile profileFor(const TerminalInfo& term) {
  // Tested first, so output to a file or a dumb terminal gets no colour whatever COLORTERM says.
  if (!term.IsTerminal || term.Term == "dumb") return ColorProfile::None;
  if (term.ColorTerm == "truecolor" || term.ColorTerm == "24bit") return ColorProfile::TrueColor;
  return ColorProfile::ANSI256;
}

// COLORFGBG ends with the background's palette index; 7 and 9 to 15 are light.
bool darkFor(const TerminalInfo& term) {
  std::string_view v = term.ColorFgBg;
  size_t semi = v.rfind(';');
  // A missing or incomplete value counts as dark.
  if (semi == std::string_view::npos) return true;
  std::string bg(v.substr(semi + 1));
  if (bg.empty()) return true;
  // atoi gives 0 for a word, so "15;default" also counts as dark.
  const int idx = std::atoi(bg.c_str());
  return !(idx == 7 || (idx >= 9 && idx <= 15));
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable becomes an empty string, since std::string must not be built from null.
  return v ? v : "";
}

}  // namespace

std::string Style::Render(std::string_view text) const {
  if (open_.empty()) return std::string(text);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    // Empty lines get no codes, and the newline stays outside the styled part.
    if (!line.empty()) out += open_ + std::string(line) + "\x1b[0m";
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

Style Theme::make(std::optional<AdaptiveColor> fg, bool bold,
                  std::optional<AdaptiveColor> bg) const {
  // Text that is not going to a terminal gets no escape codes at all, not even bold.
  if (profile_ == ColorProfile::None) return Style();
  std::string params;
  auto add = [&](const std::string& p) {
    if (!params.empty()) params += ';';
    params += p;
  };
  // Bold is added before the Plain test, so NO_COLOR on a capable terminal removes colours but
  // keeps bold.
  if (bold) add("1");
  if (!Plain) {
    if (fg) add(colorParam(profile_, dark_ ? fg->Dark : fg->Light, false));
    if (bg) add(colorParam(profile_, dark_ ? bg->Dark : bg->Light, true));
  }
  if (params.empty()) return Style();
  // Bold Accent on a dark true-colour terminal becomes ESC[1;38;2;129;140;248m.
  return Style("\x1b[" + params + "m");
}

Style Theme::GradientRow(int i, int n) const {
  // Spreads five stops over n rows: row 3 of 10 gets stop 1. The cap of 4 covers i at or past n,
  // and n of 0 avoids the division.
  const int stop = n > 0 ? std::min(4, i * 5 / n) : 0;
  return make(color::Gradient[stop], true);
}

Theme Theme::New(const TerminalInfo& term) {
  Theme t;
  t.profile_ = profileFor(term);
  t.dark_ = darkFor(term);
  // A NO_COLOR of blanks alone does not count as set.
  t.Plain = !base::trim_space(term.NoColor).empty() || t.profile_ == ColorProfile::None;
  t.Title = t.make(color::Accent, true);
  t.Subtitle = t.make(color::Foreground, true);
  t.Subtle = t.make(color::Muted);
  t.Accent = t.make(color::Accent);
  t.Error = t.make(color::Danger, true);
  t.Success = t.make(color::OK);
  t.Warn = t.make(color::Warning);
  t.Selected = t.make(color::Foreground, true, color::SelectedBg);
  t.Panel = t.make(color::Foreground);
  t.PanelTitle = t.make(color::Accent, true);
  t.KeyHint = t.make(color::Muted);
  t.KeyCap = t.make(color::AccentAlt, true);
  t.Badge = t.make(color::AccentAlt, true);
  t.Spinner = t.make(color::AccentAlt);
  t.Border = t.make(color::Border);
  return t;
}

Theme Theme::FromEnvironment(bool isTerminal) {
  return New({.IsTerminal = isTerminal,
              .NoColor = env("NO_COLOR"),
              .Term = env("TERM"),
              .ColorTerm = env("COLORTERM"),
              .ColorFgBg = env("COLORFGBG")});
}

// Without a terminal the profile is None, so these styles add no escape codes, not even bold.
Theme Theme::PlainTheme() { return New({.IsTerminal = false}); }

}  // namespace harbinet::tui
