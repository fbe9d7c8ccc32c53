// Project directives: reading the definition's loosely typed content, the prompt text
// they render to, and fetching them from keldra-sandbox.
#include "keldra/directives.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "keldra/client.h"
#include "testing/sandbox.h"

namespace harbinet::keldra {
namespace {

using nlohmann::json;

// Tests the reading and the rendering of directives apart, then together. Content cases go through
// fromContent, which fills a fresh record from a JSON literal, so nothing carries over between
// them. Format cases build their records by hand, so a reading error cannot show up as a rendering
// error. The last test runs the whole path through Client::GetProjectDirectives against a sandbox
// and reuses one record for three fetches.
ProjectDirectives fromContent(const char* content) {
  ProjectDirectives d;
  // json::parse throws on malformed text, so a typo in a literal fails the test instead of passing
  // as empty content.
  fillDirectivesFromContent(d, json::parse(content));
  return d;
}

// Most keys mix usable elements with ones of the wrong kind, so the expectations show that a bad
// element costs only itself and not its neighbours.
TEST(Directives, ContentIsReadKindByKind) {
  const ProjectDirectives d = fromContent(R"({
    "coding_standards": "  gofmt everything \n",
    "constraints": ["  keep it small ", "", "   ", 7, null, "no globals"],
    "exclusions": "not a list",
    "tech_stack": ["C++23", {"x": 1}],
    "objectives": [
      {"text": "  ship  ", "priority": " high"},
      {"text": "   "},
      {"priority": "low"},
      {"text": "numbered", "priority": 3},
      "a string"
    ],
    "decisions": [{"decision": " use curl ", "rationale": "TLS"}, {"rationale": "orphan"}],
    "milestones": [{"title": "beta", "date": "2026-03-01", "type": "release"},
                   {"title": "alpha", "date": 5}],
    "stakeholders": [{"name": " Ada ", "role": "owner"}, {"name": "Bob"}],
    "references": [{"url": " https://x ", "label": "docs"}, {"label": "no url"},
                   {"url": "https://y"}],
    "unknown": true
  })");
  EXPECT_EQ(d.CodingStandards, "gofmt everything");
  // Kept entries are the elements as they were, not trimmed.
  EXPECT_EQ(d.Constraints, (std::vector<std::string>{"  keep it small ", "no globals"}));
  // A plain string where a list belongs gives an empty list, not a list of one.
  EXPECT_TRUE(d.Exclusions.empty());
  EXPECT_EQ(d.TechStack, (std::vector<std::string>{"C++23"}));
  // Two of five survive. The text is trimmed and required, so the blank one, the one without text
  // and the bare string go. The priority is optional and kept untrimmed (" high"); the number 3
  // reads as "" and does not cost the objective.
  EXPECT_EQ(d.Objectives, (std::vector<DefinitionObjective>{{"ship", " high"}, {"numbered", ""}}));
  // The decision is the required part; a rationale alone is dropped.
  EXPECT_EQ(d.Decisions, (std::vector<DefinitionDecision>{{"use curl", "TLS"}}));
  // The date 5 is not a string and reads as empty, but the milestone stays.
  EXPECT_EQ(d.Milestones, (std::vector<DefinitionMilestone>{{"beta", "2026-03-01", "release"},
                                                            {"alpha", "", ""}}));
  EXPECT_EQ(d.Stakeholders, (std::vector<DefinitionStakeholder>{{"Ada", "owner"}, {"Bob", ""}}));
  // The record's order is label, then url, the reverse of the first JSON entry. The url is
  // required and trimmed; a missing label becomes "".
  EXPECT_EQ(d.References,
            (std::vector<DefinitionReference>{{"docs", "https://x"}, {"", "https://y"}}));
}

TEST(Directives, ContentThatIsNotAnObjectGivesNothing) {
  for (const char* content : {"null", "[]", R"("text")", "3"}) {
    // Comparing with a default record covers its fields at once; the literal is printed to tell
    // which case failed.
    EXPECT_EQ(fromContent(content), ProjectDirectives{}) << content;
  }
}

// The lists of pairs and triples hold one entry with its optional part and one without, so both
// line forms are pinned.
TEST(Directives, FormatWholeRecord) {
  ProjectDirectives d;
  d.Scope = "The runner";
  d.Objectives = {{"ship", "high"}, {"polish", ""}};
  d.Constraints = {"no globals"};
  d.Exclusions = {"no GUI"};
  d.CodingStandards = "clang-format";
  d.TechStack = {"C++23", "libcurl"};
  d.Decisions = {{"use curl", "TLS"}, {"one lock", ""}};
  // The two optional parts differ: an empty type leaves out its brackets, an empty date still
  // prints "()".
  d.Milestones = {{"beta", "2026-03-01", "release"}, {"alpha", "", ""}};
  d.Stakeholders = {{"Ada", "owner"}, {"Bob", ""}};
  d.References = {{"docs", "https://x"}, {"", "https://y"}};
  d.PinnedNotes = {{"Read me", "Use tabs"}, {"Second", "More"}};
  // One comparison of the whole text also fixes the section order, the single blank line between
  // sections and the absence of a newline at the end.
  EXPECT_EQ(Format(d),
            "PROJECT SCOPE:\n"
            "The runner\n"
            "\n"
            "## MANDATORY\n"
            "\n"
            "OBJECTIVES:\n"
            "- ship [high]\n"
            "- polish\n"
            "\n"
            "CONSTRAINTS:\n"
            "- no globals\n"
            "\n"
            "EXCLUSIONS:\n"
            "- no GUI\n"
            "\n"
            "CODING STANDARDS:\n"
            "clang-format\n"
            "\n"
            "## PROJECT CONTEXT\n"
            "\n"
            "TECH STACK:\n"
            "- C++23\n"
            "- libcurl\n"
            "\n"
            "KEY DECISIONS:\n"
            "- use curl \u2014 TLS\n"
            "- one lock\n"
            "\n"
            "MILESTONES:\n"
            "- beta (2026-03-01) [release]\n"
            "- alpha ()\n"
            "\n"
            "STAKEHOLDERS:\n"
            "- Ada \u2014 owner\n"
            "- Bob\n"
            "\n"
            "REFERENCES:\n"
            "- docs: https://x\n"
            "- https://y\n"
            "\n"
            "NOTE \u2014 Read me:\n"
            "Use tabs\n"
            "\n"
            "NOTE \u2014 Second:\n"
            "More");
}

TEST(Directives, FormatParts) {
  struct Case {
    const char* name;
    ProjectDirectives d;
    const char* want;
  };
  // Group headings depend on their sections: coding standards alone bring "## MANDATORY" but no
  // context heading, and pinned notes alone bring neither.
  const Case cases[] = {
      {"empty", {}, ""},
      {"only coding standards",
       {.CodingStandards = "gofmt"},
       "## MANDATORY\n\nCODING STANDARDS:\ngofmt"},
      {"only pinned notes",
       {.PinnedNotes = {{"A", "a"}, {"B", "b"}}},
       "NOTE \u2014 A:\na\n\nNOTE \u2014 B:\nb"},
      {"only a milestone without date",
       {.Milestones = {{"beta", "", ""}}},
       "## PROJECT CONTEXT\n\nMILESTONES:\n- beta ()"},
      {"scope and tech stack",
       {.Scope = "S", .TechStack = {"x"}},
       "PROJECT SCOPE:\nS\n\n## PROJECT CONTEXT\n\nTECH STACK:\n- x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Format(c.d), c.want);
  }
  // A null record renders like an empty one; the cast selects the pointer form of Format.
  EXPECT_EQ(Format(static_cast<const ProjectDirectives*>(nullptr)), "");
}

TEST(Directives, FetchedFromTheBoard) {
  // The three notes separate the two conditions for a note to be rendered: it must be pinned and
  // have content.
  auto sb = testing::Sandbox::Start({.seed_json = R"({
    "workspaces": [{"id": "ws", "slug": "demo", "boards": [
      {"id": "b1", "columns": ["backlog"],
       "definition": {"scope": "  The runner  ",
                      "content": {"constraints": ["no globals"], "tech_stack": ["C++23"]}},
       "notes": [{"title": "Pinned", "content": "Use tabs", "pinned": true},
                 {"title": "Pinned but empty", "content": "", "pinned": true},
                 {"title": "Loose", "content": "not pinned"}]},
      {"id": "b2", "columns": ["backlog"]}]}],
    "agents": [{"id": "a", "api_key": "kld_agent_a_0123456789"}]
  })"});
  ASSERT_TRUE(sb) << sb.error().message();
  Client client(sb->url(), "kld_agent_a_0123456789");

  ProjectDirectives d;
  ASSERT_TRUE(client.GetProjectDirectives(base::Context::background(), "demo", "b1", d));
  EXPECT_EQ(Format(d),
            "PROJECT SCOPE:\nThe runner\n\n## MANDATORY\n\nCONSTRAINTS:\n- no globals\n\n"
            "## PROJECT CONTEXT\n\nTECH STACK:\n- C++23\n\nNOTE \u2014 Pinned:\nUse tabs");

  // A board without a definition or notes gives an empty record and no error.
  ASSERT_TRUE(client.GetProjectDirectives(base::Context::background(), "demo", "b2", d));
  // The record still held b1's directives before this fetch, so equality shows that old values are
  // cleared and not merged.
  EXPECT_EQ(d, ProjectDirectives{});
  // So does a board the platform does not know: its errors are not the caller's problem.
  ASSERT_TRUE(client.GetProjectDirectives(base::Context::background(), "demo", "nope", d));
  EXPECT_EQ(d, ProjectDirectives{});
}

}  // namespace
}  // namespace harbinet::keldra
