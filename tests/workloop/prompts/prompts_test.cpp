/*
 * Checks how prompt text is built from a PromptContext: the bridge rule fills context fields,
 * templates render them, a broken or absent template gives way to a fallback, and the built-in
 * prompts supply that text. Many tests start from sampleContext(), so its ids appear literally in
 * the expected strings. Log lines are checked as part of the behaviour, through a LogCapture that
 * must exist before the call it observes. The longest test closes the loop by feeding the JSON
 * examples shown in each prompt to the decoder for that stage, so prompt wording and decoders have
 * to change together.
 */
#include "workloop/prompts/prompts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "templating/template.h"
#include "testing/log_capture.h"
#include "workloop/prompts/envelope.h"

namespace harbinet::workloop {
namespace {

using telemetry::Level;

// HARBINET_TEST_DATA is a directory supplied as a macro. EXPECT_TRUE does not stop the test, so a
// missing file is reported here and yields an empty string, which then also fails the caller's
// comparison.
std::string readGolden(const std::string& name) {
  std::ifstream in(std::string(HARBINET_TEST_DATA) + "/prompts/" + name);
  EXPECT_TRUE(in) << "missing golden file " << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each id has its own value, so two swapped fields show up in the rendered text. Everything not
// named here keeps its default, which several tests rely on, such as the "REWORK_ATTEMPT: 0"
// header line. Changing an id also means changing the expected strings.
PromptContext sampleContext() {
  return PromptContext{.Workspace = "acme",
                       .AgentID = "ag-1",
                       .BoardID = "b-7",
                       .CardID = "c-42",
                       .ExecutionID = "ex-9"};
}

// Blank lines inside the text are kept, but a final newline adds no empty element: "a\n\nb\n"
// gives "a", "", "b". Neighbouring elements are therefore neighbouring lines of the prompt.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The rule links board_definition to ProjectDirectives and review_history to ReviewHistory, each
// on its own. A value is taken over only if the field is empty and the source is not, so the "one
// of two" row fills the directives with DEF while the history stays "mine".
TEST(BridgeRule, FillsOnlyEmptyFieldsFromNonEmptySources) {
  struct Case {
    const char* name;
    std::string directives, history;
    std::map<std::string, std::string> sources;
    std::string wantDirectives, wantHistory;
  };
  const Case cases[] = {
      {"both from sources",
       "",
       "",
       {{"board_definition", "DEF"}, {"review_history", "HIST"}},
       "DEF",
       "HIST"},
      {"own values win",
       "own",
       "mine",
       {{"board_definition", "DEF"}, {"review_history", "HIST"}},
       "own",
       "mine"},
      {"empty sources change nothing",
       "",
       "",
       {{"board_definition", ""}, {"review_history", ""}},
       "",
       ""},
      {"other aliases are not bridged", "", "", {{"spec", "S"}, {"notes", "N"}}, "", ""},
      {"one of two", "", "mine", {{"board_definition", "DEF"}}, "DEF", "mine"},
  };
  for (const auto& c : cases) {
    // Designated initializers must follow the declaration order of the members, hence
    // ReviewHistory before ProjectDirectives.
    PromptContext pc{.ReviewHistory = c.history, .ProjectDirectives = c.directives};
    pc.ContextSources = c.sources;
    applyBridgeRule(pc);
    EXPECT_EQ(pc.ProjectDirectives, c.wantDirectives) << c.name;
    EXPECT_EQ(pc.ReviewHistory, c.wantHistory) << c.name;
    // The sources must survive unchanged, because a template can still read the same alias through
    // index after the bridge has run.
    EXPECT_EQ(pc.ContextSources, c.sources) << c.name << ": sources stay as they were";
  }
}

TEST(PromptData, EveryFieldRendersAndUnfilledOnesAreEmpty) {
  // A platform template may name any field; those no stage fills render empty or 0.
  const std::string tmpl =
      "[{{.Workspace}}|{{.AgentID}}|{{.BoardID}}|{{.BoardIDs}}|{{.CardID}}|{{.ExecutionID}}|"
      "{{.ApprovalSummary}}|{{.Branch}}|{{.PRURL}}|{{.ErrorMsg}}|{{.UserID}}|{{.GitRepoURL}}|"
      "{{.GitRepoName}}|{{.BlockedCardIDs}}|{{.ReviewHistory}}|{{.ActionPlan}}|"
      "{{.ReworkAttempt}}|{{.MaxReworkAttempts}}|{{.ProjectDirectives}}|{{.Decision}}|"
      "{{.ResumeBrief}}|{{.Iteration}}|{{index .ContextSources \"absent\"}}|{{len "
      ".ContextSources}}]";
  auto empty = renderPrompt(tmpl, PromptContext{});
  ASSERT_TRUE(empty) << empty.error().message();
  // Sixteen fields that render empty come before the first number, hence sixteen bars and then 0|0
  // for the two rework counters. The later 0 is Iteration; the last two slots are a lookup of an
  // absent key, which is empty, and the map's length, 0.
  EXPECT_EQ(*empty, "[||||||||||||||||0|0||||0||0]");

  PromptContext pc = sampleContext();
  pc.ReworkAttempt = 2;
  pc.MaxReworkAttempts = 3;
  pc.Iteration = 7;
  pc.ActionPlan = "plan";
  pc.ContextSources = {{"spec", "S"}};
  auto full = renderPrompt(tmpl, pc);
  ASSERT_TRUE(full) << full.error().message();
  // The closing 1 is the length of ContextSources. The slot before it stays empty because the map
  // holds "spec", not "absent".
  EXPECT_EQ(*full, "[acme|ag-1|b-7||c-42|ex-9||||||||||plan|2|3||||7||1]");
}

TEST(PromptData, ConditionsOverNumbersAndSourcesBehaveAsTemplatesExpect) {
  struct Case {
    const char* tmpl;
    int64_t attempt, max;
    std::map<std::string, std::string> sources;
    const char* want;
  };
  // Both halves are needed. With attempt 3 and limit 3, gt and ge both hold and E is printed; with
  // 2 and 3, ge fails; with 0 and 0, ge holds but gt does not.
  const char* escalation =
      "{{if and (gt .ReworkAttempt 0) (ge .ReworkAttempt .MaxReworkAttempts)}}E{{else}}-{{end}}";
  // The source rows pin two ways of reading a missing key. With index it gives an empty string,
  // which "with" treats as false and so takes the else branch, while the field form
  // .ContextSources.spec prints "<no value>".
  const Case cases[] = {
      {escalation, 3, 3, {}, "E"},
      {escalation, 4, 3, {}, "E"},
      {escalation, 2, 3, {}, "-"},
      {escalation, 0, 0, {}, "-"},  // attempt 0 never escalates, even at a zero limit
      {R"({{index .ContextSources "spec"}})", 0, 0, {{"spec", "the spec"}}, "the spec"},
      {R"({{index .ContextSources "spec"}})", 0, 0, {}, ""},
      {R"({{with index .ContextSources "n"}}[{{.}}]{{else}}none{{end}})", 0, 0, {}, "none"},
      {R"({{.ContextSources.spec}})", 0, 0, {}, "<no value>"},
  };
  for (const auto& c : cases) {
    PromptContext pc{.ReworkAttempt = c.attempt, .MaxReworkAttempts = c.max};
    pc.ContextSources = c.sources;
    auto out = renderPrompt(c.tmpl, pc);
    ASSERT_TRUE(out) << c.tmpl << ": " << out.error().message();
    EXPECT_EQ(*out, c.want) << c.tmpl;
  }
}

TEST(RenderPrompt, ReportsFaultsUnderThePromptName) {
  struct Case {
    const char* tmpl;
    templating::TemplateError::Phase phase;
  };
  // The first three rows must fail before any data is looked at: an unclosed action, an unclosed
  // if and a call to an undefined template. The others are well formed and fail only against the
  // context, through an unknown field or through comparing a string with a number.
  const Case cases[] = {
      {"hello {{.CardID", templating::TemplateError::Phase::kParse},
      {"{{if .CardID}}open", templating::TemplateError::Phase::kParse},
      {"{{template \"x\"}}", templating::TemplateError::Phase::kParse},
      {"{{.Title}}", templating::TemplateError::Phase::kExecute},  // not a context field
      {"{{.Role}}", templating::TemplateError::Phase::kExecute},   // only minimal data has it
      {"{{lt .CardID 3}}", templating::TemplateError::Phase::kExecute},
  };
  for (const auto& c : cases) {
    auto out = renderPrompt(c.tmpl, sampleContext());
    ASSERT_FALSE(out) << c.tmpl;
    // The cast gives null when the error is of another kind, so the assertion after it has to stop
    // the test before te is dereferenced.
    const auto* te = base::as<templating::TemplateError>(out.error());
    ASSERT_NE(te, nullptr) << c.tmpl << ": " << out.error().message();
    EXPECT_EQ(te->phase, c.phase) << c.tmpl;
    EXPECT_EQ(te->name, "prompt");
    EXPECT_TRUE(out.error().message().starts_with("template: prompt:")) << out.error().message();
  }
}

TEST(UnreferencedContextSources, FindsAliasesNeverInsertedWithIndex) {
  struct Case {
    const char* name;
    std::string tmpl;
    std::map<std::string, std::string> sources;
    std::vector<std::string> want;
  };
  // A reference counts only as an index action on .ContextSources with the whole quoted alias.
  // Spacing within the action is free, but the bare words in plain text do not count, and "spec2"
  // does not cover "spec". Bridge aliases are reported here like others; the exemption shows only
  // in the warnings of resolvePromptText.
  const Case cases[] = {
      {"one referenced",
       R"(x {{index .ContextSources "spec"}} y)",
       {{"spec", "S"}, {"notes", "N"}},
       {"notes"}},
      {"blanks inside the action",
       "{{  index   .ContextSources\t\"spec\"  }}",
       {{"spec", "S"}},
       {}},
      {"several, sorted", "{{.CardID}}", {{"z", ""}, {"a", ""}, {"m", ""}}, {"a", "m", "z"}},
      {"every reference counts",
       R"({{index .ContextSources "a"}}{{index .ContextSources "b"}})",
       {{"a", ""}, {"b", ""}, {"c", ""}},
       {"c"}},
      {"a mention in plain text is no reference",
       R"(use "spec" from .ContextSources)",
       {{"spec", "S"}},
       {"spec"}},
      {"other source names do not match",
       R"({{index .ContextSources "spec2"}})",
       {{"spec", "S"}},
       {"spec"}},
      {"bridge aliases are listed too", "", {{"board_definition", "D"}}, {"board_definition"}},
      {"no sources", R"({{index .ContextSources "spec"}})", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unreferencedContextSources(c.tmpl, c.sources), c.want) << c.name;
  }
}

// Builds a fallback that counts its calls, so tests can tell whether it ran and not just what came
// out. The counter is held by pointer and must outlive the returned function. The text is copied
// out on each call, so repeated calls give the same result.
PromptFallback fixedFallback(std::string text, int* calls) {
  return [text = std::move(text), calls](const PromptContext&) -> base::Result<std::string> {
    ++*calls;
    return text;
  };
}

TEST(ResolvePrompt, WithoutTemplateUsesTheFallback) {
  testing::LogCapture logs;
  int calls = 0;
  // An empty template string means that none is configured. That is a normal case, so it is logged
  // at Debug, unlike a template that exists but fails, which is logged at Warn.
  auto out =
      resolvePromptText("", "implement", "dev", fixedFallback("BUILTIN", &calls), sampleContext());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "BUILTIN");
  EXPECT_EQ(calls, 1);
  auto line = logs.find("using hardcoded prompt");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, Level::Debug);
  EXPECT_EQ(line->attrs.at("stage"), "implement");
}

TEST(ResolvePrompt, BrokenTemplateFallsBackAndSaysWhy) {
  // One template fails in parsing and two in execution: an unknown field, and index applied to a
  // number. All three must lead to the same fallback and the same warning.
  const char* broken[] = {"{{if .CardID}}unterminated", "{{.NoSuchField}}", "{{index 3 1}}"};
  for (const char* tmpl : broken) {
    // A fresh capture for each template keeps a line logged for an earlier one from satisfying the
    // checks of this one.
    testing::LogCapture logs;
    int calls = 0;
    auto out =
        resolvePromptText(tmpl, "review", "qa", fixedFallback("BUILTIN", &calls), sampleContext());
    ASSERT_TRUE(out) << tmpl;
    EXPECT_EQ(*out, "BUILTIN") << tmpl;
    EXPECT_EQ(calls, 1);
    auto line = logs.find("template render failed, using hardcoded prompt");
    ASSERT_TRUE(line) << tmpl;
    EXPECT_EQ(line->level, Level::Warn);
    EXPECT_EQ(line->attrs.at("stage"), "review");
    EXPECT_TRUE(line->attrs.at("error").starts_with("template: prompt:"))
        << line->attrs.at("error");
    // The success line must be absent, or the log would claim that the template was used although
    // the built-in text was returned.
    EXPECT_FALSE(logs.find("using cached prompt"));
  }
}

TEST(ResolvePrompt, RendersTheTemplateAndWarnsForUnusedSources) {
  testing::LogCapture logs;
  PromptContext pc = sampleContext();
  pc.ContextSources = {{"spec", "the spec"},
                       {"notes", "some notes"},
                       {"board_definition", "DEF"},
                       {"review_history", "HIST"},
                       {"adr", "decision record"}};
  // The bridge has to run before rendering: it copies DEF into ProjectDirectives, which is where
  // the template reads it. Without this call the expected text could not come from the context as
  // set up above.
  applyBridgeRule(pc);
  int calls = 0;
  auto out = resolvePromptText(
      R"(Card {{.CardID}}: {{index .ContextSources "spec"}} / {{.ProjectDirectives}})", "implement",
      "dev", fixedFallback("BUILTIN", &calls), pc);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "Card c-42: the spec / DEF");
  EXPECT_EQ(calls, 0) << "the fallback is only produced when needed";

