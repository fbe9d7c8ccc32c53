/*
 * Checks how an agent's free text becomes a typed answer. Bracket matching finds candidate spans,
 * the first one that is valid JSON is taken, and its members are decoded into the result, with a
 * separate structured answer tried before the text. When no envelope decodes, the decision,
 * generic and mediation readers fall back on the prose itself, cut to a limit. The decision reader
 * goes further and puts a decision of its own in place of a missing or unsupported one, with a
 * warning in the log. The tests go from single spans up to these whole answers.
 */
#include "workloop/prompts/envelope.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/text.h"
#include "telemetry/capture_sink.h"
#include "telemetry/text_handler.h"

namespace harbinet::workloop {
namespace {

TEST(BalancedSpan, FollowsBracketsOutsideStrings) {
  struct Case {
    std::string text;
    size_t start;
    std::string want;
  };
  // The bracket at start decides which kind is counted, so "{[}" is a span although it is no valid
  // JSON; testing validity is left to the caller. Inside a string, brackets do not count and a
  // backslash hides the next character: in "a\\" the second backslash is the hidden one, so the
  // quote after it closes the string. A start past the end gives an empty result.
  const Case cases[] = {
      {"{a}", 0, "{a}"},
      {"x{a}y", 1, "{a}"},
      {"x{a}", 0, ""},  // not an opening bracket
      {R"({"k":"}"} tail)", 0, R"({"k":"}"})"},
      {R"({"k":"\"}"}x)", 0, R"({"k":"\"}"})"},
      {R"({"k":"a\\"}x)", 0, R"({"k":"a\\"})"},
      {"[1,[2]]x", 0, "[1,[2]]"},
      {"{[}", 0, "{[}"},  // the other kind of bracket is not counted
      {"{{}", 0, ""},     // the text ends first
      {"{\"}", 0, ""},    // an unterminated string hides the closing brace
      {"{}", 5, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(balancedSpan(c.text, c.start), c.want) << c.text << " at " << c.start;
  }
}

TEST(ExtractJSON, PicksTheFirstValidSpan) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // A balanced span that does not parse, such as {not json}, is passed over and the search goes
  // on. An array counts as valid JSON, so [1,2] wins over the object after it. When nothing
  // parses, the text comes back trimmed and without its fence, so the result can be something
  // other than JSON.
  const Case cases[] = {
      {"bare object", "  {\"a\":1}  ", "{\"a\":1}"},
      {"prose around", "Done! {\"a\":1} Bye", "{\"a\":1}"},
      {"fenced", "```json\n{\"a\": 1}\n```\n", "{\"a\": 1}"},
      {"fence without newline", "```{\"a\":1}```", "{\"a\":1}"},
      {"invalid span skipped", "{not json} {\"a\":2}", "{\"a\":2}"},
      {"array first", "[1,2] {\"a\":1}", "[1,2]"},
      {"nothing valid: whole text", "  no json here {oops ", "no json here {oops"},
      {"fence, nothing valid", "```\nplain\n```", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractJSON(c.text), c.want) << c.name;
}

struct ImplCase {
  const char* name;
  std::string output;
  std::string structured;
  // The expected return value. It says only that something decoded, not that status or summary was
  // filled.
  bool found;
  std::string status;
  std::string summary;
};

