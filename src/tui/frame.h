// The frame every wizard screen shares: the chrome on top (logo and identity line), the
// step's body, the footer of key hints and help, separated by empty lines and cut to the
// terminal's width; and the splash screen.
//
//   tui::ScreenFrame f{.Chrome = tui::Chrome(theme, w, {"agent-7", "acme", ""}),
//                      .Body = body, .Footer = tui::Footer(theme, w, hints, help)};
//   std::string screen = tui::RenderScreen(f, w);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/layout.h"
#include "tui/theme.h"

namespace harbinet::tui {

// The width used before the terminal has reported one.
inline constexpr int kDefaultScreenWidth = 80;

struct ScreenFrame {
  std::string Chrome{};
  std::string Body{};
  std::string Footer{};
};

// The non-empty parts joined by empty lines, every line cut to the width (80 when the width
// is 0 or less).
std::string RenderScreen(const ScreenFrame& frame, int width);

struct ChromeIdentity {
  std::string AgentName{};
  // Empty until a workspace is chosen.
  std::string Workspace{};
  // Shown only on terminals wider than 67 cells.
  std::string BudgetNote{};
};

// The logo, then "◆ agent <name>", " · workspace <slug>" once chosen and, on wide
// terminals, " · " and the budget note.
std::string Chrome(const Theme& theme, int width, const ChromeIdentity& who);

struct FooterHelp {
  // The step's key hints.
  std::vector<KeyHint> Hints{};
  bool Open = false;
  // The back key shown with help open ("esc/←", or "esc" where the arrows choose).
  std::string BackKey = "esc/←";
  // The step's help text, shown below the hints with help open.
  std::string Text{};
};

// The hints, then "?" with "help" (or "close help" while open); with help open also the back
// key with "back" and, below, the help text wrapped to the width.
std::string Footer(const Theme& theme, int width, const FooterHelp& help);

// The banner for the width, the version (subtle) when known, and the spinner frame followed
// by " starting".
std::string Splash(const Theme& theme, int width, std::string_view version,
                   std::string_view spinnerFrame);

}  // namespace harbinet::tui
