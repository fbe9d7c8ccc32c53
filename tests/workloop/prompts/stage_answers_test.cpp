/*
 * Checks how an agent's final answer turns into a typed result for the implement, mediation and
 * documentation stages. An AgentAnswer pairs the raw output with a structured reply that may be
 * empty, and the parser under test reduces it to the fields compared here. The parsers part ways
 * when no usable JSON envelope is found: implement takes the prose as done, mediation takes it as
 * the plan and scans it for a reason to escalate, and documentation returns an error. The two
 * lenient ones log their fallback, so the log capture is set up before the parser is called.
 */
#include "workloop/prompts/stage_answers.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/log_capture.h"

namespace harbinet::workloop {
namespace {

using telemetry::Level;

TEST(ImplementAnswer, EnvelopeOrProseTreatedAsDone) {
  const std::string longProse(600, 'p');
  // The two bytes of the accented letter sit at offsets 499 and 500, so a cut after 500 bytes
  // would keep only its first half. The parser has to step back to 499 bytes, which is why this
  // summary is one byte shorter than the one from longProse.
  const std::string unicodeProse = std::string(499, 'a') + "\xC3\xA9" + "tail";  // é at 499
  struct Case {
    const char* name;
    std::string output, structured;
    std::string status, summary, approval, resolution;
    bool prose;
  };
  // The prose flag marks the rows where the fallback must be logged. An empty output counts as
  // prose too, and so does valid JSON whose status is a number: its text becomes the summary
  // instead of raising an error.
  const Case cases[] = {
      {"envelope after prose", "All set.\n{\"status\":\"done\",\"summary\":\"added /healthz\"}", "",
       "done", "added /healthz", "", "", false},
      {"approval requested",
       R"({"status":"needs_approval","approval_id":"ap-1","summary":"drop table"})", "",
       "needs_approval", "drop table", "ap-1", "", false},
      {"resolution", R"({"status":"done","resolution":"needs_reconcile","summary":"dup?"})", "",
       "done", "dup?", "", "needs_reconcile", false},
      {"structured answer wins", R"({"status":"blocked","summary":"text"})",
       R"({"status":"done","summary":"structured"})", "done", "structured", "", "", false},
      {"short prose", "I fixed the bug.", "", "done", "I fixed the bug.", "", "", true},
      {"long prose cut at 500 bytes", longProse, "", "done", std::string(500, 'p') + "...", "", "",
       true},
      {"cut never splits a character", unicodeProse, "", "done", std::string(499, 'a') + "...", "",
       "", true},
      {"empty output", "", "", "done", "", "", "", true},
      {"wrongly typed envelope reads as prose", R"({"status": 7})", "", "done", R"({"status": 7})",
       "", "", true},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps a fallback line logged by an earlier row from satisfying
    // find() in a later one.
    testing::LogCapture logs;
    AgentAnswer answer{c.output, c.structured};
    implementResult r = implementFromAnswer(answer, "implement returned prose, treating as done");
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.Summary, c.summary) << c.name;
    EXPECT_EQ(r.ApprovalID, c.approval) << c.name;
    EXPECT_EQ(r.Resolution, c.resolution) << c.name;
    // Holds even where the structured reply wins: status and summary then come from that reply,
    // while Output still carries the raw text.
    EXPECT_EQ(r.Output, c.output) << c.name << ": the whole output is kept";
    auto line = logs.find("implement returned prose, treating as done");
    EXPECT_EQ(line.has_value(), c.prose) << c.name;
    if (line) {
      EXPECT_EQ(line->level, Level::Info);
      // The log has its own limit of 200 bytes, apart from the 500 of the summary.
      EXPECT_EQ(line->attrs.at("output_prefix"), truncateWithEllipsis(c.output, 200)) << c.name;
    }
  }
}

TEST(ImplementAnswer, ProseSummaryOfTheEdgeCaseLength) {
  // Plain prose longer than 500 bytes: a 503-byte summary ending in "...".
  std::string prose;
  while (prose.size() < 800) prose += "The change adds a health route and its tests. ";
  // The sentence is 46 bytes long, so 18 copies make 828 bytes. Byte 500 falls inside the word
  // "tests" of the eleventh copy, which shows that the cut is not moved back to a word boundary.
  AgentAnswer answer{prose, ""};
  implementResult r = implementFromAnswer(answer, "rework returned prose, treating as done");
  EXPECT_EQ(r.Status, "done");
  EXPECT_EQ(r.Summary.size(), 503u);
  EXPECT_TRUE(r.Summary.ends_with("..."));
  EXPECT_EQ(r.Summary.substr(0, 500), prose.substr(0, 500));
}

TEST(MediationAnswer, EnvelopeOrProsePlan) {
  struct Case {
    const char* name;
    std::string output;
    std::string plan;
    bool escalate;
    bool prose;
  };
  // With an envelope the escalate value is taken as given. With prose it depends on the wording:
  // "cannot proceed" sets it, while "Deescalate" must not, although it contains the word
  // "escalate".
  const Case cases[] = {
      {"envelope", R"({"action_plan":"REWORK ATTEMPT: 2\nfix a.go:3","escalate":false})",
       "REWORK ATTEMPT: 2\nfix a.go:3", false, false},
      {"envelope asking to escalate",
       R"({"action_plan":"No review history found","escalate":true})", "No review history found",
       true, false},
      {"prose that cannot proceed", "We cannot proceed without the staging credentials.",
       "We cannot proceed without the staging credentials.", true, true},
      {"prose with a plan", "1. Fix the nil check in a.go:3\n2. Add a test",
       "1. Fix the nil check in a.go:3\n2. Add a test", false, true},
      {"deescalate is no marker", "Deescalate the logging; fix a.go:3.",
       "Deescalate the logging; fix a.go:3.", false, true},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    AgentAnswer answer{c.output, ""};
    mediationResult m = mediationFromAnswer(answer, "c-42");
    EXPECT_EQ(m.ActionPlan, c.plan) << c.name;
    EXPECT_EQ(m.Escalate, c.escalate) << c.name;
    auto line = logs.find("mediation returned prose, using raw output as action plan");
    ASSERT_EQ(line.has_value(), c.prose) << c.name;
    if (line) {
      EXPECT_EQ(line->level, Level::Warn);
      EXPECT_EQ(line->attrs.at("card_id"), "c-42");
      EXPECT_EQ(line->attrs.at("escalate_heuristic_fired"), c.escalate ? "true" : "false");
      // These outputs are short enough to be logged whole, so no ellipsis is expected.
      EXPECT_EQ(line->attrs.at("output_prefix"), c.output);
    }
  }
}

TEST(DocAnswer, EnvelopeRequired) {
  // Prose ahead of the envelope is skipped when the fields are read but stays in Output.
  AgentAnswer done{"Updated.\n{\"status\":\"skipped\",\"summary\":\"internal change\"}", ""};
  auto d = docFromAnswer(done);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Status, "skipped");
  EXPECT_EQ(d->Summary, "internal change");
  EXPECT_EQ(d->Output, done.output);

  // Without JSON: at most 200 characters of the output are quoted (characters, not bytes).
  std::string prose;
  for (int i = 0; i < 150; ++i) prose += "\xC3\xA9";  // 150 × é, 300 bytes
  prose += std::string(100, 'x');
  // The text has 250 characters in 400 bytes. Quoting 200 characters keeps all 150 accented
  // letters and 50 of the x's, 350 bytes in all; a limit of 200 bytes would have stopped after 100
  // letters.
  auto failed = docFromAnswer(AgentAnswer{prose, ""});
  ASSERT_FALSE(failed);
  std::string quoted;
  for (int i = 0; i < 150; ++i) quoted += "\xC3\xA9";
  quoted += std::string(50, 'x');
  EXPECT_EQ(failed.error().message(),
            "parsing generate docs response: no valid JSON envelope (output: " + quoted + ")");

  // Text below the limit is quoted in full, and the error has the same form as for a long one.
  auto shortProse = docFromAnswer(AgentAnswer{"I updated the README.", ""});
  ASSERT_FALSE(shortProse);
  EXPECT_EQ(shortProse.error().message(),
            "parsing generate docs response: no valid JSON envelope (output: I updated the "
            "README.)");
}

}  // namespace
}  // namespace harbinet::workloop