TEST(DecodeLLMEnvelope, ImplementationAnswers) {
  // The first valid span is final: {"step":1} decodes to an envelope with an empty status, and the
  // real answer after it is not looked at. The same holds for a bare null. A caller must therefore
  // check the status even when the decode succeeds. An invalid byte inside a string, \xe9 here,
  // becomes the three-byte replacement character EF BF BD and does not fail the answer.
  const ImplCase cases[] = {
      {"prose then fenced json",
       "I implemented the change.\n```json\n{\"status\":\"done\",\"summary\":\"Added tests\"}\n```",
       "", true, "done", "Added tests"},
      {"whole answer fenced", "```json\n{\"status\": \"blocked\", \"summary\": \"no creds\"}\n```",
       "", true, "blocked", "no creds"},
      {"braces inside strings",
       "Finished. {\"status\":\"done\",\"summary\":\"closed the } and { cases\"} Thanks!", "", true,
       "done", "closed the } and { cases"},
      {"escaped quotes inside strings", R"(ok {"status":"done","summary":"say \"}\" please"} end)",
       "", true, "done", "say \"}\" please"},
      {"nested values", R"({"status":"done","summary":"a [b] {c}","extra":{"k":[1,{"x":"}"}]}})",
       "", true, "done", "a [b] {c}"},
      {"first of several objects wins",
       R"(Progress: {"step":1} and finally {"status":"done","summary":"s"})", "", true, "", ""},
      {"array before the object: no envelope", "[1,2]\n{\"status\":\"done\"}", "", false, "", ""},
      {"broken json", "{\"status\": \"done\", \"summary\": ", "", false, "", ""},
      {"broken first, valid second", "{\"status\": done} then {\"status\":\"blocked\"}", "", true,
       "blocked", ""},
      {"type error", "{\"status\": 5, \"summary\": \"x\"}", "", false, "", ""},
      {"members in any case", "{\"Status\":\"done\",\"SUMMARY\":\"s\"}", "", true, "done", "s"},
      {"null candidate", "null", "", true, "", ""},
      {"plain prose", "I did it, all good.", "", false, "", ""},
      {"empty output", "", "", false, "", ""},
      {"invalid UTF-8 in a string", "{\"status\":\"done\",\"summary\":\"caf\xe9!\"}", "", true,
       "done", "caf\xEF\xBF\xBD!"},
      {"invalid UTF-8 around the object", "\xff\xfe prose {\"status\":\"done\"} \xc3", "", true,
       "done", ""},
      {"structured answer wins", "{\"status\":\"done\",\"summary\":\"text\"}",
       "{\"status\":\"blocked\",\"summary\":\"structured\"}", true, "blocked", "structured"},
      {"broken structured answer falls back to the text", "{\"status\":\"done\"}",
       "{\"status\":", true, "done", ""},
      {"structured answer of the wrong shape falls back", "{\"status\":\"done\"}", "[1]", true,
       "done", ""},
  };
  for (const auto& c : cases) {
    AgentAnswer answer{c.output, c.structured};
    implementResult r;
    // Set beforehand to show that decoding leaves this member alone; the other two start empty,
    // which is what the failing cases expect to find.
    r.Output = "kept";
    ASSERT_EQ(decodeLLMEnvelope(&answer, r), c.found) << c.name;
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.Summary, c.summary) << c.name;
    EXPECT_EQ(r.Output, "kept") << c.name;  // no JSON member fills it
  }
  // A missing answer is allowed and reads as no envelope.
  implementResult r;
  EXPECT_FALSE(decodeLLMEnvelope(nullptr, r));
}

TEST(DecodeLLMEnvelope, TypeErrorLeavesTargetUntouched) {
  // The status decodes before the summary's type error is found.
  const std::string out = R"({"status":"done","summary":{"not":"text"}})";
  AgentAnswer answer{out, {}};
  implementResult r;
  // Values that differ from the defaults make a half-finished decode visible. If "done" stayed
  // behind, a caller could act on the status of an answer that was refused.
  r.Status = "before";
  r.Summary = "before";
  EXPECT_FALSE(decodeLLMEnvelope(&answer, r));
  EXPECT_EQ(r.Status, "before");
  EXPECT_EQ(r.Summary, "before");
}

TEST(FlexString, ReadsAnyJsonValue) {
  struct Case {
    const char* findings;  // JSON text of the member
    std::string want;
  };
  // A text loses its quotes, and any other single value keeps its JSON spelling, except null,
  // which becomes empty. An array gives one line for each element, and there a null stays as the
  // word null. Objects keep the spacing they were written with, as {"file": "a.go", "line": 3}
  // shows.
  const Case cases[] = {
      {R"("plain text")", "plain text"},
      {R"(["first", {"file": "a.go", "line": 3}])", "first\n{\"file\": \"a.go\", \"line\": 3}"},
      {R"([1, "x", null, true])", "1\nx\nnull\ntrue"},
      {"[]", ""},
      {"42", "42"},
      {"null", ""},
      {"true", "true"},
      {R"({"a": [1, 2]})", R"({"a": [1, 2]})"},
      {R"("line\nbreak")", "line\nbreak"},
  };
  for (const auto& c : cases) {
    // The value is spliced in as raw JSON text, so each case controls the exact spelling that the
    // decoder sees.
    const std::string out = std::string(R"({"decision":"approve","findings":)") + c.findings + "}";
    AgentAnswer answer{out, {}};
    reviewResult r;
    ASSERT_TRUE(decodeLLMEnvelope(&answer, r)) << c.findings;
    EXPECT_EQ(std::string(r.Findings), c.want) << c.findings;
  }
  // A malformed array is a decoding error: the envelope does not decode at all.
  const std::string broken = R"({"decision":"approve","findings":[1,}})";
  AgentAnswer answer{broken, {}};
  reviewResult r;
  EXPECT_FALSE(decodeLLMEnvelope(&answer, r));
  // decision stands before the broken array in the text, yet it is not kept.
  EXPECT_EQ(r.Decision, "");
}