  // Of the five sources, spec is referenced by the template and the two bridge aliases are exempt,
  // which leaves adr and notes. review_history gets no warning even though this template does not
  // print ReviewHistory.
  std::vector<std::string> warned;
  for (const auto& l : logs.lines()) {
    if (l.message != "context source declared but not referenced by prompt") continue;
    EXPECT_EQ(l.level, Level::Warn);
    EXPECT_EQ(l.attrs.at("stage"), "implement");
    EXPECT_EQ(l.attrs.at("role"), "dev");
    warned.push_back(l.attrs.at("alias"));
  }
  EXPECT_EQ(warned, (std::vector<std::string>{"adr", "notes"}))
      << "sorted, and never the bridge aliases";
  auto used = logs.find("using cached prompt");
  ASSERT_TRUE(used);
  EXPECT_EQ(used->level, Level::Debug);
}

TEST(ResolvePrompt, FallbackFailureIsReturned) {
  PromptFallback failing = [](const PromptContext&) -> base::Result<std::string> {
    return base::fail("prompt template bug: boom");
  };
  // The unclosed "{{" cannot be parsed, so the fallback runs and fails too. The caller then
  // receives the fallback's error, not the template's.
  auto out = resolvePromptText("{{", "implement", "dev", failing, sampleContext());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "prompt template bug: boom");
  // A default PromptFallback holds no function, so it must be tested before it is called. The
  // outcome is success with empty text, and a caller has to treat empty text as "no prompt".
  auto none = resolvePromptText("", "custom", "dev", PromptFallback{}, sampleContext());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "") << "no fallback at all gives empty text";
}

