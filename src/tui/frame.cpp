// Composing chrome, body and footer into one screen.
#include "tui/frame.h"

#include "tui/art.h"
#include "tui/text_fit.h"

namespace harbinet::tui {

// Joins the non-empty parts of a screen with one blank line between them, then clamps the lines to
// the width; a width of zero or less falls back to the default. Chrome and Footer build text for
// the top and bottom of a screen, and Splash builds a startup view with the width-dependent
// banner, where Chrome always uses the small logo.
std::string RenderScreen(const ScreenFrame& frame, int width) {
  if (width <= 0) width = kDefaultScreenWidth;
  std::string out;
  for (const std::string* part : {&frame.Chrome, &frame.Body, &frame.Footer}) {
    if (part->empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += *part;
  }
  return clampLines(out, width);
}

std::string Chrome(const Theme& theme, int width, const ChromeIdentity& who) {
  std::string line = StatusLine(theme, "◆", "agent", who.AgentName);
  if (!who.Workspace.empty()) {
    line += theme.Subtle.Render(" · ") + theme.Subtle.Render("workspace") + " " + who.Workspace;
  }
  // The budget note needs more than 67 cells, the same threshold as the wordmark; the workspace is
  // shown at any width.
  if (width > kWordmarkMinWidth && !who.BudgetNote.empty()) {
    line += theme.Subtle.Render(" · ") + who.BudgetNote;
  }
  return Logo(theme) + "\n" + line;
}

std::string Footer(const Theme& theme, int width, const FooterHelp& help) {
  // Works on a copy, as the help and back hints are added after the caller's own.
  std::vector<KeyHint> hints = help.Hints;
  hints.push_back({"?", help.Open ? "close help" : "help"});
  if (help.Open) hints.push_back({help.BackKey, "back"});
  std::string out = KeyHints(theme, hints);
  if (help.Open && !help.Text.empty()) {
    out += "\n" + renderWrapped(WrapHanging(help.Text, width, ""), width, theme.Subtle);
  }
  return out;
}

std::string Splash(const Theme& theme, int width, std::string_view version,
                   std::string_view spinnerFrame) {
  std::string out = Banner(theme, width);
  if (!version.empty()) out += "\n" + theme.Subtle.Render(version);
  out += "\n\n" + std::string(spinnerFrame) + " starting";
  return out;
}

}  // namespace harbinet::tui