TEST(DecodeLLMEnvelope, ReviewWithFixCards) {
  // Goes through the whole path at once: prose, a fence, a findings array joined into lines, and a
  // list of objects.
  const std::string out = R"(Audit done.
```json
{"decision": "request_changes", "summary": "two defects",
 "findings": ["a.go:3 nil map", "b.go:9 leak"],
 "fix_cards": [{"title": "Guard map", "description": "a.go:3 init the map"},
               {"title": "Close file", "description": "b.go:9 defer Close"}]}
```)";
  AgentAnswer answer{out, {}};
  reviewResult r;
  ASSERT_TRUE(decodeLLMEnvelope(&answer, r));
  EXPECT_EQ(r.Decision, "request_changes");
  EXPECT_EQ(std::string(r.Findings), "a.go:3 nil map\nb.go:9 leak");
  // Stops the test here on a wrong size, since the next lines index the second card.
  ASSERT_EQ(r.FixCards.size(), 2u);
  EXPECT_EQ(r.FixCards[1].title, "Close file");
  EXPECT_EQ(r.FixCards[1].description, "b.go:9 defer Close");
}

class DecisionTest : public ::testing::Test {
 protected:
  std::vector<std::string> lines() const { return cap_.sink->writes(); }

  telemetry::Capture cap_;
  // Built from cap_.writer, so cap_ has to stay declared above it: members are initialised in the
  // order of their declaration.
  telemetry::Logger logger_{
      std::make_shared<telemetry::TextHandler>(cap_.writer, telemetry::Level::Info)};
};

TEST_F(DecisionTest, AlwaysCarriesADecision) {
  const std::string longProse(2500, 'p');
  const std::string noCardFindings =
      "The reconcile stage chose supersede but cited no "
      "delivering card id. A card is never closed as "
      "already-delivered without verifiable evidence, so it is "
      "returned to the implementer instead. Original summary: ";
  struct Case {
    const char* name;
    std::string output;
    std::string decision;
    std::string summary;
    std::string findings;
    std::string logged;  // a part of the warning, or empty for none
  };
  // An answer without a usable decision becomes request_changes, and its raw text moves into
  // findings, so the implementer still sees what was said; even the JSON with a summary but no
  // decision is passed on whole. Prose of 2500 bytes is cut to 2000 plus "...". A supersede needs
  // a card id, and one of blanks only counts as none: the decision turns into no_action. Other
  // decision words, such as planned, pass through unchecked.
  const Case cases[] = {
      {"approve", R"({"decision":"approve","summary":"LGTM","findings":"none"})", "approve", "LGTM",
       "none", ""},
      {"other decisions pass", R"({"decision":"planned","summary":"3 cards"})", "planned",
       "3 cards", "", ""},
      {"empty answer", "", "request_changes", "Review output could not be parsed as a decision", "",
       "decision stage carried no decision"},
      {"prose", "Looks fine to me", "request_changes",
       "Review output could not be parsed as a decision", "Looks fine to me",
       "output_prefix=\"Looks fine to me\""},
      {"long prose is cut", longProse, "request_changes",
       "Review output could not be parsed as a decision", std::string(2000, 'p') + "...",
       "decision stage carried no decision"},
      {"empty decision", R"({"summary":"x","findings":"f"})", "request_changes",
       "Review output could not be parsed as a decision", R"({"summary":"x","findings":"f"})",
       "decision stage carried no decision"},
      {"supersede without a card",
       R"({"decision":"supersede","summary":"dup","findings":"see c-1","superseded_by_card_id":"  "})",
       "no_action",
       "supersede rejected: no delivering card cited; returned to active for re-implementation",
       noCardFindings + "see c-1", "supersede decision carried no delivering card id"},
      {"supersede with a card",
       R"({"decision":"supersede","summary":"dup","superseded_by_card_id":"c-9"})", "supersede",
       "dup", "", ""},
  };
  for (const auto& c : cases) {
    // Gives each case an empty log, so that one write can be counted. The writer and the logger
    // must be rebuilt after the sink, in this order, because the old ones still lead to the
    // previous sink.
    cap_.sink = std::make_shared<telemetry::CaptureSink>();
    cap_.writer = std::make_shared<telemetry::LogWriter>(cap_.sink);
    logger_ = telemetry::Logger(
        std::make_shared<telemetry::TextHandler>(cap_.writer, telemetry::Level::Info));
    AgentAnswer answer{c.output, {}};
    const reviewResult r = decodeDecisionEnvelope(&answer, logger_);
    EXPECT_EQ(r.Decision, c.decision) << c.name;
    EXPECT_EQ(r.Summary, c.summary) << c.name;
    EXPECT_EQ(std::string(r.Findings), c.findings) << c.name;
    // Output keeps the full answer in every case, also where findings holds only the first 2000
    // bytes of it.
    EXPECT_EQ(r.Output, c.output) << c.name;
    const auto written = lines();
    if (c.logged.empty()) {
      EXPECT_TRUE(written.empty()) << c.name << ": " << (written.empty() ? "" : written[0]);
    } else {
      // One bad answer gives one warning, not one for each missing member.
      ASSERT_EQ(written.size(), 1u) << c.name;
      EXPECT_NE(written[0].find("level=WARN"), std::string::npos) << written[0];
      EXPECT_NE(written[0].find(c.logged), std::string::npos) << written[0];
    }
  }
  // No result at all is an empty answer.
  const reviewResult none = decodeDecisionEnvelope(nullptr, logger_);
  EXPECT_EQ(none.Decision, "request_changes");
}

