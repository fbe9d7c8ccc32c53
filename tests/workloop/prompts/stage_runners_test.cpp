// The classic stage runners against the fake agent (played as `claude` through the Claude
// provider) and keldra-sandbox: what the agent was asked, what was recorded on the platform,
// and what the runner made of the answer.
#include "workloop/prompts/stage_runners.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/claude_cli.h"
#include "testing/fake_agent.h"
#include "testing/log_capture.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"
#include "workloop/prompts/budget_suspend.h"
#include "workloop/prompts/prompts.h"

namespace harbinet::workloop {
namespace {

using nlohmann::json;
using telemetry::Level;

// Has to match the api_key of agent-r in the seed, or the sandbox would not know the client as
// that agent.
constexpr char kAgentKey[] = "kld_agent_run_0123456789";

// The constraint and the single verdict are what the prompt tests search for: the first shows that
// directives were fetched, the second that the mediator got the review history.
constexpr char kSeed[] = R"({
  "workspaces": [{"id": "ws", "slug": "demo", "boards": [
    {"id": "b1", "columns": ["backlog", "review"],
     "definition": {"scope": "Billing service.",
                    "content": {"constraints": ["No global state"]}},
     "cards": [{"id": "c1", "column_type": "review"}],
     "notes": [
       {"card_id": "c1", "kind": "review_verdict", "title": "Review: c1 — request_changes",
        "content": "a.go:3 nil deref", "created_at": "2026-01-02T10:00:00Z"}]}]}],
  "agents": [{"id": "agent-r", "api_key": "kld_agent_run_0123456789"}]
})";

// The agent door of these tests: the Claude provider running the fake agent, with the cost of
// every run added to the tick as the loop's account does.
class FakeDoor : public StageAgent {
 public:
  FakeDoor() { claude_.ClaudeBin = "claude"; }

  // Notes the phase at the moment the options are requested, so phases also shows whether a runner
  // got as far as preparing a run. A stage that is skipped leaves the list empty.
  llm::Options RunOptions(std::string_view phase) const override {
    phases.emplace_back(phase);
    // A directory the runners must replace (or clear) before the run.
    return llm::Options{.Model = "sonnet", .WorkingDir = "/nonexistent/default"};
  }

  // Keeps a copy of the options as the runner finally set them, before the run starts, so they can
  // be checked even when the run fails.
  llm::Execution Execute(const base::Context& ctx, std::string_view prompt,
                         llm::Options opts) override {
    lastOpts = opts;
    llm::Execution run = claude_.Execute(ctx, prompt, opts);
    // A run that ends in an error can still carry a result with its cost, and that money counts as
    // spent. The budget tests depend on this, because their runs all fail.
    if (run.result) tick += run.result->CostUSD;
    return run;
  }

  // This is a running total, not the cost of one run. A runner gets the cost of its own run from
  // the difference between the values before and after it.
  double TickCost() const override { return tick; }
  double BudgetUSD() const override { return budget; }
  AgentRoute Route(std::string_view) const override { return route; }

  // Mutable because RunOptions is const in the interface but has to record its calls.
  mutable std::vector<std::string> phases;
  std::optional<llm::Options> lastOpts;
  double tick = 0;
  double budget = 0;
  // Returned for any argument. The rework claim test expects these three values on the execution
  // it opens.
  AgentRoute route{.provider = "claude-cli", .model = "opus", .promptSlug = "dev-v2"};

 private:
  llm::ClaudeCLI claude_;
};

// Scripts one run: the agent says the text, then reports a successful result with its cost. The
// same scenario serves repeated runs until a test sets another.
json answerWith(const std::string& text, double cost = 0.01) {
  return {{"steps", {{{"assistant", text}}, {{"result", {{"total_cost_usd", cost}}}}}}};
}

// Fails in both ways a run can report it, with an error flag in the result and a non-zero exit
// code. The text "usage limit" is what tests look for to see that the agent's own error was kept.
json failingRun(double cost) {
  return {{"steps",
           {{{"result", {{"is_error", true}, {"text", "usage limit"}, {"total_cost_usd", cost}}}}}},
          {"exit_code", 1}};
}

class StageRunnersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::Sandbox::Start({.seed_json = kSeed});
    ASSERT_TRUE(started) << started.error().message();
    sb_.emplace(std::move(*started));
    client_ = std::make_unique<keldra::Client>(sb_->url(), kAgentKey);
    // Only the ids are set here. Tests that need labels or context sources add them before they
    // run a stage.
    card_.card = keldra::Card{.id = "c1", .board_id = "b1"};
  }

  // Runners made in one test share the door, the client and the session store, so a session saved
  // through one is visible to the next. A threshold of 0 means not configured, in which case the
  // runner applies its default of 0.9.
  StageRunners runners(PromptLookup lookup = {}, double threshold = 0) {
    return StageRunners(*client_, door_,
                        {.workspace = "demo",
                         .agentID = "agent-r",
                         .role = "developer",
                         .budgetSuspendThreshold = threshold},
                        std::move(lookup), &sessions_);
  }

  // For tests that look at what was recorded on the platform. The others pass an empty execution
  // id, and the stages run without recording a prompt.
  std::string openExecution() {
    auto id = client_->LogExecutionStart(ctx_, {.agent_id = "agent-r",
                                                .workspace_slug = "demo",
                                                .action = "implement_card",
                                                .board_id = "b1",
                                                .card_id = "c1",
                                                .input_summary = "implement"});
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }

  json execution(const std::string& id) {
    const json state = sb_->state();
    for (const auto& e : state["executions"]) {
      if (e["id"] == id) return e;
    }
    ADD_FAILURE() << "no execution " << id;
    return json();
  }

  // Runs are numbered from 1 and counted across the whole test, whatever stage started them. A
  // missing prompt reads as empty text.
  std::string promptOfRun(int run) { return fake_.invocation(run).value("prompt", ""); }

  testing::FakeAgent fake_;
  testing::TempDir repo_;
  testing::ScopedEnv sandboxEnv_{"IS_SANDBOX", "1"};
  base::Context ctx_ = base::Context::background();
  std::optional<testing::Sandbox> sb_;
  std::unique_ptr<keldra::Client> client_;
  SessionStore sessions_{""};
  FakeDoor door_;
  StageCard card_;
};