TEST(BuiltinPrompts, GoldenTexts) {
  struct Case {
    const char* golden;
    BuiltinPrompt which;
    PromptContext pc;
    const char* role;
    const char* stage;
  };
  // The same directives text is spelled out again in the test of the minimal prompt without
  // directives, which cuts it from minimal.txt. Change both together with the golden files.
  PromptContext withDirectives = sampleContext();
  withDirectives.ProjectDirectives = "PROJECT SCOPE:\nBilling service.";
  PromptContext mediation = sampleContext();
  // The mediation prompt shows REWORK_ATTEMPT where others show EXECUTION_ID, so it has to render
  // without an execution id. Attempt 3 of 3 selects the variant with the escalation warning.
  mediation.ExecutionID = "";
  mediation.ReworkAttempt = 3;
  mediation.MaxReworkAttempts = 3;
  const Case cases[] = {
      {"implement.txt", BuiltinPrompt::kImplement, withDirectives, "", ""},
      {"mediate_rework_escalation.txt", BuiltinPrompt::kMediateRework, mediation, "", ""},
      {"minimal.txt", BuiltinPrompt::kMinimal, withDirectives, "qa", "smoke"},
  };
  for (const auto& c : cases) {
    // Only the minimal prompt needs a role and a stage name, which PromptContext lacks, so its
    // data is built by minimalPromptData and goes through mustRenderExt. The role and stage
    // columns of the other rows are unused.
    auto out = c.which == BuiltinPrompt::kMinimal
                   ? mustRenderExt(c.which, minimalPromptData(c.pc, c.role, c.stage))
                   : mustRender(c.which, c.pc);
    ASSERT_TRUE(out) << c.golden << ": " << out.error().message();
    EXPECT_EQ(*out, readGolden(c.golden)) << c.golden;
  }
}

