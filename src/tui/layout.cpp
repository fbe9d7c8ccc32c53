// Key hints, status lines, panels, checklists and prose.
#include "tui/layout.h"

#include <algorithm>

#include "tui/text_fit.h"
#include "tui/width.h"

namespace harbinet::tui {
namespace {

// Composes styled text for the screens from plain strings and a theme, keeping no state between
// calls. Widths are counted in terminal cells through displayWidth, not in bytes, because borders
// and marks take several bytes each. Text is cut or wrapped first and styled or framed afterwards.
// Panel, shrinkToFit and Prose share one rule: a frame costs 4 cells, two borders and two blanks.
// The line splitter returns views into its argument, which must outlive them; empty text gives one
// empty line, and a trailing line feed adds an empty last line.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const Style& markStyle(const Theme& theme, CheckState state) {
  switch (state) {
    case CheckState::Pending:
      return theme.Subtle;
    case CheckState::Running:
      return theme.Spinner;
    case CheckState::Passed:
      return theme.Success;
    case CheckState::Failed:
      return theme.Error;
    case CheckState::Warning:
      return theme.Warn;
  }
  // Reached only by a value outside the enum, which is then styled as pending; CheckMark falls
  // back to the pending mark in the same way.
  return theme.Subtle;
}

}  // namespace

std::string_view CheckMark(CheckState state) {
  switch (state) {
    case CheckState::Pending:
      return "·";
    case CheckState::Running:
      return "⟳";
    case CheckState::Passed:
      return "✓";
    case CheckState::Failed:
      return "✗";
    case CheckState::Warning:
      return "!";
  }
  return "·";
}

std::string KeyHints(const Theme& theme, const std::vector<KeyHint>& hints) {
  std::string out;
  for (const KeyHint& h : hints) {
    std::string pair;
    if (!h.Key.empty()) pair += theme.KeyCap.Render(h.Key);
    if (!h.Key.empty() && !h.Label.empty()) pair += ' ';
    if (!h.Label.empty()) pair += theme.KeyHint.Render(h.Label);
    // An empty pair is skipped before the separator is added, so it leaves no doubled " · ".
    if (pair.empty()) continue;
    if (!out.empty()) out += theme.KeyHint.Render(" · ");
    out += pair;
  }
  return out;
}

std::string StatusLine(const Theme& theme, std::string_view icon, std::string_view label,
                       std::string_view value) {
  std::string out;
  auto add = [&](const std::string& part) {
    if (!out.empty()) out += ' ';
    out += part;
  };
  if (!icon.empty()) add(theme.Accent.Render(icon));
  if (!label.empty()) add(theme.Subtle.Render(label));
  if (!value.empty()) add(std::string(value));
  return out;
}

std::string Panel(const Theme& theme, std::string_view title, std::string_view body, int width) {
  // Width 76 gives 72 cells of content and 74 dashes between the corners. The minimum of 6 leaves
  // 2 cells of content and keeps the counts below positive.
  const int outer = std::max(width, 6);
  const int content = outer - 4;
  std::vector<std::string> rows;
  if (!title.empty()) rows.push_back(theme.PanelTitle.Render(truncateCells(title, content)));
  // Splitting an empty body would give one empty row, so it is left out and the panel holds just
  // the title, or only its borders.
  if (!body.empty()) {
    for (std::string_view line : lines(body)) rows.push_back(truncateCells(line, content));
  }
  const Style& border = theme.Border;
  std::string out = border.Render("╭" + repeat("─", outer - 2) + "╮");
  for (const std::string& row : rows) {
    // Measured on the finished row, so the right border lines up: "ready" in 72 cells gets 67
    // blanks. A row wider than the content gets none.
    const int pad = content - displayWidth(row);
    out += '\n';
    out += border.Render("│");
    out += ' ' + row + repeat(" ", std::max(pad, 0)) + ' ';
    out += border.Render("│");
  }
  out += '\n';
  out += border.Render("╰" + repeat("─", outer - 2) + "╯");
  return out;
}

int shrinkToFit(std::string_view body, std::string_view title, int maximum) {
  int widest = displayWidth(title);
  for (std::string_view line : lines(body)) widest = std::max(widest, displayWidth(line));
  // A widest line of 20 cells needs a panel of 24. When the maximum wins, Panel cuts the lines
  // that no longer fit.
  return std::min(widest + 4, maximum);
}

std::string ChecklistWrapped(const Theme& theme, const std::vector<ChecklistItem>& items,
                             int width) {
  std::string out;
  for (const ChecklistItem& item : items) {
    if (!out.empty()) out += '\n';
    out += markStyle(theme, item.State).Render(CheckMark(item.State));
    out += ' ';
    // The mark and its blank take the first 2 cells, so the label has width - 2, and its further
    // lines are indented by two blanks to stand under its first word.
    const std::string label = WrapHanging(item.Label, width - 2, "  ");
    out += renderWrapped(label, width - 2, theme.Subtitle);
    if (!item.Detail.empty()) {
      out += '\n';
      // Here the indent is part of the text being wrapped, so the full width applies, unlike for
      // the label.
      const std::string detail = WrapHanging("  " + item.Detail, width, "  ");
      out += renderWrapped(detail, width, theme.Subtle);
    }
  }
  return out;
}

std::string Prose(const Theme& theme, std::string_view text, int panelWidth) {
  // The same content width Panel arrives at, so wrapped prose is not cut there: 76 gives 72, and
  // anything below 6 gives 2.
  const int width = panelWidth < 6 ? 2 : panelWidth - 4;
  return renderWrapped(WrapHanging(text, width, ""), width, theme.Panel);
}

}  // namespace harbinet::tui
