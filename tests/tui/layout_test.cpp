#include "tui/layout.h"

#include <gtest/gtest.h>

#include "tui/art.h"
#include "tui/frame.h"
#include "tui/spinner.h"
#include "tui/width.h"

namespace harbinet::tui {
namespace {

const Theme kPlain = Theme::PlainTheme();

Theme colourTheme(std::string noColor = "") {
  return Theme::New({.IsTerminal = true,
                     .NoColor = std::move(noColor),
                     .Term = "xterm-256color",
                     .ColorTerm = "truecolor"});
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? nl : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

TEST(Panel, EveryLineIsExactlyTheWidth) {
  for (int width : {0, 5, 6, 7, 40, 76}) {
    std::string p = Panel(kPlain, "doctor — this machine", "✓ git\n  git version 2.39", width);
    const int want = std::max(width, 6);
    for (const std::string& line : lines(p)) {
      EXPECT_EQ(displayWidth(line), want) << "width " << width << ": " << line;
    }
  }
}

TEST(Panel, Golden) {
  EXPECT_EQ(Panel(kPlain, "title", "a\nbb", 12),
            "╭──────────╮\n"
            "│ title    │\n"
            "│ a        │\n"
            "│ bb       │\n"
            "╰──────────╯");
  // Title and body lines wider than the content are cut; a wide character that would
  // straddle the edge is dropped.
  EXPECT_EQ(Panel(kPlain, "", "日本語です", 9),
            "╭───────╮\n"
            "│ 日本… │\n"
            "╰───────╯");
  EXPECT_EQ(Panel(kPlain, "", "", 3),
            "╭────╮\n"
            "╰────╯");
}

TEST(ShrinkToFit, WidestLinePlusFourCapped) {
  EXPECT_EQ(shrinkToFit("ab\nabcdef", "abc", 76), 10);
  EXPECT_EQ(shrinkToFit("ab", "a longer title", 76), 18);
  EXPECT_EQ(shrinkToFit(std::string(100, 'x'), "", 76), 76);
}

TEST(ChecklistWrapped, Widths) {
  const std::vector<ChecklistItem> items = {
      {"coding agents", CheckState::Passed, "on PATH: claude · absent: codex"},
      {"forge cli", CheckState::Warning, "no `gh` binary on PATH"},
      {"mcp config", CheckState::Failed, ""},
      {"next", CheckState::Pending, ""},
      {"work", CheckState::Running, ""},
  };
  struct Case {
    int width;
    std::string want;
  };
  const Case cases[] = {
      {12,
       "✓ coding\n"
       "  agents\n"
       "  on PATH:\n"
       "  claude ·\n"
       "  absent:\n"
       "  codex\n"
       "! forge cli\n"
       "  no `gh`\n"
       "  binary on\n"
       "  PATH\n"
       "✗ mcp config\n"
       "· next\n"
       "⟳ work"},
      {40,
       "✓ coding agents\n"
       "  on PATH: claude · absent: codex\n"
       "! forge cli\n"
       "  no `gh` binary on PATH\n"
       "✗ mcp config\n"
       "· next\n"
       "⟳ work"},
      {16,
       "✓ coding agents\n"
       "  on PATH:\n"
       "  claude ·\n"
       "  absent: codex\n"
       "! forge cli\n"
       "  no `gh` binary\n"
       "  on PATH\n"
       "✗ mcp config\n"
       "· next\n"
       "⟳ work"},
  };
  for (const Case& c : cases) EXPECT_EQ(ChecklistWrapped(kPlain, items, c.width), c.want);
  // No width known: nothing is wrapped or cut.
  EXPECT_EQ(ChecklistWrapped(kPlain, {items[0]}, 0),
            "✓ coding agents\n  on PATH: claude · absent: codex");
  // Narrow widths: whatever the wrap leaves too wide is shortened, so every line fits.
  for (int width : {5, 6}) {
    for (const std::string& line : lines(ChecklistWrapped(kPlain, items, width))) {
      EXPECT_LE(displayWidth(line), width) << width << ": " << line;
    }
  }
  EXPECT_EQ(ChecklistWrapped(kPlain, {items[1]}, 5), "! f…i\n  no\n  `…`\n  b…y\n  on\n  P…H");
}

TEST(KeyHintsAndStatusLine, Plain) {
  EXPECT_EQ(KeyHints(kPlain, {}), "");
  EXPECT_EQ(KeyHints(kPlain, {{"↵", "continue"}, {"tab", ""}, {"", "label only"}, {"", ""}}),
            "↵ continue · tab · label only");
  EXPECT_EQ(StatusLine(kPlain, "✓", "verdict", "ready"), "✓ verdict ready");
  EXPECT_EQ(StatusLine(kPlain, "", "verdict", ""), "verdict");
  EXPECT_EQ(StatusLine(kPlain, "", "", ""), "");
}

TEST(Prose, WrapsToPanelWidthLessFour) {
  EXPECT_EQ(Prose(kPlain, "one two three four", 12), "one two\nthree\nfour");
  // A panel below 6 cells leaves 2: each word is shortened to fit.
  EXPECT_EQ(Prose(kPlain, "one two", 5), "…e\n…o");
}

TEST(Theme, NoColorDropsColoursButKeepsBoldAndBorders) {
  const Theme colour = colourTheme();
  const Theme noColor = colourTheme("1");
  EXPECT_FALSE(colour.Plain);
  EXPECT_TRUE(noColor.Plain);
  EXPECT_NE(colour.Title.Render("x").find("38;2;"), std::string::npos);
  EXPECT_EQ(noColor.Title.Render("x"), "\x1b[1mx\x1b[0m");
  std::string screen =
      Panel(noColor, "t", ChecklistWrapped(noColor, {{"a", CheckState::Failed, "d"}}, 20), 24) +
      Banner(noColor, 100) + KeyHints(noColor, {{"?", "help"}});
  EXPECT_EQ(screen.find("38;"), std::string::npos);
  EXPECT_EQ(screen.find("48;"), std::string::npos);
  EXPECT_NE(screen.find("╭"), std::string::npos);
  // A blank NO_COLOR counts as unset; a dumb terminal or a pipe shows no colour at all.
  EXPECT_FALSE(colourTheme("  ").Plain);
  EXPECT_TRUE(Theme::New({.IsTerminal = true, .Term = "dumb"}).Plain);
  EXPECT_EQ(Theme::PlainTheme().Title.Render("x"), "x");
  // Light backgrounds get the light value.
  Theme light = Theme::New({.IsTerminal = true, .ColorTerm = "truecolor", .ColorFgBg = "0;15"});
  EXPECT_NE(light.Title.Render("x").find("38;2;67;56;202"), std::string::npos);     // #4338CA
  EXPECT_NE(colour.Title.Render("x").find("38;2;129;140;248"), std::string::npos);  // #818CF8
}

TEST(Banner, ChosenByWidth) {
  for (int width : {0, 40, 60, 67}) {
    EXPECT_EQ(Banner(kPlain, width), Logo(kPlain)) << width;
    EXPECT_EQ(lines(Banner(kPlain, width)).size(), 3u);
  }
  for (int width : {68, 76, 100}) EXPECT_EQ(Banner(kPlain, width), Wordmark(kPlain)) << width;
  auto rows = lines(Wordmark(kPlain));
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[5], "");
  EXPECT_EQ(displayWidth(rows[6]), 62);
  EXPECT_TRUE(rows[6].ends_with("software factory control plane"));
  for (int i = 0; i < 5; ++i) EXPECT_LE(displayWidth(rows[i]), 62);
  EXPECT_NE(Logo(kPlain).find("HARBINET"), std::string::npos);
  EXPECT_TRUE(lines(Logo(kPlain))[2].ends_with("control plane"));
}

TEST(Spinner, FramesAndRates) {
  struct Case {
    SpinnerKind kind;
    size_t frames;
    long long ns;
    std::string first;
  };
  const Case cases[] = {{SpinnerKind::Dots, 10, 83'333'333, "⠋"},
                        {SpinnerKind::Pulse, 6, 125'000'000, "░"},
                        {SpinnerKind::Orbit, 8, 100'000'000, "⠈"},
                        {SpinnerKind::Bar, 4, 125'000'000, "|"}};
  for (const Case& c : cases) {
    Spinner s = NewSpinner(c.kind);
    EXPECT_EQ(s.Frames.size(), c.frames);
    EXPECT_EQ(s.Interval.count(), c.ns);
    EXPECT_EQ(s.Frame(kPlain, 0), c.first);
    EXPECT_EQ(s.Frame(kPlain, c.frames), c.first);  // wraps
  }
}

TEST(Screen, FrameJoinsPartsAndCutsToWidth) {
  ScreenFrame f{.Chrome = Chrome(kPlain, 76, {"agent-7", "acme", "$3.00 spent"}),
                .Body = "body line that is long enough to be cut somewhere",
                .Footer = Footer(kPlain, 76, {.Hints = {{"↵", "continue"}}})};
  EXPECT_EQ(RenderScreen(f, 76),
            "╭─┬─╮\n├─┼─┤  HARBINET\n╰─┴─╯  control plane\n"
            "◆ agent agent-7 · workspace acme · $3.00 spent\n\n"
            "body line that is long enough to be cut somewhere\n\n"
            "↵ continue · ? help");
  // Narrow terminals lose the budget note; every line fits.
  ScreenFrame narrow{.Chrome = Chrome(kPlain, 40, {"agent-7", "", "$3.00 spent"}), .Body = f.Body};
  std::string screen = RenderScreen(narrow, 20);
  EXPECT_EQ(screen.find("$3.00"), std::string::npos);
  for (const std::string& line : lines(screen)) EXPECT_LE(displayWidth(line), 20) << line;
  // Width unknown: 80.
  EXPECT_EQ(RenderScreen({.Body = std::string(100, 'x')}, 0), std::string(79, 'x') + "…");
  // Help open: the back key and the help text.
  std::string help =
      Footer(kPlain, 30, {.Hints = {}, .Open = true, .Text = "Any key skips ahead."});
  EXPECT_EQ(help, "? close help · esc/← back\nAny key skips ahead.");
}

}  // namespace
}  // namespace harbinet::tui