TEST_F(StageRunnersTest, ImplementRunsInTheCheckoutAndRecordsThePrompt) {
  // The execution has to exist before the stage starts, because the runner writes the prompt onto
  // it.
  const std::string exec = openExecution();
  fake_.setScenario(answerWith("Done.\n{\"status\":\"done\",\"summary\":\"added /healthz\"}"));
  auto stages = runners();

  auto r = stages.implement(ctx_, card_, exec, repo_.path().string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, "done");
  EXPECT_EQ(r->Summary, "added /healthz");
  EXPECT_EQ(r->Output, "Done.\n{\"status\":\"done\",\"summary\":\"added /healthz\"}");

  const std::string prompt = promptOfRun(1);
  EXPECT_NE(prompt.find("CARD_ID: c1"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("EXECUTION_ID: " + exec), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("=== PROJECT DIRECTIVES"), std::string::npos) << "directives fetched";
  EXPECT_NE(prompt.find("No global state"), std::string::npos) << prompt;
  // The card has no budget labels, so the resume block must be absent. The next test covers the
  // opposite case.
  EXPECT_EQ(prompt.find("RESUME FROM CHECKPOINT"), std::string::npos);
  // Shows that the door's default directory was replaced: the agent works in the checkout it was
  // given.
  EXPECT_EQ(fake_.invocation(1)["cwd"], repo_.path().string());
  EXPECT_EQ(door_.phases, std::vector<std::string>{"implement"});
  // Compares the whole text, so the record has to be exactly what the agent received, with
  // directives included.
  EXPECT_EQ(execution(exec)["input_prompt"], prompt) << "the rendered prompt is kept";

  // The session is stored and the next implement pass resumes it.
  const std::string session = sessions_.Get("agent-r", "c1", "implement");
  EXPECT_FALSE(session.empty());
  ASSERT_TRUE(stages.implement(ctx_, card_, exec, repo_.path().string()));
  // lastOpts now belongs to the second run, while session was read after the first, so equality
  // means that the second run picked up the stored conversation.
  EXPECT_EQ(door_.lastOpts->ResumeSessionID, session);
}

TEST_F(StageRunnersTest, ImplementAfterBudgetSuspensionCarriesTheResumeBrief) {
  // The labels are the only input for the resume path: no earlier run exists in this test.
  card_.card.labels = {"budget-suspended", "budget-pass-2"};
  fake_.setScenario(answerWith("{\"status\":\"done\",\"summary\":\"finished\"}"));
  auto r = runners().implement(ctx_, card_, "", repo_.path().string());
  ASSERT_TRUE(r) << r.error().message();
  const std::string prompt = promptOfRun(1);
  const std::string head =
      "=== RESUME FROM CHECKPOINT (this card was budget-suspended mid-implementation) ===\n" +
      buildResumeBrief(card_.card.labels) + "\n=== END RESUME ===\n\n";
  // Compared as a prefix rather than searched for, because the brief has to come before the
  // built-in prompt. The brief is built from the same labels, so the test does not fix its
  // wording.
  EXPECT_EQ(prompt.substr(0, head.size()), head);
  EXPECT_NE(prompt.find("You are an autonomous coding agent"), std::string::npos);
}

// A failed implement run is a budget cut-off only when the turn spent enough of the budget;
// the other implementation stages never are.
TEST_F(StageRunnersTest, BudgetSuspensionOnlyForExpensiveImplementFailures) {
  struct Case {
    const char* name;
    bool afterApproval;
    double budget, threshold, cost;
    bool suspended;
  };
  // A run is cut off when its cost divided by the budget reaches the threshold, equality included.
  // So 9.5 of 10 gives 0.95 and passes 0.9 but not 0.99, 8 of 10 gives 0.8 and falls short, and 5
  // of 10 meets 0.5 exactly. With a budget of 0 there is nothing to measure against, so the
  // failure stays an ordinary one.
  const Case cases[] = {
      {"9.5 of 10 at the default 0.9", false, 10, 0, 9.5, true},
      {"8 of 10 is an ordinary failure", false, 10, 0, 8, false},
      {"exactly the threshold", false, 10, 0.5, 5, true},
      {"configured threshold not reached", false, 10, 0.99, 9.5, false},
      {"no budget, no suspension", false, 0, 0, 9.5, false},
      {"after approval never suspends", true, 10, 0, 9.5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    door_.budget = c.budget;
    // Set again for each row because Execute adds to it. Were the earlier 3 counted, the row with
    // a cost of 8 would reach 11 of 10 and be suspended by mistake.
    door_.tick = 3;  // spent earlier in the tick: only this run's cost counts
    fake_.setScenario(failingRun(c.cost));
    // The threshold is fixed when the runners are built, so each row needs its own.
    auto stages = runners({}, c.threshold);
    auto r = c.afterApproval ? stages.implementAfterApproval(ctx_, card_, "", repo_.path().string(),
                                                             "drop the legacy table")
                             : stages.implement(ctx_, card_, "", repo_.path().string());
    ASSERT_FALSE(r);
    // Yields a null pointer when the error is of another type, which is how a caller tells a
    // budget cut-off from an ordinary failure.
    const auto* cut = base::as<budgetSuspendError>(r.error());
    EXPECT_EQ(cut != nullptr, c.suspended);
    if (cut) {
      EXPECT_DOUBLE_EQ(cut->costDelta, c.cost);
      EXPECT_DOUBLE_EQ(cut->budget, c.budget);
    }
    EXPECT_NE(r.error().message().find("usage limit"), std::string::npos)
        << "the agent's error is kept: " << r.error().message();
  }
}

TEST_F(StageRunnersTest, ProseAnswersOfImplementationStagesAreDone) {
  const std::string prose(600, 'w');
  fake_.setScenario(answerWith(prose));
  testing::LogCapture logs;  // before the runners: they keep the logger they were given
  auto stages = runners();
  struct Case {
    const char* name;
    // Stored as a callable so that the stage runs inside the loop, under the trace of its own row,
    // and not while the table is being built.
    std::function<base::Result<implementResult>()> run;
    const char* message;
  };
  const std::string dir = repo_.path().string();
  const Case cases[] = {
      {"implement", [&] { return stages.implement(ctx_, card_, "", dir); },
       "implement returned prose, treating as done"},
      {"after approval",
       [&] { return stages.implementAfterApproval(ctx_, card_, "", dir, "schema change"); },
       "post-approval returned prose, treating as done"},
      {"rework", [&] { return stages.reworkImplement(ctx_, card_, "", dir, "fix a.go:3"); },
       "rework returned prose, treating as done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, "done");
    EXPECT_EQ(r->Summary.size(), 503u);
    EXPECT_EQ(r->Summary, std::string(500, 'w') + "...");
    EXPECT_EQ(r->Output, prose);
    // One capture serves all three rows. That works because each stage has its own message, so a
    // line from an earlier row cannot match.
    auto line = logs.find(c.message);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, Level::Info);
  }
}

TEST_F(StageRunnersTest, AfterApprovalAndReworkFillTheirFields) {
  fake_.setScenario(answerWith("{\"status\":\"done\",\"summary\":\"ok\"}"));
  // An old conversation of the card: rework must not resume it, nor any other stage's.
  sessions_.Set("agent-r", "c1", "implement", "old-implement");
  sessions_.Set("agent-r", "c1", "review", "old-review");
  auto stages = runners();
  const std::string dir = repo_.path().string();

  // Continues the stored implement conversation, since the approval only unblocks work that was
  // already under way.
  ASSERT_TRUE(stages.implementAfterApproval(ctx_, card_, "", dir, "drop the legacy table"));
  EXPECT_NE(promptOfRun(1).find("The approval was granted for: drop the legacy table"),
            std::string::npos)
      << promptOfRun(1);
  EXPECT_EQ(door_.lastOpts->ResumeSessionID, "old-implement") << "continues the implement session";

  // Rework drops the card's stored sessions before its run and saves the new one afterwards. The
  // order matters: clearing after the run would also lose the session that the run had just
  // created.
  ASSERT_TRUE(stages.reworkImplement(ctx_, card_, "", dir, "1. check the nil at a.go:3"));
  EXPECT_NE(promptOfRun(2).find("=== ACTION PLAN (from execution mediator — this is your "
                                "authoritative instruction set) ===\n1. check the nil at a.go:3"),
            std::string::npos)
      << promptOfRun(2);
  EXPECT_EQ(door_.lastOpts->ResumeSessionID, "") << "a fresh conversation";
  EXPECT_EQ(sessions_.Get("agent-r", "c1", "review"), "") << "every stored session cleared";
  EXPECT_EQ(sessions_.Get("agent-r", "c1", "implement"), "5e551011-0000-4000-8000-000000000002")
      << "the rework's own session is kept under implement";
  // Both stages ask for the implement phase and so share its options. This is also the name under
  // which the rework session was stored.
  EXPECT_EQ(door_.phases, (std::vector<std::string>{"implement", "implement"}));
}

TEST_F(StageRunnersTest, PlatformTemplateWinsAndUnusedSourcesWarn) {
  // Covers the three outcomes: spec is used by the template, notes is not used and must be
  // reported, and board_definition is not used either but is exempt from the warning.
  card_.contextSources = {{"spec", "THE SPEC"}, {"notes", "N"}, {"board_definition", "DEF"}};
  std::vector<std::string> asked;
  auto lookup = [&](std::string_view stage) -> std::string {
    asked.emplace_back(stage);
    if (stage == "implement") {
      return R"(Card {{.CardID}} uses {{index .ContextSources "spec"}})";
    }
    return "{{.NoSuchField}}";  // fails to render: the built-in prompt stands in
  };
  fake_.setScenario(answerWith("{\"status\":\"done\",\"summary\":\"ok\"}"));
  testing::LogCapture logs;
  auto stages = runners(lookup);
  ASSERT_TRUE(stages.implement(ctx_, card_, "", repo_.path().string()));
  // An exact match, since a template from the platform replaces the built-in prompt completely and
  // no directives are added around it.
  EXPECT_EQ(promptOfRun(1), "Card c1 uses THE SPEC");
  std::vector<std::string> warned;
  for (const auto& l : logs.lines()) {
    if (l.message == "context source declared but not referenced by prompt") {
      EXPECT_EQ(l.attrs.at("role"), "developer");
      warned.push_back(l.attrs.at("alias"));
    }
  }
  // Collected from the implement run only, before generateDocs adds lines of its own.
  EXPECT_EQ(warned, std::vector<std::string>{"notes"});

  ASSERT_TRUE(stages.generateDocs(ctx_, card_, "", repo_.path().string()));
  EXPECT_NE(promptOfRun(2).find("documentation agent"), std::string::npos) << promptOfRun(2);
  EXPECT_TRUE(logs.find("template render failed, using hardcoded prompt"));
  // Each stage looks up its template once, and documentation does so under the name "document".
  EXPECT_EQ(asked, (std::vector<std::string>{"implement", "document"}));
}

TEST_F(StageRunnersTest, MediationReadsTheHistoryAndFallsBackToProse) {
  // The first scenario applies to run 1 only. The second has no condition and answers the runs
  // after it, so one test can cover an envelope and then prose.
  fake_.setScenario({{"scenarios",
                      {{{"when", {{"run", 1}}},
                        {"steps",
                         {{{"assistant", R"({"action_plan":"1. guard a.go:3","escalate":false})"}},
                          {{"result", json::object()}}}}},
                       {{"steps",
                         {{{"assistant", "I cannot proceed without database credentials."}},
                          {{"result", json::object()}}}}}}}});
  testing::LogCapture logs;  // before the runners: they keep the logger they were given
  auto stages = runners();

  // The attempt number goes into the prompt and is compared with the escalation limit. 3 is the
  // lowest attempt that gets the warning at the default limit, and the call with 1 below shows a
  // prompt without it.
  auto planned = stages.mediateRework(ctx_, card_, 3);
  ASSERT_TRUE(planned) << planned.error().message();
  EXPECT_EQ(planned->ActionPlan, "1. guard a.go:3");
  EXPECT_FALSE(planned->Escalate);
  const std::string prompt = promptOfRun(1);
  EXPECT_NE(prompt.find("REWORK_ATTEMPT: 3"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("ESCALATION WARNING"), std::string::npos)
      << "attempt 3 reached the default limit of 3";
  // The verdict reaches the prompt through the runner's own read of the card's notes; the test
  // passes no history in.
  EXPECT_NE(prompt.find("=== REVIEW HISTORY (pre-fetched, authoritative) ===\n--- Review: c1 — "
                        "request_changes (created 2026-01-02T10:00:00Z) ---\na.go:3 nil deref"),
            std::string::npos)
      << prompt;
  // An empty value also proves that the door's default directory was cleared and not merely passed
  // through.
  EXPECT_EQ(door_.lastOpts->WorkingDir, "") << "the mediator gets no checkout";
  EXPECT_EQ(door_.phases, std::vector<std::string>{"mediate"});

  // Has to be checked before the next call, which logs this very message into the same capture.
  EXPECT_FALSE(logs.find("mediation returned prose, using raw output as action plan"));
  auto prose = stages.mediateRework(ctx_, card_, 1);
  ASSERT_TRUE(prose);
  EXPECT_EQ(prose->ActionPlan, "I cannot proceed without database credentials.");
  // The words "cannot proceed" decide this, not the attempt number: attempt 1 is below the limit.
  EXPECT_TRUE(prose->Escalate);
  EXPECT_EQ(promptOfRun(2).find("ESCALATION WARNING"), std::string::npos);
  auto line = logs.find("mediation returned prose, using raw output as action plan");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->attrs.at("escalate_heuristic_fired"), "true");
}

TEST_F(StageRunnersTest, ReworkClaimOpensAReworkExecution) {
  // No agent runs here. The claim only opens an execution on the platform and returns its id, with
  // slug, model and provider taken from the door's route.
  auto id = runners().reworkClaim(ctx_, card_.card, "developer");
  ASSERT_TRUE(id) << id.error().message();
  json e = execution(*id);
  EXPECT_EQ(e["action"], "rework_card");
  EXPECT_EQ(e["input_summary"], "Reworking card after review rejection: c1");
  EXPECT_EQ(e["role"], "developer");
  EXPECT_EQ(e["prompt_slug"], "dev-v2");
  EXPECT_EQ(e["model"], "opus");
  EXPECT_EQ(e["provider"], "claude-cli");
  EXPECT_EQ(e["card_id"], "c1");

  // Added after the first claim so that only the second one fails. It matches the POST that opens
  // an execution.
  sb_->addFault({{"method", "POST"},
                 {"path", "/api/agents/agent-r/executions"},
                 {"action", "respond"},
                 {"status", 500}});
  auto failed = runners().reworkClaim(ctx_, card_.card, "developer");
  ASSERT_FALSE(failed);
  // Searching backwards from position 0 can only match at the start, so this checks that the
  // message begins with the name of the failed step.
  EXPECT_EQ(failed.error().message().rfind("log_execution_start: ", 0), 0u)
      << failed.error().message();
}

TEST_F(StageRunnersTest, ReviewAsksForTheVerdictSchemaAndAlwaysDecides) {
  const std::string exec = openExecution();
  // Run 1 answers with structured output in which findings and fix_cards are null, and a null
  // there must not make the verdict unreadable. The later run gives prose only.
  fake_.setScenario(
      {{"scenarios",
        {{{"when", {{"run", 1}}},
          {"steps",
           {{{"assistant", "Reviewed."}},
            {{"result",
              {{"structured_output",
                {{"decision", "approve"},
                 {"summary", "LGTM"},
                 {"findings", nullptr},
                 {"fix_cards", nullptr}}}}}}}}},
         {{"steps", {{{"assistant", "looks fine to me"}}, {{"result", json::object()}}}}}}}});
  auto stages = runners();

  auto verdict = stages.reviewCode(ctx_, card_, exec, repo_.path().string());
  ASSERT_TRUE(verdict) << verdict.error().message();
  // The decision comes from the structured output; the spoken text "Reviewed." plays no part in
  // it.
  EXPECT_EQ(verdict->Decision, "approve");
  EXPECT_EQ(verdict->Summary, "LGTM");
  EXPECT_EQ(door_.lastOpts->OutputSchema, kReviewOutputSchema);
  EXPECT_EQ(door_.lastOpts->WorkingDir, repo_.path().string());
  EXPECT_EQ(execution(exec)["input_prompt"], promptOfRun(1));
  EXPECT_EQ(promptOfRun(1).find("=== PROJECT DIRECTIVES"), std::string::npos)
      << "the review gets no directives";

  auto undecided = stages.reviewCode(ctx_, card_, exec, repo_.path().string());
  ASSERT_TRUE(undecided);
  // An answer without a verdict must never count as approval. It becomes a request for changes,
  // and the prose is kept as findings so that a reader can see what the agent said.
  EXPECT_EQ(undecided->Decision, "request_changes");
  EXPECT_EQ(undecided->Findings, "looks fine to me");
  EXPECT_EQ(door_.phases, (std::vector<std::string>{"review", "review"}));

  // Closes the execution with the verdict of the first run. The runner adds the agent id from its
  // own configuration, so only the execution id is passed.
  stages.completeReviewExecution(ctx_, exec, *verdict);
  EXPECT_EQ(execution(exec)["status"], "completed");
  EXPECT_EQ(execution(exec)["output_summary"], "Review: approve");
}

TEST_F(StageRunnersTest, DocumentationNeedsAnEnvelope) {
  // The first answer wraps its envelope in a Markdown code fence, which must not hide it from the
  // parser. The second is plain prose longer than the quoting limit.
  fake_.setScenario(
      {{"scenarios",
        {{{"when", {{"run", 1}}},
          {"steps",
           {{{"assistant", "```json\n{\"status\":\"skipped\",\"summary\":\"no docs\"}\n```"}},
            {{"result", json::object()}}}}},
         {{"steps", {{{"assistant", std::string(300, 'd')}}, {{"result", json::object()}}}}}}}});
  auto stages = runners();
  auto doc = stages.generateDocs(ctx_, card_, "", repo_.path().string());
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->Status, "skipped");
  EXPECT_EQ(doc->Summary, "no docs");
  EXPECT_EQ(door_.phases, std::vector<std::string>{"document"});

  auto prose = stages.generateDocs(ctx_, card_, "", repo_.path().string());
  // Unlike the implementation stages, documentation does not take prose as done. The error quotes
  // the first 200 of the 300 letters and adds no ellipsis.
  ASSERT_FALSE(prose);
  EXPECT_EQ(prose.error().message(),
            "parsing generate docs response: no valid JSON envelope (output: " +
                std::string(200, 'd') + ")");
}

// Custom stages read their answer by the post-process kind of their llm section; a deciding
// stage without a schema of its own gets the verdict's.
TEST_F(StageRunnersTest, CustomStagesReadTheAnswerByTheirKind) {
  struct Case {
    const char* name;
    keldra::LLMDef llm;
    std::string answer;
    std::string decision;
    bool implResult;
    bool reviewResult;
    std::string summary;
    bool verdictSchema;
  };
  // Shared by the first three rows, so any difference between their results comes from the kind
  // alone and not from the answer.
  const std::string envelope =
      R"({"status":"done","decision":"planned","summary":"three cards","findings":"f"})";
  // The decision is read in all four rows, while the kind selects what else is filled: writes_code
  // gives an implement result, produces_note and produces_decision give a review result, and no
  // kind gives neither. Only produces_decision brings in the verdict schema, so a note stage
  // shares the result type but not the schema.
  const Case cases[] = {
      {"research writes a note",
       {.stage = "research", .post_process_kind = "produces_note"},
       envelope,
       "planned",
       false,
       true,
       "three cards",
       false},
      {"plan only decides", {.stage = "plan"}, envelope, "planned", false, false, "", false},
      {"code writer",
       {.stage = "fixup", .post_process_kind = "writes_code"},
       envelope,
       "planned",
       true,
       false,
       "three cards",
       false},
      {"decision stage",
       {.stage = "triage", .post_process_kind = "produces_decision"},
       R"({"decision":"approve","summary":"ok","findings":""})",
       "approve",
       false,
       true,
       "ok",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.setScenario(answerWith(c.answer));
    // A new execution for each row, so the prompt check below cannot pass on text left by an
    // earlier row.
    const std::string exec = openExecution();
    // The door lives as long as the test, so phases from earlier rows have to be dropped before
    // the exact comparison.
    door_.phases.clear();
    // Returns a template for fixup and triage only. An empty string means that the platform has
    // none, so research and plan fall back to their built-in prompts.
    auto out = runners([](std::string_view stage) {
                 return stage == "fixup" || stage == "triage"
                            ? std::string("Work on {{.CardID}} as {{.Workspace}}.")
                            : std::string();
               }).customStage(ctx_, card_, exec, repo_.path().string(), c.llm);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->decision, c.decision);
    EXPECT_EQ(out->implResult.has_value(), c.implResult);
    ASSERT_EQ(out->reviewResult.has_value(), c.reviewResult);
    if (c.implResult) EXPECT_EQ(out->implResult->Summary, c.summary);
    if (c.reviewResult) EXPECT_EQ(out->reviewResult->Summary, c.summary);
    EXPECT_EQ(door_.phases, std::vector<std::string>{c.llm.stage});
    EXPECT_EQ(door_.lastOpts->WorkingDir, repo_.path().string());
    // Comparing the equality with the flag checks both directions: the schema has to be set for
    // the decision stage and must not be set for the others.
    EXPECT_EQ(door_.lastOpts->OutputSchema == kReviewOutputSchema, c.verdictSchema);
    // The offset of the row in the table starts at 0 and runs are counted from 1, so the third
    // row, at offset 2, belongs to run 3.
    EXPECT_EQ(execution(exec)["input_prompt"], promptOfRun(static_cast<int>(&c - cases) + 1));
  }
  // Run 3 is the fixup row, so this is the platform template with both fields filled in and
  // nothing added.
  EXPECT_EQ(promptOfRun(3), "Work on c1 as demo.");
}

// A custom stage with neither a platform template nor a built-in prompt is skipped before
// any agent runs.
TEST_F(StageRunnersTest, CustomStageWithoutAnyPromptRunsNoAgent) {
  fake_.setScenario(answerWith("{}"));
  auto out = runners().customStage(ctx_, card_, "", repo_.path().string(), {.stage = "triage"});
  ASSERT_TRUE(out) << out.error().message();
  // Reported as a decision and not as an error, so a caller can tell a skipped stage from a failed
  // one.
  EXPECT_EQ(out->decision, "no_prompt");
  // Both checks are needed: the first shows that no options were requested, the second that no
  // agent process was started by another route.
  EXPECT_TRUE(door_.phases.empty());
  EXPECT_TRUE(fake_.records("invocation").empty());
}

// A run cut short by its deadline still leaves its prompt on the execution.
TEST_F(StageRunnersTest, RunCutShortStillRecordsItsPrompt) {
  // The agent sleeps for 30 seconds and the deadline is 300 milliseconds, so the run is certain to
  // be cut before it can answer.
  fake_.setScenario({{"steps", {{{"sleep_ms", 30000}}}}});
  const std::string exec = openExecution();
  auto [cut, cancel] = base::with_timeout(ctx_, std::chrono::milliseconds(300));
  // Runs under the short deadline, so the prompt must not be written after the run with this same
  // context: by then it has expired and the request would fail.
  auto impl = runners().implement(cut, card_, exec, repo_.path().string());
  ASSERT_FALSE(impl);
  // Needed beside the comparison below: if nothing had been recorded and the agent had logged no
  // prompt, both sides would be empty and still equal.
  EXPECT_FALSE(execution(exec)["input_prompt"].get<std::string>().empty());
  EXPECT_EQ(execution(exec)["input_prompt"], promptOfRun(1));
}

// A failed run of any stage but implement comes back unchanged, without an answer read
// from whatever text the agent left.
TEST_F(StageRunnersTest, RunErrorsAreReturned) {
  fake_.setScenario(failingRun(0.5));
  auto stages = runners();
  const std::string dir = repo_.path().string();
  struct Case {
    const char* name;
    std::function<base::Status()> run;
  };
  // The stages return different result types. Reducing each to its status lets them share one
  // table while keeping the original error object, which the type check in the loop relies on.
  auto status = [](const auto& r) -> base::Status {
    if (r) return {};
    return base::fail(r.error());
  };
  // The two implementation stages missing here, implement and implementAfterApproval, have their
  // failures covered by the budget table above.
  const Case cases[] = {
      {"mediate", [&] { return status(stages.mediateRework(ctx_, card_, 1)); }},
      {"rework", [&] { return status(stages.reworkImplement(ctx_, card_, "", dir, "p")); }},
      {"review", [&] { return status(stages.reviewCode(ctx_, card_, "", dir)); }},
      {"document", [&] { return status(stages.generateDocs(ctx_, card_, "", dir)); }},
      {"custom",
       [&] { return status(stages.customStage(ctx_, card_, "", dir, {.stage = "research"})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.run();
    ASSERT_FALSE(st);
    // Mediation, rework and review accept prose after a successful run, so reading an answer here
    // would turn the failure into a result. The agent's error must win.
    EXPECT_NE(st.error().message().find("usage limit"), std::string::npos) << st.error().message();
    EXPECT_EQ(base::as<budgetSuspendError>(st.error()), nullptr);
  }
}

}  // namespace
}  // namespace harbinet::workloop
