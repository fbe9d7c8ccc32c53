/*
 * Checks how text is shortened and wrapped to a width counted in terminal cells rather than bytes
 * or characters. Tables of text, width and expected result drive the cutting and wrapping
 * functions, and single cases cover styled text and blocks of several lines. In those tables a
 * width of zero means no limit: the text comes back unchanged.
 */
#include "tui/text_fit.h"

#include <gtest/gtest.h>

#include "tui/width.h"

namespace harbinet::tui {
namespace {

TEST(EllipsizeMiddle, Widths) {
  struct Case {
    std::string text;
    int width;
    std::string want;
  };
  // The ellipsis takes one cell and the two ends share the rest, with the odd cell going to the
  // tail: width 6 leaves five, two for "ab" and three for "hij". In the wide text those three tail
  // cells hold just one character, so the result is only five cells wide.
  const Case cases[] = {
      {"abcdefghij", 0, "abcdefghij"},
      {"abcdefghij", -3, "abcdefghij"},
      {"abcdefghij", 1, "…"},
      {"abcdefghij", 5, "ab…ij"},
      {"abcdefghij", 6, "ab…hij"},
      {"abcdefghij", 10, "abcdefghij"},
      {"abcdefghij", 40, "abcdefghij"},
      {"/home/me/src/project", 11, "/home…oject"},
      // Wide characters: a split that would overflow gives up one character.
      {"日本語の文字列", 6, "日…列"},
      {"日本語の文字列", 5, "日…列"},
      {"日本語の文字列", 2, "…"},
      {"e\u0301e\u0301e\u0301e\u0301", 3, "e\u0301…e\u0301"},
  };
  for (const Case& c : cases) {
    std::string got = ellipsizeMiddle(c.text, c.width);
    EXPECT_EQ(got, c.want) << c.text << " @" << c.width;
    // Widths of zero and below give the text back whole, so the bound holds only for positive
    // ones.
    if (c.width > 0) {
      EXPECT_LE(displayWidth(got), std::max(c.width, 1));
    }
  }
}

TEST(TruncateCells, Widths) {
  struct Case {
    std::string text;
    int width;
    std::string want;
  };
  const Case cases[] = {
      {"harbinet-runner", 0, "harbinet-runner"},
      {"harbinet-runner", 1, "…"},
      {"harbinet-runner", 5, "harb…"},
      {"harbinet-runner", 6, "harbi…"},
      {"harbinet-runner", 40, "harbinet-runner"},
      {"harbinet-runner", 76, "harbinet-runner"},
      {"日本語", 4, "日…"},  // the second wide character would split across the edge
      {"日本語", 5, "日本…"},
      {"日本語", 2, "…"},
      {"✓ done · next → go", 8, "✓ done …"},
  };
  for (const Case& c : cases) EXPECT_EQ(truncateCells(c.text, c.width), c.want) << c.width;
}

TEST(TruncateCells, KeepsColourCodesAndResetsAfterACut) {
  std::string styled = "\x1b[1mheadline\x1b[0m";
  // Escape codes take no cell: four letters and the ellipsis fill the five, and the reset keeps
  // bold from running on past the cut.
  EXPECT_EQ(truncateCells(styled, 5), "\x1b[1mhead…\x1b[0m");
  EXPECT_EQ(truncateCells(styled, 8), styled);
}

TEST(WrapHanging, Widths) {
  struct Case {
    std::string text;
    int width;
    std::string indent;
    std::string want;
  };
  // "one two" is seven cells, so it fits at 7 and breaks at 6. The indent counts as well.
  const Case cases[] = {
      // The indent leaves no room: unchanged.
      {"one two three", 2, "  ", "one two three"},
      {"one two three", 0, "", "one two three"},
      {"one two three", 3, "  ", "one two three"},
      {"one two three", 5, "  ", "one\n  two\n  three"},
      {"one two three", 6, "  ", "one\n  two\n  three"},
      {"one two three", 7, "  ", "one two\n  three"},
      {"one two three", 40, "  ", "one two three"},
      {"  lead kept here", 10, "  ", "  lead\n  kept\n  here"},
      {"a\n\nb c", 40, "", "a\n\nb c"},
      // An overlong word stays whole on its own line.
      {"x supercalifragilistic y", 8, " ", "x\n supercalifragilistic\n y"},
      // Width by cells: each wide word takes four.
      {"日本 日本 日本", 9, "", "日本 日本\n日本"},
      {"→ forge cli: install the GitHub CLI", 20, "  ", "→ forge cli: install\n  the GitHub CLI"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WrapHanging(c.text, c.width, c.indent), c.want) << c.text << " @" << c.width;
  }
}

TEST(RenderWrapped, ShortensOverlongLinesKeepingTheirIndent) {
  Style none;
  // The indent takes two of the twelve cells; the path gets ten, four before the ellipsis and five
  // after.
  EXPECT_EQ(renderWrapped("ok\n  /a/very/long/path/to/file", 12, none), "ok\n  /a/v…/file");
}

TEST(ClampLines, CutsEveryLine) {
  EXPECT_EQ(clampLines("short\nfar too long a line\n", 8), "short\nfar too…\n");
}

}  // namespace
}  // namespace harbinet::tui
