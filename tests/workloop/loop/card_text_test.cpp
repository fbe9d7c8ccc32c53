// Branch names, the Branch/PR block, commit messages and execution descriptions.
#include <gtest/gtest.h>

#include <string>

#include "workloop/loop/card_text.h"
#include "workloop/claim/execution_text.h"
#include "workloop/ship/ship_steps.h"

namespace harbinet::workloop {
namespace {

// The two URLs differ only in the pull request number, 12 against 13, so a replaced block differs
// in nothing else.
constexpr const char* kURL = "https://github.com/acme/widgets/pull/12";
constexpr const char* kNewURL = "https://github.com/acme/widgets/pull/13";

// Letters are lowered, each run of other characters becomes one dash, and dashes at either end go.
// When nothing is left of the text the card ID is used, and when that is empty too, "card".
TEST(SanitizeBranch, Table) {
  struct Case {
    std::string cardID, text, want;
  };
  const std::string sixty(60, 'a');
  // In the cut case, 39 letters and the space make up the 40 bytes; the space turns into a
  // trailing dash, which is dropped, leaving 39. In the last case the leading "Ü" vanishes, while
  // "ï" stands between letters and becomes a dash: "n-code-title".
  const Case cases[] = {
      {"c1", "Add Search Page!", "add-search-page"},
      {"c1", "feature/Add  search -- page", "feature-add-search-page"},
      {"c1", sixty, std::string(40, 'a')},
      // Only the first 40 bytes count, even when the cut leaves a separator at the end.
      {"c1", std::string(39, 'b') + " tail", std::string(39, 'b')},
      {"c1", "!!! ??? ...", "c1"},
      {"c1", "", "c1"},
      // A name that git would read as an option never comes out.
      {"c1", "--x", "x"},
      {"c1", "-Leading dash", "leading-dash"},
      // The card ID is platform text too: it is cleaned the same way, and a card ID that
      // cleans to nothing gives a fixed name.
      {"Card 7; rm -rf", "", "card-7-rm-rf"},
      {"../..", "", "card"},
      {"", "é", "card"},
      {"c1", "Ünïcode title", "n-code-title"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitizeBranch(c.cardID, c.text), c.want) << c.cardID << " / " << c.text;
  }
}

// `changed` is false only where the text comes back exactly as it went in, which is what lets a
// repeated write count as no edit.
TEST(UpsertBranchPRBlock, Table) {
  struct Case {
    std::string name, description, branch, url, want;
    bool changed;
  };
  // The std::string wrapper is needed because kURL is a plain pointer, and a literal cannot be
  // added to a pointer.
  const std::string block = std::string("---\nBranch: runner/x\nPR: ") + kURL;
  const std::string newBlock = std::string("---\nBranch: runner/x\nPR: ") + kNewURL;
  // A replaced block is cut out and written again at the end, so in the new URL case "More text."
  // moves up in front of it. Lines are matched with surrounding blanks ignored, yet a matching
  // indented block is kept as written. A right block is not enough on its own: two equal ones
  // still shrink to one and count as a change.
  const Case cases[] = {
      {"empty description gives the block alone", "", "runner/x", kURL, block, true},
      {"appended after one blank line", "Do the thing.\n\n\n", "runner/x", kURL,
       "Do the thing.\n\n" + block, true},
      {"same block already there", "Do the thing.\n\n" + block, "runner/x", kURL,
       "Do the thing.\n\n" + block, false},
      {"same branch, new URL replaces the block", "Do the thing.\n\n" + block + "\n\nMore text.",
       "runner/x", kNewURL, "Do the thing.\n\nMore text.\n\n" + newBlock, true},
      {"indented block lines still count",
       "Text\n\n  ---\n Branch: runner/x \n\tPR: " + std::string(kURL), "runner/x", kURL,
       "Text\n\n  ---\n Branch: runner/x \n\tPR: " + std::string(kURL), false},
      {"two identical blocks collapse into one", block + "\n\n" + block, "runner/x", kURL, block,
       true},
      {"another branch's block stays as text", "---\nBranch: runner/y\nPR: " + std::string(kURL),
       "runner/x", kURL, "---\nBranch: runner/y\nPR: " + std::string(kURL) + "\n\n" + block, true},
      {"an empty branch never matches an old block", "---\nBranch: \nPR: " + std::string(kURL), "",
       kURL, "---\nBranch: \nPR: " + std::string(kURL) + "\n\n---\nBranch: \nPR: " + kURL, true},
      {"a block written without a URL is replaced once there is one",
       "Text\n\n---\nBranch: runner/x\nPR: ", "runner/x", kURL, "Text\n\n" + block, true},
      {"a block without a URL, written again, is left alone", "Text\n\n---\nBranch: runner/x\nPR: ",
       "runner/x", "", "Text\n\n---\nBranch: runner/x\nPR: ", false},
  };
  for (const Case& c : cases) {
    // The case name is what gets printed on failure, since the descriptions run over several
    // lines.
    auto got = upsertBranchPRBlock(c.description, c.branch, c.url);
    EXPECT_EQ(got.description, c.want) << c.name;
    EXPECT_EQ(got.changed, c.changed) << c.name;
  }
}

// Ties the writer to both readers: the block must be readable by the extract functions, and
// writing it again must change nothing.
TEST(UpsertBranchPRBlock, ReadsBackWhatItWrote) {
  // The description holds an unrelated https link ahead of the block, which must not be taken for
  // the pull request's URL.
  auto once =
      upsertBranchPRBlock("Implements search.\nSee https://example.com/docs", "runner/x", kURL);
  EXPECT_EQ(extractPRBranch(once.description), "runner/x");
  EXPECT_EQ(extractPRURL(once.description), kURL);
  auto twice = upsertBranchPRBlock(once.description, "runner/x", kURL);
  EXPECT_FALSE(twice.changed);
}

// Two sources are recognised: a GitHub pull link anywhere in the text, and a line starting with
// "PR: ", whose value may be on another host.
TEST(ExtractPRURL, Table) {
  struct Case {
    std::string description, want;
  };
  // A link found in running text ends at the first space or tab, so "for details" is not taken
  // along. The Gitea address has "pulls" in its path and is found through its "PR: " line.
  const Case cases[] = {
      {"", ""},
      {"no link here", ""},
      {"PR: https://gitea.local/acme/widgets/pulls/4", "https://gitea.local/acme/widgets/pulls/4"},
      {"  PR: https://x/y/pull/1  ", "https://x/y/pull/1"},
      {"see https://github.com/acme/widgets/pull/9 for details",
       "https://github.com/acme/widgets/pull/9"},
      {"see https://github.com/acme/widgets/pull/9\tand more",
       "https://github.com/acme/widgets/pull/9"},
      // The web link comes first, so it wins over a later block.
      {"https://github.com/a/b/pull/1\n---\nBranch: x\nPR: https://github.com/a/b/pull/2",
       "https://github.com/a/b/pull/1"},
      // A mention of the host without an https link of it is skipped.
      {"github.com/a/b/pull/1 (no scheme)\nPR: https://github.com/a/b/pull/2",
       "https://github.com/a/b/pull/2"},
      {"an issue: https://github.com/a/b/issues/1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(extractPRURL(c.description), c.want) << c.description;
}

// The first matching line wins, so "runner/b" is returned and "runner/c" ignored. Blanks around
// the line are trimmed, but the space after the colon is required: "Branch:runner/none" gives an
// empty result.
TEST(ExtractPRBranch, Table) {
  struct Case {
    std::string description, want;
  };
  const Case cases[] = {
      {"", ""},
      {"Branch: runner/a", "runner/a"},
      {"text\n  Branch: runner/b  \nBranch: runner/c", "runner/b"},
      {"Branch:runner/none", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(extractPRBranch(c.description), c.want) << c.description;
}

// A final "e" is dropped, as in "making", but not in "see" or in "be", which would become "bing".
// Short verbs ending in vowel and consonant double the last letter, as in "running", except after
// w, x or y: "showing", "fixing", "playing". A verb already ending in "ing" is returned unchanged,
// and capitals are kept.
TEST(GerundOf, Table) {
  struct Case {
    std::string verb, want;
  };
  const Case cases[] = {
      {"review", "reviewing"},
      {"make", "making"},
      {"see", "seeing"},
      {"run", "running"},
      {"fix", "fixing"},
      {"ship", "shipping"},
      {"implement", "implementing"},
      {"testing", "testing"},
      {"", ""},
      {"play", "playing"},
      {"show", "showing"},
      {"stop", "stopping"},
      {"Run", "Running"},
      {"skip", "skipping"},
      {"be", "being"},
  };
  for (const Case& c : cases) EXPECT_EQ(gerundOf(c.verb), c.want) << c.verb;
}

// The sources are tried in order: log_verb, then execution_action, then role, then the word
// "Processing". The action loses its "_card" ending and is put in the gerund, so "review_card"
// gives "Reviewing card". A log_verb or a role is just trimmed and capitalised: "  fix" gives "Fix
// card".
TEST(ExecutionLogDescription, Table) {
  struct Case {
    keldra::StageConfig stage;
    std::string want;
  };
  // Fields not named in an initialiser keep their defaults, so each case sets just what it is
  // about. An action that is empty once stripped, such as "_card", counts as no action.
  const Case cases[] = {
      {{.role = "implement", .claim = {.execution_action = "review_card", .log_verb = "  fix"}},
       "Fix card"},
      {{.role = "implement", .claim = {.execution_action = "review_card"}}, "Reviewing card"},
      {{.claim = {.execution_action = "implement_card"}}, "Implementing card"},
      {{.claim = {.execution_action = "write_docs"}}, "Write docsing card"},
      {{.claim = {.execution_action = "_card"}}, "Processing card"},
      {{.claim = {.execution_action = "___"}}, "Processing card"},
      {{.role = " document "}, "Document card"},
      {{}, "Processing card"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(executionLogDescription(c.stage), c.want) << c.stage.claim.execution_action;
  }
}

TEST(CommitMessageFor, StagePrefixWinsOverTheWorkspaceTemplate) {
  keldra::StageConfig plain;
  // The trailing slash belongs to branch names; in the commit message the prefix appears without
  // it, as "docs(c1): ".
  keldra::StageConfig docs{.git = {.branch_prefix = "docs/"}};
  // A placeholder the function does not know, here {{.Other}}, stays in the message as it is.
  EXPECT_EQ(commitMessageFor(plain, "fix {{.CardID}} - {{.Title}} {{.Other}}", "c1", "Add search"),
            "fix c1 - Add search {{.Other}}");
  EXPECT_EQ(commitMessageFor(docs, "fix {{.CardID}}", "c1", "Add search"), "docs(c1): Add search");
  // The title is inserted as it is, never read as a template.
  EXPECT_EQ(commitMessageFor(plain, "{{.Title}}", "c1", "{{.CardID}}"), "{{.CardID}}");
}

// The result is "[card ID] title: findings", taken from one source: the review's findings if there
// are any, otherwise the sensors'.
TEST(LearningFromSources, ReviewFindingsFirstThenSensors) {
  llmStageResult withFindings;
  // reviewResult is an optional, so it has to be filled before its fields can be set through the
  // arrow.
  withFindings.reviewResult.emplace();
  withFindings.reviewResult->Decision = "request_changes";
  withFindings.reviewResult->Findings = "add tests";
  llmStageResult noFindings;
  // Findings is left unset on this one, which is what sends the function on to the sensors.
  noFindings.reviewResult.emplace();
  noFindings.reviewResult->Decision = "approve";
  sensorResults sensors;
  sensors.findings = "[high] go-test a.go: fails";

  // Both sources have findings here, and the sensors' text does not appear at all: the two are not
  // joined.
  EXPECT_EQ(learningFromSources("c1", "Search", withFindings, sensors), "[c1] Search: add tests");
  EXPECT_EQ(learningFromSources("c1", "Search", noFindings, sensors),
            "[c1] Search: [high] go-test a.go: fails");
  // Without findings from either side the result is empty, not a bare "[c1] Search: " prefix.
  EXPECT_EQ(learningFromSources("c1", "Search", noFindings, std::nullopt), "");
  EXPECT_EQ(learningFromSources("c1", "Search", std::nullopt, std::nullopt), "");
}

}  // namespace
}  // namespace harbinet::workloop
