// Word wrap, ellipsis and line cutting by display cells.
#include "tui/text_fit.h"

#include <vector>

#include "base/lines.h"
#include "tui/width.h"

namespace harbinet::tui {
namespace {

// Fits text to a cell width in two ways: wrapping moves whole words to new lines, and cutting
// replaces what does not fit with an ellipsis that the arithmetic counts as one cell. WrapHanging
// may leave a long word too wide, so its output is meant to go through renderWrapped, which
// shortens such lines and then styles them. The cutting functions work on the cells from
// splitCells, so an accent stays with its letter.
constexpr std::string_view kEllipsis = "…";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The returned views point into `line`, whose bytes must outlive them. Runs of blanks give no
// empty words, so wrapping reduces inner gaps to one space.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string joinCells(const std::vector<Cell>& cells, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) out += cells[i].text;
  return out;
}

}  // namespace

std::string WrapHanging(std::string_view text, int width, std::string_view indent) {
  const int indentWidth = displayWidth(indent);
  if (indentWidth + 1 >= width) return std::string(text);
  std::string out;
  bool firstLine = true;
  for (std::string_view line : base::split_lines(text)) {
    if (!firstLine) out += '\n';
    firstLine = false;
    size_t lead = 0;
    while (lead < line.size() && isBlank(line[lead])) ++lead;
    // words() drops leading blanks, so they are put back here and counted towards the width.
    std::string current(line.substr(0, lead));
    int currentWidth = displayWidth(current);
    bool startOfLine = true;
    for (std::string_view word : words(line)) {
      const int w = displayWidth(word);
      // The first word is taken without a width check; moving it down would only leave a blank
      // line behind.
      if (startOfLine) {
        current += word;
        currentWidth += w;
        startOfLine = false;
      } else if (currentWidth + 1 + w <= width) {
        current += ' ';
        current += word;
        currentWidth += 1 + w;
      } else {
        out += current;
        out += '\n';
        // For "aa bbb cc" at width 6 with a two-space indent, "aa bbb" fills 6 cells, then "cc"
        // would need 9 and starts a new line, 4 cells wide.
        current = std::string(indent) + std::string(word);
        currentWidth = indentWidth + w;
      }
    }
    out += current;
  }
  return out;
}

std::string ellipsizeMiddle(std::string_view text, int width) {
  if (width <= 0 || displayWidth(text) <= width) return std::string(text);
  if (width == 1) return std::string(kEllipsis);
  std::vector<Cell> cells;
  for (const Cell& c : splitCells(text)) {
    // Escape sequences are dropped, so a shortened text comes back without its styling.
    if (!c.escape) cells.push_back(c);
  }
  const auto n = static_cast<int>(cells.size());
  // One cell is kept for the ellipsis and the tail gets the odd one: width 11 gives 5 and 5, width
  // 8 gives 3 and 4.
  int head = (width - 1) / 2;
  int tail = width - head - 1;
  while (head > 0 || tail > 0) {
    head = std::min(head, n);
    // Keeps head and tail from overlapping when wide characters make the cells fewer than the
    // width.
    tail = std::min(tail, n - head);
    std::string candidate = joinCells(cells, 0, static_cast<size_t>(head)) +
                            std::string(kEllipsis) +
                            joinCells(cells, static_cast<size_t>(n - tail), cells.size());
    if (displayWidth(candidate) <= width) return candidate;
    // The sizes count cells as if each were one column wide, so double-width characters can
    // overshoot; the longer side then gives up one cell per round.
    if (tail > head) {
      --tail;
    } else {
      --head;
    }
  }
  return std::string(kEllipsis);
}

std::string truncateCells(std::string_view text, int width) {
  if (width <= 0 || displayWidth(text) <= width) return std::string(text);
  if (width == 1) return std::string(kEllipsis);
  const std::vector<Cell> cells = splitCells(text);
  std::string out;
  int used = 0;
  bool styled = false;
  for (const Cell& c : cells) {
    if (c.escape) {
      out += c.text;
      styled = true;
      continue;
    }
    // The extra 1 holds room for the ellipsis: at width 8, seven single-width characters are kept.
    if (used + c.width + 1 > width) break;
    out += c.text;
    used += c.width;
  }
  out += kEllipsis;
  // Escapes after the cut are lost, including the text's own reset, so the style is closed here.
  if (styled) out += "\x1b[0m";
  return out;
}

std::string clampLines(std::string_view text, int width) {
  std::string out;
  bool first = true;
  for (std::string_view line : base::split_lines(text)) {
    if (!first) out += '\n';
    first = false;
    out += truncateCells(line, width);
  }
  return out;
}

std::string renderWrapped(std::string_view wrapped, int width, const Style& style) {
  std::string out;
  bool first = true;
  for (std::string_view line : base::split_lines(wrapped)) {
    if (!first) out += '\n';
    first = false;
    std::string shown(line);
    if (width > 0 && displayWidth(line) > width) {
      size_t lead = 0;
      while (lead < line.size() && isBlank(line[lead])) ++lead;
      const int room = width - displayWidth(line.substr(0, lead));
      shown = std::string(line.substr(0, lead)) + ellipsizeMiddle(line.substr(lead), room);
    }
    // Styling comes last because ellipsizeMiddle would strip the escape codes.
    out += style.Render(shown);
  }
  return out;
}

}  // namespace harbinet::tui
