/*
 * Checks that splitting at line feeds keeps empty pieces, so n line feeds give n + 1 lines.
 */
#include "base/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harbinet::base {
namespace {

TEST(SplitLines, EveryLineFeedEndsALine) {
  struct Case {
    std::string text;
    std::vector<std::string_view> lines;
  };
  // Even empty text is one line, and a carriage return stays in its line.
  const std::vector<Case> cases = {
      {"", {""}},
      {"one", {"one"}},
      {"a\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b", ""}},
      {"\n\n", {"", "", ""}},
      {"cr\r\nkept", {"cr\r", "kept"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
}

}  // namespace
}  // namespace harbinet::base