TEST(BuiltinPrompts, DirectivesBlockOnlyWithDirectives) {
  const BuiltinPrompt withBlock[] = {BuiltinPrompt::kImplement,
                                     BuiltinPrompt::kImplementAfterApproval,
                                     BuiltinPrompt::kReworkImplement};
  for (BuiltinPrompt which : withBlock) {
    PromptContext pc = sampleContext();
    auto without = mustRender(which, pc);
    ASSERT_TRUE(without);
    EXPECT_EQ(without->find("PROJECT DIRECTIVES"), std::string::npos) << builtinPromptStage(which);
    // Together with the search for three newlines below, this catches an optional block that
    // leaves its surrounding blank lines behind when it is skipped.
    EXPECT_NE(without->find("EXECUTION_ID: ex-9\n\n"), std::string::npos)
        << builtinPromptStage(which) << ": one blank line after the header:\n"
        << *without;
    EXPECT_EQ(without->find("\n\n\n"), std::string::npos) << *without;

    pc.ProjectDirectives = "CONSTRAINTS:\n- no globals";
    auto with = mustRender(which, pc);
    ASSERT_TRUE(with);
    EXPECT_NE(with->find("EXECUTION_ID: ex-9\n\n=== PROJECT DIRECTIVES (MANDATORY — FAILURE TO "
                         "COMPLY = REVIEW REJECTION) ===\nCONSTRAINTS:\n- no globals\n\n"
                         "Compliance checklist:\n1. "),
              std::string::npos)
        << *with;
  }
  // The review and documentation prompts carry no directives even when some are given.
  PromptContext pc = sampleContext();
  pc.ProjectDirectives = "CONSTRAINTS:\n- no globals";
  // The checked text is part of the directives value itself, so the test also fails if the value
  // slips in under another heading.
  for (BuiltinPrompt which : {BuiltinPrompt::kReview, BuiltinPrompt::kDocument}) {
    auto out = mustRender(which, pc);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->find("no globals"), std::string::npos) << builtinPromptStage(which);
  }
}

