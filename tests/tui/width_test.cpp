/*
 * Checks the cell counts that text layout rests on, and the splitting of text into cells, where a
 * combining mark stays with its letter and an escape sequence becomes a piece of its own.
 */
#include "tui/width.h"

#include <gtest/gtest.h>

namespace harbinet::tui {
namespace {

TEST(DisplayWidth, CountsCellsNotBytes) {
  struct Case {
    std::string text;
    int want;
  };
  // Three jamo that join into one syllable share its two cells instead of adding up.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"…", 1},
      {"·", 1},
      {"→", 1},
      {"✓", 1},
      {"✗", 1},
      {"╭─╮│╰╯", 6},
      {"█", 1},
      {"日本語", 6},
      {"ｈｉ", 4},                // fullwidth Latin
      {"e\u0301", 1},             // e + combining acute
      {"\u1100\u1161\u11a8", 2},  // Hangul jamo forming one syllable
      {"a\u200bb", 2},            // zero-width space
      {"\x1b[1;38;2;1;2;3mok\x1b[0m", 2},
      {"tab\there", 7},  // controls take no cell
  };
  for (const Case& c : cases) EXPECT_EQ(displayWidth(c.text), c.want) << c.text;
}

TEST(SplitCells, KeepsCombiningMarksWithTheirLetterAndEscapesApart) {
  auto cells = splitCells("e\u0301\x1b[0m日");
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells[0].text, "e\u0301");
  EXPECT_EQ(cells[0].width, 1);
  EXPECT_TRUE(cells[1].escape);
  EXPECT_EQ(cells[2].width, 2);
  std::string joined;
  // Joining the pieces must give back the exact input, so splitting loses no bytes, escapes
  // included.
  for (const Cell& c : cells) joined += c.text;
  EXPECT_EQ(joined, "e\u0301\x1b[0m日");
}

}  // namespace
}  // namespace harbinet::tui
