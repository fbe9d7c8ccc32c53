// The building blocks of the runner's screens and reports: key hints, status lines, a
// rounded panel, a checklist whose labels and details wrap, and wrapped prose. Each takes
// the theme, so the same code draws in colour or plain (NO_COLOR).
//
//   std::string body = tui::ChecklistWrapped(theme, items, 72);
//   out << tui::Panel(theme, "doctor — this machine", body, 76) << "\n"
//       << tui::StatusLine(theme, "✓", "verdict", "ready — 7 ok · 0 warning(s) · 0 failed");
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/theme.h"

namespace harbinet::tui {

enum class CheckState { Pending = 0, Running = 1, Passed = 2, Failed = 3, Warning = 4 };

// "·", "⟳", "✓", "✗" or "!".
std::string_view CheckMark(CheckState state);

struct ChecklistItem {
  std::string Label{};
  CheckState State = CheckState::Pending;
  std::string Detail{};
};

struct KeyHint {
  std::string Key{};
  std::string Label{};
};

// Each pair as the key (key-cap style), a blank and the label (hint style); a pair with
// only one of them shows just that one; pairs joined by " · ". No pairs: "".
std::string KeyHints(const Theme& theme, const std::vector<KeyHint>& hints);

// The non-empty parts (icon in the accent style, label subtle, value plain) joined by one
// blank.
std::string StatusLine(const Theme& theme, std::string_view icon, std::string_view label,
                       std::string_view value);

// A box with rounded borders `width` cells wide (6 when width is below 6), one blank of
// padding on each side, so the content is width − 4 cells wide. A non-empty title, cut to
// the content width, comes first in the panel-title style; body lines wider than the
// content are cut with "…".
std::string Panel(const Theme& theme, std::string_view title, std::string_view body, int width);

// The width a panel needs for this title and body: the widest of them plus 4, at most
// `maximum`.
int shrinkToFit(std::string_view body, std::string_view title, int maximum);

// One entry per item: the state's mark, a blank and the label wrapped to width − 2 with a
// two-blank hanging indent, then the detail (when there is one) on its own line, indented by
// two blanks and wrapped to the width. Entries joined by line feeds.
std::string ChecklistWrapped(const Theme& theme, const std::vector<ChecklistItem>& items,
                             int width);

// Text wrapped for a panel of `panelWidth` cells: to panelWidth − 4 (2 when the panel is
// narrower than 6).
std::string Prose(const Theme& theme, std::string_view text, int panelWidth);

}  // namespace harbinet::tui