TEST(BuiltinPrompts, MinimalPromptWithoutDirectives) {
  auto out =
      mustRenderExt(BuiltinPrompt::kMinimal, minimalPromptData(sampleContext(), "qa", "smoke"));
  ASSERT_TRUE(out);
  std::string want = readGolden("minimal.txt");
  const std::string block = "PROJECT DIRECTIVES:\nPROJECT SCOPE:\nBilling service.\n\n";
  // The golden file was rendered with directives, so removing that block gives the expected text
  // without a second file. If the block is no longer found, erase gets npos and throws
  // std::out_of_range, which fails the test.
  want.erase(want.find(block), block.size());
  EXPECT_EQ(*out, want);
}

TEST(BuiltinPrompts, MediationEscalationAndHistory) {
  struct Case {
    int64_t attempt, max;
    std::string history;
    bool escalation;
  };
  // The warning starts at the limit and stays on beyond it, as with 5 of 3. Attempt 0 of 0 gives
  // none, and its empty history also exercises the placeholder sentence.
  const Case cases[] = {
      {1, 3, "--- Review: c-42 — request_changes (created 2026-01-02) ---\nfix x", false},
      {3, 3, "h", true},
      {5, 3, "h", true},
      {0, 0, "", false},
  };
  for (const auto& c : cases) {
    PromptContext pc = sampleContext();
    pc.ReworkAttempt = c.attempt;
    pc.MaxReworkAttempts = c.max;
    pc.ReviewHistory = c.history;
    auto out = mustRender(BuiltinPrompt::kMediateRework, pc);
    ASSERT_TRUE(out);
    // Comparing presence with the flag checks both directions: a missing warning and an unwanted
    // one each fail.
    EXPECT_EQ(out->find("ESCALATION WARNING") != std::string::npos, c.escalation)
        << c.attempt << "/" << c.max;
    const std::string shown = c.history.empty() ? "No review history available." : c.history;
    EXPECT_NE(out->find("=== REVIEW HISTORY (pre-fetched, authoritative) ===\n" + shown +
                        "\n=== END REVIEW HISTORY ==="),
              std::string::npos)
        << *out;
    // The newline after the number makes the match exact; without it, attempt 1 would also match
    // 10.
    EXPECT_NE(out->find("REWORK_ATTEMPT: " + std::to_string(c.attempt) + "\n"), std::string::npos);
  }
}

TEST(BuiltinPrompts, AfterApprovalReworkAndResumeFields) {
  PromptContext pc = sampleContext();
  pc.ApprovalSummary = "drop the legacy table";
  // The plan is inserted verbatim between its markers. Its "REWORK ATTEMPT: 2" is part of this
  // string and does not come from pc.ReworkAttempt, which is still 0 here.
  pc.ActionPlan = "REWORK ATTEMPT: 2\nINSTRUCTIONS:\n1. fix";
  auto after = mustRender(BuiltinPrompt::kImplementAfterApproval, pc);
  ASSERT_TRUE(after);
  EXPECT_NE(after->find("The approval was granted for: drop the legacy table\n"),
            std::string::npos);
  auto rework = mustRender(BuiltinPrompt::kReworkImplement, pc);
  ASSERT_TRUE(rework);
  EXPECT_NE(rework->find("This card was reviewed and REJECTED. Fix the issues."),
            std::string::npos);
  EXPECT_NE(rework->find("=== ACTION PLAN (from execution mediator — this is your authoritative "
                         "instruction set) ===\nREWORK ATTEMPT: 2\nINSTRUCTIONS:\n1. fix\n"
                         "=== END ACTION PLAN ==="),
            std::string::npos)
      << *rework;
}