TEST(ParseLLMResultGeneric, EnvelopeOrSummaryOfTheProse) {
  // The generic result takes status and decision from the same envelope, so one reader serves
  // stages that answer with either.
  const std::string env =
      R"(Done: {"status":"done","decision":"planned","summary":"s","findings":["a","b"]})";
  AgentAnswer answer{env, {}};
  const genericLLMOutput g = parseLLMResultGeneric(&answer);
  EXPECT_EQ(g.Status, "done");
  EXPECT_EQ(g.Decision, "planned");
  EXPECT_EQ(g.Summary, "s");
  EXPECT_EQ(std::string(g.Findings), "a\nb");

  // 1999 bytes of x and the two of é make 2001, which puts the 2000-byte limit in the middle of
  // the character.
  const std::string prose = std::string(1999, 'x') + "\xC3\xA9" + "tail";
  AgentAnswer proseAnswer{prose, {}};
  const genericLLMOutput p = parseLLMResultGeneric(&proseAnswer);
  // Prose never sets a status or a decision; empty members tell the caller that there was no
  // envelope.
  EXPECT_EQ(p.Status, "");
  EXPECT_EQ(p.Decision, "");
  // The cut never splits a character: the two-byte é does not fit in 2000 bytes.
  EXPECT_EQ(p.Summary, std::string(1999, 'x') + "...");
  EXPECT_TRUE(base::valid_utf8(p.Summary));
}

TEST(MediationFromProse, PlanAndEscalation) {
  struct Case {
    std::string text;
    bool escalate;
  };
  // Markers match in any letter case and in several spellings, such as "cannot", "can't" and "can
  // not" before proceed. They count only at the start of a word: deescalate, non-escalate and
  // pre_escalation contain one but argue for going on.
  const Case cases[] = {
      {"I cannot proceed without the staging credentials.", true},
      {"Escalate: the reviewer keeps asking for a different design.", true},
      {"This needs human intervention.", true},
      {"We CAN'T PROCEED until the API exists", true},
      {"Can not proceed.", true},
      {"(escalation) recommended", true},
      {"We should deescalate the tone and fix the tests.", false},
      {"Take the non-escalate path: fix b.go:9.", false},
      {"pre_escalation checks pass; fix the nil map.", false},
      {"Fix the nil map in a.go:3 and rerun.", false},
  };
  for (const auto& c : cases) {
    const mediationResult m = mediationFromProse(c.text);
    EXPECT_EQ(m.Escalate, c.escalate) << c.text;
    // The text is kept as the plan even when it escalates, so the reason is not lost.
    EXPECT_EQ(m.ActionPlan, c.text);
  }
  // The limit for a plan is 3000 bytes, not the 2000 of findings and summaries: 3500 bytes become
  // 3000 plus "...".
  const mediationResult longPlan = mediationFromProse(std::string(3500, 'a'));
  EXPECT_EQ(longPlan.ActionPlan, std::string(3000, 'a') + "...");
}

TEST(ContainsAtWordStart, CountsOnlyWordStarts) {
  struct Case {
    const char* text;
    const char* marker;
    bool want;
  };
  // A letter, a digit, an underscore or a hyphen before the marker makes it part of a longer word.
  // A rejected place does not end the search: in "deescalate, then escalate" the second one
  // counts. The \xff literal is split from the word after it because e is a hexadecimal digit and
  // would be read into the escape. Texts shorter than the marker simply do not match.
  const Case cases[] = {
      {"escalate now", "escalate", true},
      {"please escalate", "escalate", true},
      {"deescalate", "escalate", false},
      {"de-escalate", "escalate", false},
      {"x_escalate", "escalate", false},
      {"9escalate", "escalate", false},
      {"deescalate, then escalate", "escalate", true},
      {"\xff"
       "escalate",
       "escalate", true},  // a stray byte is no letter
      {"", "escalate", false},
      {"esc", "escalate", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(containsAtWordStart(c.text, c.marker), c.want) << c.text;
  }
}

}  // namespace
}  // namespace harbinet::workloop