// What every built-in prompt promises the agent and the decoders: the header lines, the tool
// calls, and JSON shapes that the stage's decoder really reads.
TEST(BuiltinPrompts, HeaderToolsAndAnswerShapes) {
  // Selects the result type into which a prompt's JSON lines are decoded. kNone means that the
  // prompt may not contain such a line.
  enum class Decoder { kImplement, kMediation, kDoc, kGeneric, kNone };
  struct Case {
    BuiltinPrompt which;
    std::string_view role;  // the opening of the role sentence
    bool executionLine;     // else REWORK_ATTEMPT
    bool projectContext;    // calls get_project_context
    std::string_view intro;
    Decoder decoder;
    std::vector<std::string> statuses;  // status (or decision for the generic ones) per shape
  };
  const std::string_view code = "Response formats (EXACTLY this JSON, no markdown, no extra text):";
  const std::string_view exact = "Respond with EXACTLY this JSON (no markdown, no extra text):";
  // Each row ties a prompt to its answer shapes in the order in which they are printed.
  // "done/duplicate" stands for status and resolution, or status and decision for generic rows,
  // where "blocked/" means an empty decision. Adding, removing or reordering an example in a
  // prompt requires the same change here.
  const Case cases[] = {
      {BuiltinPrompt::kImplement,
       "You are an autonomous coding agent implementing a card.",
       true,
       true,
       code,
       Decoder::kImplement,
       {"done", "needs_approval", "done/needs_runtime_proof", "done/needs_reconcile",
        "done/cannot_proceed", "blocked"}},
      {BuiltinPrompt::kImplementAfterApproval,
       "You are an autonomous coding agent continuing",
       true,
       true,
       code,
       Decoder::kImplement,
       {"done", "done/duplicate", "done/needs_runtime_proof", "done/needs_reconcile",
        "done/cannot_proceed", "blocked"}},
      {BuiltinPrompt::kMediateRework,
       "You are an execution mediator.",
       false,
       false,
       exact,
       Decoder::kMediation,
       {"plan", "escalate"}},
      {BuiltinPrompt::kReworkImplement,
       "You are an autonomous coding agent reworking a card.",
       true,
       true,
       code,
       Decoder::kImplement,
       {"done", "blocked"}},
      {BuiltinPrompt::kReview, "You are a code review agent", true, true, "", Decoder::kNone, {}},
      {BuiltinPrompt::kDocument,
       "You are a documentation agent",
       true,
       true,
       code,
       Decoder::kDoc,
       {"done", "skipped"}},
      {BuiltinPrompt::kResearch,
       "You are a research agent",
       true,
       true,
       exact,
       Decoder::kGeneric,
       {"done/", "blocked/"}},
      {BuiltinPrompt::kPlan,
       "You are a planning agent",
       true,
       true,
       exact,
       Decoder::kGeneric,
       {"done/planned", "done/needs_research", "blocked/"}},
      {BuiltinPrompt::kMinimal,
       "You are an autonomous agent executing the \"smoke\" stage",
       true,
       true,
       exact,
       Decoder::kGeneric,
       {"done/", "blocked/"}},
  };
  for (const auto& c : cases) {
    const auto stage = builtinPromptStage(c.which);
    PromptContext pc = sampleContext();
    auto out = c.which == BuiltinPrompt::kMinimal
                   ? mustRenderExt(c.which, minimalPromptData(pc, "qa", "smoke"))
                   : mustRender(c.which, pc);
    ASSERT_TRUE(out) << stage << ": " << out.error().message();
    EXPECT_TRUE(out->starts_with(c.role)) << stage;

    std::vector<std::string> header = {
        "WORKSPACE: acme", "AGENT_ID: ag-1", "BOARD_ID: b-7", "CARD_ID: c-42",
        c.executionLine ? "EXECUTION_ID: ex-9" : "REWORK_ATTEMPT: 0"};
    auto all = lines(*out);
    auto at = std::find(all.begin(), all.end(), header[0]);
    ASSERT_NE(at, all.end()) << stage;
    // The range of five lines built next would run past the end of a shorter text, so the length
    // is asserted first. Comparing the range as a whole also demands that the header lines follow
    // each other without gaps.
    ASSERT_GE(all.end() - at, 5) << stage;
    EXPECT_EQ(std::vector<std::string>(at, at + 5), header) << stage;

    EXPECT_NE(out->find("get_card with workspace_slug \"acme\", board_id \"b-7\" and card_id "
                        "\"c-42\""),
              std::string::npos)
        << stage;
    // Checked both ways: the mediation prompt must not mention this call, and the others must.
    EXPECT_EQ(out->find("get_project_context with workspace_slug \"acme\" and board_id \"b-7\"") !=
                  std::string::npos,
              c.projectContext)
        << stage;

    if (c.intro.empty()) {
      EXPECT_EQ(out->find("EXACTLY"), std::string::npos) << stage;
    } else {
      // The first JSON shape has to start on the line right after the intro, with no blank line
      // between them.
      EXPECT_NE(out->find(std::string(c.intro) + "\n{"), std::string::npos) << stage;
    }

    // Every JSON line after the intro must decode with the stage's decoder, in the order
    // the table lists the shapes.
    std::vector<std::string> got;
    for (const std::string& line : all) {
      // A shape is recognised by a leading brace, so every example has to fit on one line. One
      // spread over several lines would leave a lone "{", which the accept check rejects.
      if (!line.starts_with("{")) continue;
      ASSERT_TRUE(nlohmann::json::accept(line)) << stage << ": " << line;
      // The JSON is placed in the first member here, while the verdict in the review schema test
      // goes into the second.
      AgentAnswer answer{line, ""};
      switch (c.decoder) {
        case Decoder::kImplement: {
          implementResult r;
          ASSERT_TRUE(decodeLLMEnvelope(&answer, r)) << line;
          // The resolution is appended only when there is one, so a plain "done" has no slash. The
          // generic case below always adds the slash, which is why its rows read "done/" and
          // "blocked/".
          got.push_back(r.Resolution.empty() ? r.Status : r.Status + "/" + r.Resolution);
          // An answer that asks for approval has to name the approval, so the example must show a
          // non-empty id.
          if (r.Status == "needs_approval") {
            EXPECT_FALSE(r.ApprovalID.empty()) << line;
          }
          EXPECT_FALSE(r.Summary.empty()) << line;
          break;
        }
        case Decoder::kMediation: {
          mediationResult r;
          ASSERT_TRUE(decodeLLMEnvelope(&answer, r)) << line;
          got.push_back(r.Escalate ? "escalate" : "plan");
          EXPECT_FALSE(r.ActionPlan.empty()) << line;
          break;
        }
        case Decoder::kDoc: {
          docResult r;
          ASSERT_TRUE(decodeLLMEnvelope(&answer, r)) << line;
          got.push_back(r.Status);
          break;
        }
        case Decoder::kGeneric: {
          genericLLMOutput r;
          ASSERT_TRUE(decodeLLMEnvelope(&answer, r)) << line;
          got.push_back(r.Status + "/" + r.Decision);
          break;
        }
        case Decoder::kNone:
          ADD_FAILURE() << stage << " demands no JSON, yet shows " << line;
      }
    }
    EXPECT_EQ(got, c.statuses) << stage;
    EXPECT_TRUE(out->ends_with("\n")) << stage;
  }
}

TEST(BuiltinPrompts, DoNotCommitWhereCodeIsWritten) {
  for (BuiltinPrompt which : {BuiltinPrompt::kImplement, BuiltinPrompt::kImplementAfterApproval,
                              BuiltinPrompt::kReworkImplement, BuiltinPrompt::kDocument}) {
    auto out = mustRender(which, sampleContext());
    ASSERT_TRUE(out);
    EXPECT_NE(out->find("Do NOT commit or push — the orchestrator handles git operations."),
              std::string::npos)
        << builtinPromptStage(which);
  }
  auto impl = mustRender(BuiltinPrompt::kImplement, sampleContext());
  ASSERT_TRUE(impl);
  // The last entry includes its quotes, so only the quoted form in the prompt satisfies it; the
  // other words may appear in any context.
  for (const char* category : {"deletion", "schema_change", "deployment", "permission_change",
                               "bulk_change", "\"close_as_duplicate\""}) {
    EXPECT_NE(impl->find(category), std::string::npos) << category;
  }
  EXPECT_NE(impl->find("log_execution_update with agent_id \"ag-1\", execution_id \"ex-9\", "
                       "status \"running\""),
            std::string::npos);
}

TEST(CustomStageFallback, BuiltinThenMinimalThenNothing) {
  struct Case {
    std::string stage;
    bool useMinimal;
    std::string wantOpening;  // empty: no prompt
  };
  // A built-in prompt for the stage wins whatever the flag says. Otherwise the flag decides
  // between the minimal prompt, which carries the stage and role, and empty text.
  const Case cases[] = {
      {"research", false, "You are a research agent"},
      {"research", true, "You are a research agent"},
      {"plan", false, "You are a planning agent"},
      {"triage", true,
       "You are an autonomous agent executing the \"triage\" stage for role \"ops\"."},
      {"triage", false, ""},
      {"Research", false, ""},  // stage names match exactly
  };
  for (const auto& c : cases) {
    auto fallback = customStageFallback(c.stage, "ops", c.useMinimal);
    // Even when there is no prompt for the stage, the returned function is callable and succeeds
    // with empty text, so callers need no separate null case.
    ASSERT_TRUE(fallback) << c.stage;
    auto out = fallback(sampleContext());
    ASSERT_TRUE(out) << c.stage << ": " << out.error().message();
    if (c.wantOpening.empty()) {
      EXPECT_EQ(*out, "") << c.stage;
    } else {
      EXPECT_TRUE(out->starts_with(c.wantOpening)) << c.stage << ":\n" << *out;
    }
  }
  // The two entries match the research and plan rows above. A new built-in custom stage has to
  // raise this count.
  EXPECT_EQ(customStageFallbacks().size(), 2u);
}

TEST(ReviewOutputSchema, RequiresExactlyTheVerdictMembers) {
  // With exceptions turned off, malformed JSON gives a discarded value instead of a throw, and the
  // next assertion reports it.
  auto schema = nlohmann::json::parse(kReviewOutputSchema, nullptr, false);
  ASSERT_FALSE(schema.is_discarded());
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["additionalProperties"], false);
  // JSON arrays compare in order, so reordering the required members in the schema fails here even
  // though its meaning stays the same.
  EXPECT_EQ(schema["required"], nlohmann::json({"decision", "summary", "findings", "fix_cards"}));
  const auto& props = schema["properties"];
  EXPECT_EQ(props.size(), 4u);
  EXPECT_EQ(props["decision"]["enum"], nlohmann::json({"approve", "request_changes"}));
  EXPECT_EQ(props["summary"]["type"], "string");
  EXPECT_EQ(props["findings"]["type"], "string");
  // Null is allowed beside an array because the member is required: a verdict without fix cards
  // still has to send it, as the sample verdict below does.
  EXPECT_EQ(props["fix_cards"]["type"], nlohmann::json({"array", "null"}));
  const auto& item = props["fix_cards"]["items"];
  EXPECT_EQ(item["type"], "object");
  EXPECT_EQ(item["additionalProperties"], false);
  EXPECT_EQ(item["required"], nlohmann::json({"title", "description"}));
  EXPECT_EQ(item["properties"].size(), 2u);
  EXPECT_EQ(item["properties"]["title"]["type"], "string");
  EXPECT_EQ(item["properties"]["description"]["type"], "string");

  // An answer shaped by the schema decodes as a decision.
  const char* verdict =
      R"({"decision":"request_changes","summary":"s","findings":"a.go:3 nil deref","fix_cards":null})";
  AgentAnswer answer{"", verdict};
  reviewResult r = decodeDecisionEnvelope(&answer);
  EXPECT_EQ(r.Decision, "request_changes");
  EXPECT_EQ(r.Findings, "a.go:3 nil deref");
}

TEST(ReviewHistory, NotesInOrderJoinedByABlankLine) {
  struct Case {
    std::vector<keldra::ReviewNote> notes;
    std::string want;
  };
  // Each note is a header line, a newline and its content, with two newlines between notes.
  // Content is not trimmed, so the empty T2 leaves three newlines in a row and T3 keeps its final
  // one. The id "n1" does not appear in the output.
  const Case cases[] = {
      {{}, ""},
      {{{.id = "n1",
         .title = "Review: c1 — request_changes",
         .content = "fix a.go:3",
         .created_at = "2026-01-02T10:00:00Z"}},
       "--- Review: c1 — request_changes (created 2026-01-02T10:00:00Z) ---\nfix a.go:3"},
      {{{.title = "T1", .content = "one", .created_at = "t1"},
        {.title = "T2", .content = "", .created_at = "t2"},
        {.title = "T3", .content = "three\n", .created_at = "t3"}},
       "--- T1 (created t1) ---\none\n\n--- T2 (created t2) ---\n\n\n--- T3 (created t3) ---\n"
       "three\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatReviewHistory(c.notes), c.want);
}

TEST(ResumeBrief, PrefixesThePrompt) {
  // An empty brief must return the prompt unchanged, without empty RESUME markers. Otherwise the
  // block comes first and a blank line separates it from the prompt.
  EXPECT_EQ(withResumeBrief("PROMPT", ""), "PROMPT");
  EXPECT_EQ(withResumeBrief("PROMPT", "go on"),
            "=== RESUME FROM CHECKPOINT (this card was budget-suspended mid-implementation) ===\n"
            "go on\n=== END RESUME ===\n\nPROMPT");
}

}  // namespace
}  // namespace harbinet::workloop
