// The lifecycle step handlers, each through the handler table the tick uses, against
// keldra-sandbox, a bare repository behind the sandbox's Gitea forge and the work loop.
#include <gtest/gtest.h>

#include <stdexcept>

#include "lifecycle/walk_state.h"
#include "testing/log_capture.h"
#include "workloop/kinds/walk_access.h"
#include "workloop/ship_fixture.h"

namespace harbinet::workloop {
namespace {

using lifecycle::Step;
using lifecycle::StepOutcome;
using lifecycle::WalkState;
using nlohmann::json;

// A step made without params carries JSON null rather than an empty object, so the handlers are
// also exercised with no params object at all.
Step MakeStep(std::string name, std::string kind, json params = nullptr) {
  return Step{.name = std::move(name), .kind = std::move(kind), .params = std::move(params)};
}

// The decision is stored twice, in the review and beside it, and both copies hold the same value.
// Summary and raw output are fixed texts that differ from each other, so a test can tell which one
// ended up in a note or a card.
llmStageResult Review(std::string decision, std::string findings,
                      std::vector<FixCardSpec> fixes = {}) {
  reviewResult r{.Decision = decision,
                 .Summary = "the summary",
                 .Findings = findings,
                 .FixCards = std::move(fixes)};
  return llmStageResult{.reviewResult = r, .decision = decision, .rawOutput = "raw agent text"};
}

class Kinds : public ShipFixture {
 protected:
  // forgeKind_ has to be set before ShipFixture::SetUp so that it is in place while that runs. The
  // strategy is installed afterwards because it goes into loop_, and the override and helper tests
  // compare the loop's current strategy with this same pointer.
  void SetUp() override {
    forgeKind_ = "gitea";
    ShipFixture::SetUp();
    strategy_ = StrategyFor("implement");
    loop_->SetCurrentStrategy(strategy_);
  }

  // Passing false leaves the card as newWalkState set it, which the error cases use to reach the
  // "requires a card" messages.
  WalkState NewState(bool withCard = true) {
    WalkState st = newWalkState(*loop_, *strategy_, ctx_);
    if (withCard) st.Card = card_;
    return st;
  }

  // The handler is chosen by step.kind alone. The step's name matters only inside a handler, for
  // instance in the create_note(n) error texts.
  base::Result<StepOutcome> Run(WalkState& st, const Step& step) {
    return LifecycleHandlers().at(step.kind)(ctx_, st, step);
  }

  // get throws on an element that is not a string, so a wrongly typed list fails the test instead
  // of being compared in some converted form.
  std::vector<std::string> StringsOf(const json& list) {
    std::vector<std::string> out;
    for (const json& v : list) out.push_back(v.get<std::string>());
    return out;
  }

  std::shared_ptr<DataDrivenStrategy> strategy_;
};

TEST_F(Kinds, EveryKindHasAHandler) { EXPECT_TRUE(CheckLifecycleHandlers().has_value()); }

// Misconfigured steps and missing walk state fail with their own words, before any
// platform call.
TEST_F(Kinds, ParameterAndStateErrors) {
  struct Case {
    Step step;
    bool withCard;
    std::string want;
  };
  // The error for an unknown reference lists every name that mcp_call can resolve, so adding or
  // renaming a reference means changing this text too.
  const std::string refs =
      "[$agent_id $card_id $last_decision $learning $llm_decision $llm_findings $llm_output "
      "$llm_summary $pr_url $self]";
  // Values of the wrong type or without content fail like absent ones: to_column_type 3, label ""
  // and a kind of three spaces all give the missing-param text. The mcp_call rows also fix the
  // order of checks. "$whatever" is reported although kind is missing too, so references are
  // resolved before required arguments are checked, while without a card update_card complains
  // about the card and not about its missing fields. "$llm_findings" resolves to nothing here
  // because no review is set, which makes the body count as missing.
  const std::vector<Case> cases = {
      {MakeStep("s", "sensor"), true,
       "step misconfigured: sensor step missing required param 'name'"},
      {MakeStep("m", "move_card", {{"to_column_type", 3}}), true,
       "step misconfigured: move_card requires param 'to_column_type'"},
      {MakeStep("a", "apply_label"), true,
       "step misconfigured: apply_label requires param 'label'"},
      {MakeStep("r", "remove_label", {{"label", ""}}), true,
       "step misconfigured: remove_label requires param 'label'"},
      {MakeStep("n", "create_note", {{"from_llm_output", true}, {"kind", "x"}}), true,
       "step misconfigured: create_note(n): from_llm_output param is removed; use body_from: "
       "findings instead"},
      {MakeStep("n", "create_note", {{"kind", "   "}}), true,
       "step misconfigured: create_note(n): missing required param kind"},
      {MakeStep("n", "create_note", {{"kind", "x"}, {"body_from", "vibes"}}), true,
       "step misconfigured: create_note(n): unknown body_from \"vibes\" (allowed: [findings raw "
       "summary decision])"},
      {MakeStep("n", "create_note", {{"kind", "x"}}), true,
       "create_note(n): resolved body is empty (body_from=findings)"},
      {MakeStep("b", "branch", {{"cases", {{"a", "b"}}}}), true,
       "step misconfigured: branch requires param 'expression'"},
      {MakeStep("b", "branch", {{"expression", "x"}, {"cases", "nope"}}), true,
       "step misconfigured: branch requires param 'cases' (object)"},
      {MakeStep("w", "wake_role"), true,
       "step misconfigured: wake_role requires param 'roles' (non-empty list of strings)"},
      {MakeStep("w", "wake_role", {{"roles", json::array()}}), true,
       "step misconfigured: wake_role requires param 'roles' (non-empty list of strings)"},
      {MakeStep("w", "wake_role", {{"roles", {"review", 7}}}), true,
       "step misconfigured: wake_role requires param 'roles' (non-empty list of strings)"},
      {MakeStep("t", "mcp_call"), true, "step misconfigured: mcp_call requires param 'tool'"},
      {MakeStep("t", "mcp_call", {{"tool", "launch_rocket"}}), true,
       "step misconfigured: mcp_call: unknown tool \"launch_rocket\" (supported: "
       "[add_card_participant create_note get_card_verdict remove_card_participant "
       "remove_card_participants_by_role update_card])"},
      {MakeStep("t", "mcp_call", {{"tool", "create_note"}, {"args", {{"body", "$whatever"}}}}),
       true, "mcp_call(create_note): unknown runtime ref \"$whatever\" (available: " + refs + ")"},
      {MakeStep("t", "mcp_call",
                {{"tool", "create_note"}, {"args", {{"kind", "x"}, {"body", "$llm_findings"}}}}),
       true,
       "mcp_call(create_note): create_note: missing required arg body (after $-ref resolution)"},
      {MakeStep("t", "mcp_call", {{"tool", "create_note"}, {"args", {{"body", "b"}}}}), true,
       "mcp_call(create_note): create_note: missing required arg kind"},
      {MakeStep("t", "mcp_call", {{"tool", "add_card_participant"}, {"args", {{"role", "x"}}}}),
       true, "mcp_call(add_card_participant): missing required args user_id, role"},
      {MakeStep("t", "mcp_call", {{"tool", "remove_card_participant"}}), true,
       "mcp_call(remove_card_participant): missing required arg user_id"},
      {MakeStep("t", "mcp_call", {{"tool", "remove_card_participants_by_role"}}), true,
       "mcp_call(remove_card_participants_by_role): missing required arg pipeline_role"},
      {MakeStep("t", "mcp_call", {{"tool", "update_card"}, {"args", {{"fields", "x"}}}}), true,
       "mcp_call(update_card): missing required arg fields (object)"},
      {MakeStep("t", "mcp_call", {{"tool", "get_card_verdict"}}), false,
       "mcp_call(get_card_verdict): step \"mcp_call\" (get_card_verdict) requires a card but no "
       "prior discover step set one"},
      {MakeStep("t", "mcp_call", {{"tool", "update_card"}, {"args", {{"x", "$card_id"}}}}), false,
       "mcp_call(update_card): step \"mcp_call\" (update_card) requires a card but no prior "
       "discover step set one"},
      {MakeStep("c", "claim"), false,
       "step \"c\" (claim) requires a card but no prior discover step set one"},
      {MakeStep("p", "create_pr"), true,
       "create_pr requires a prior git_setup step (RepoDir empty)"},
      {MakeStep("p", "merge_pr"), true, "merge_pr requires a card with a PR URL"},
      {MakeStep("p", "enqueue_for_merge"), true, "enqueue_for_merge requires a card with a PR URL"},
  };
  // Compared as a difference, so requests sent before this point do not count against the cases.
  const size_t before = sandbox_->requests().size();
  for (const Case& c : cases) {
    // All rows share the same assertions, so the trace with kind and params is what identifies the
    // failing row.
    SCOPED_TRACE(c.step.kind + " " + c.step.params.dump());
    // Each row gets a fresh walk state, so nothing a handler stored for one row can change the
    // error of the next.
    WalkState st = NewState(c.withCard);
    auto out = Run(st, c.step);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), c.want);
  }
  EXPECT_EQ(sandbox_->requests().size(), before) << "no case reached the platform";
}

TEST_F(Kinds, ParamStringList) {
  struct Case {
    json params;
    std::vector<std::string> want;
    std::string wantError;
  };
  // An absent parameter is an empty list and no error. A single element of the wrong type rejects
  // the whole list, and a bare string is not taken as a list of one.
  const std::vector<Case> cases = {
      {nullptr, {}, ""},
      {{{"labels", {"a", "b"}}}, {"a", "b"}, ""},
      {{{"labels", {"a", 1}}}, {}, "step misconfigured: param 'labels' must contain only strings"},
      {{{"labels", "a"}}, {}, "step misconfigured: param 'labels' must be a list of strings"},
  };
  for (const Case& c : cases) {
    auto got = paramStringList(MakeStep("s", "create_fix_cards", c.params), "labels");
    // An empty wantError marks a row that must succeed.
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.wantError);
    }
  }
}

TEST_F(Kinds, ClaimAsHelperLeavesTheStageUnchanged) {
  // This is a copy, so the comparison at the end also notices a claim that edits the strategy's
  // config in place. The pointer comparison after it covers the other way to change the stage,
  // which is putting another strategy into the loop.
  const keldra::StageConfig before = strategy_->config();
  WalkState st = NewState();
  auto out = Run(st, MakeStep("claim", "claim",
                              {{"participant_role", "helper"}, {"pipeline_role", "auditor"}}));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // Joining as a helper still opens an execution, and its ID is kept in the walk state.
  EXPECT_FALSE(st.ExecutionID.empty());
  bool helper = false;
  // The card is held in a local because operator[] returns a reference into it. Looping directly
  // over Card("card-1")["participants"] could leave that reference pointing into a destroyed
  // temporary.
  const json claimed = Card("card-1");
  // The card may list other participants as well, so the entry is searched for by agent and role
  // rather than taken by position.
  for (const json& p : claimed["participants"]) {
    if (p.value("agent_id", "") == "agent-1" && p.value("role", "") == "helper") {
      helper = true;
      EXPECT_EQ(p.value("pipeline_role", ""), "auditor");
    }
  }
  EXPECT_TRUE(helper) << Card("card-1").dump(2);
  EXPECT_EQ(strategy_->config(), before);
  EXPECT_EQ(loop_->CurrentStrategy(), strategy_);
}

// An override is the loop's current strategy only while its step runs, however it ends.
TEST_F(Kinds, StageOverrideIsUndoneOnException) {
  try {
    // The scope lives inside the try block, so unwinding destroys it before the catch body runs,
    // and the checks below see the state after the undo. Only the destructor can have restored the
    // strategy, since the throw skips any code that would follow it.
    StageOverride scope(*loop_, *strategy_, [](keldra::StageConfig& c) { c.llm.tools = {"Bash"}; });
    EXPECT_EQ(loop_->CurrentStrategy()->AllowedTools(), std::vector<std::string>{"Bash"});
    throw std::runtime_error("handler broke");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(loop_->CurrentStrategy(), strategy_);
  // The tool list set by the override must not have stayed in the strategy's own config either.
  EXPECT_TRUE(strategy_->config().llm.tools.empty());
}

// The budget gate stands before the claim: an exhausted budget claims nothing and ends the
// walk as no work.
TEST_F(Kinds, ClaimRefusedByTheBudgetGate) {
  // The refusal comes from the budget read being answered with 503, not from a figure in a budget
  // response. The claim still has to end as noWorkError, the error that the walk treats as having
  // nothing to do.
  sandbox_->addFault({{"method", "GET"},
                      {"path", "/api/agents/me/budget-status"},
                      {"action", "respond"},
                      {"status", 503}});
  WalkState st = NewState();
  auto out = Run(st, MakeStep("claim", "claim"));
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(base::is(out.error(), lifecycle::noWorkError)) << out.error().message();
  EXPECT_TRUE(st.ExecutionID.empty());
  // The platform is checked besides the walk state, because an execution that was opened there but
  // not recorded in ExecutionID would otherwise go unnoticed.
  EXPECT_TRUE(sandbox_->state()["executions"].empty());
}

TEST_F(Kinds, McpCreateNoteResolvesTheReviewFindings) {
  WalkState st = NewState();
  st.LLMResult = Review("request_changes", "the button is off by one");
  // Three things happen to the arguments: the reference is replaced by the review's findings, the
  // blanks around " review " are trimmed, and the title left out here becomes "Note: " followed by
  // the card ID.
  auto out = Run(st, MakeStep("t", "mcp_call",
                              {{"tool", "create_note"},
                               {"args", {{"kind", " review "}, {"body", "$llm_findings"}}}}));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  auto notes = NotesOf("card-1");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].value("content", ""), "the button is off by one");
  EXPECT_EQ(notes[0].value("kind", ""), "review");
  EXPECT_EQ(notes[0].value("title", ""), "Note: card-1");
}

TEST_F(Kinds, McpGetCardVerdictStoresTheRecord) {
  WalkState st = NewState();
  // No verdict yet: nothing stored.
  ASSERT_TRUE(Run(st, MakeStep("v", "mcp_call", {{"tool", "get_card_verdict"}})).has_value());
  // Without a verdict the step succeeds and leaves the key absent rather than storing an empty
  // record, so contains tells the two situations apart.
  EXPECT_FALSE(st.Variables.contains("get_card_verdict"));
  ASSERT_TRUE(loop_->Client()
                  .CreateReviewNote(ctx_, "acme", "board-1", "card-1", "approve", "fine")
                  .has_value());
  ASSERT_TRUE(Run(st, MakeStep("v", "mcp_call", {{"tool", "get_card_verdict"}})).has_value());
  // The record is filed under the tool's name, not under the step's name "v".
  ASSERT_TRUE(st.Variables.contains("get_card_verdict"));
  // any_cast needs the exact stored type and throws otherwise, so anyone reading this variable
  // depends on it being held as json.
  const json verdict = std::any_cast<json>(st.Variables.at("get_card_verdict"));
  EXPECT_EQ(verdict.value("decision", ""), "approve");
}

// The card tools of mcp_call as a lifecycle uses them, with `$` references resolved: a
// participant added by pipeline role and removed again, then the card's fields changed.
TEST_F(Kinds, McpParticipantAndCardToolsChangeTheCard) {
  WalkState st = NewState();
  // Reads the card from the sandbox on each call, so the checks see what the platform holds and
  // not what the walk state remembers.
  const auto participantsWith = [&](const std::string& role) {
    std::vector<std::string> users;
    const json card = Card("card-1");
    for (const json& p : card["participants"]) {
      if (p.value("role", "") == role) users.push_back(p.value("user_id", ""));
    }
    return users;
  };

  // role and pipeline_role are separate fields: the participant is added with both, removed by the
  // pipeline role "review" and looked up by the role "reviewer".
  auto added = Run(
      st,
      MakeStep("add", "mcp_call",
               {{"tool", "add_card_participant"},
                {"args",
                 {{"user_id", "user-ada"}, {"role", "reviewer"}, {"pipeline_role", "review"}}}}));
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_EQ(participantsWith("reviewer"), std::vector<std::string>{"user-ada"});

  auto byRole = Run(st, MakeStep("drop", "mcp_call",
                                 {{"tool", "remove_card_participants_by_role"},
                                  {"args", {{"pipeline_role", "review"}}}}));
  ASSERT_TRUE(byRole.has_value()) << byRole.error().message();
  EXPECT_TRUE(participantsWith("reviewer").empty());

  // The same user is added again, this time without a pipeline role, so the removal that follows
  // has to find the entry by user_id.
  ASSERT_TRUE(Run(st, MakeStep("add", "mcp_call",
                               {{"tool", "add_card_participant"},
                                {"args", {{"user_id", "user-ada"}, {"role", "watcher"}}}}))
                  .has_value());
  auto removed =
      Run(st, MakeStep("remove", "mcp_call",
                       {{"tool", "remove_card_participant"}, {"args", {{"user_id", "user-ada"}}}}));
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_TRUE(participantsWith("watcher").empty());

  auto updated =
      Run(st, MakeStep("update", "mcp_call",
                       {{"tool", "update_card"},
                        {"args", {{"fields", {{"title", "Renamed by the lifecycle"}}}}}}));
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  EXPECT_EQ(Card("card-1").value("title", ""), "Renamed by the lifecycle");

  // A platform refusal is the step's error: the user is unknown to the platform.
  auto refused = Run(st, MakeStep("add", "mcp_call",
                                  {{"tool", "add_card_participant"},
                                   {"args", {{"user_id", "user-nobody"}, {"role", "reviewer"}}}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("unknown user"), std::string::npos)
      << refused.error().message();
}

// wake_role clears a role's idle mark, so the scheduler offers it again at once.
TEST_F(Kinds, WakeRoleMakesAnIdleRoleNextAgain) {
  StrategyScheduler* scheduler = loop_->Scheduler();
  ASSERT_NE(scheduler, nullptr);
  scheduler->RecordTick("implement", false);
  // Confirms that the idle mark has moved the scheduler on to "review". Without this, "implement"
  // coming up at the end would not show that wake_role did anything.
  ASSERT_EQ(scheduler->Next()->Name(), "review");
  WalkState st = NewState();
  ASSERT_TRUE(Run(st, MakeStep("w", "wake_role", {{"roles", {"implement"}}})).has_value());
  EXPECT_EQ(scheduler->Next()->Name(), "implement");
}

TEST_F(Kinds, BranchOnTheLastDecision) {
  struct Case {
    std::string decision;
    std::string wantDecision;
    std::string wantNext;
  };
  // The expression takes its value from st.LastDecision. "approve" matches a case and is reported
  // as it is, while "request_changes" matches none, so the outcome's decision becomes "default"
  // and next becomes "rework". Later steps therefore see the name of the case taken, not the value
  // that was looked up.
  const Step step = MakeStep("route", "branch",
                             {{"expression", "${last_decision}"},
                              {"cases", {{"approve", "ship"}, {"default", "rework"}}}});
  for (const Case& c : std::vector<Case>{{"approve", "approve", "ship"},
                                         {"request_changes", "default", "rework"}}) {
    WalkState st = NewState();
    st.LastDecision = c.decision;
    auto out = Run(st, step);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->decision, c.wantDecision);
    EXPECT_EQ(out->next, c.wantNext);
  }
  // A walk variable by name; a literal expression; no case and no default gives nothing.
  WalkState st = NewState();
  // The std::string is spelled out because a bare literal would be stored in the std::any as a
  // const char*, which is a different type to whoever reads it back.
  st.Variables["gate"] = std::string("open");
  auto byVar =
      Run(st, MakeStep("b", "branch", {{"expression", "${gate}"}, {"cases", {{"open", "go"}}}}));
  EXPECT_EQ(byVar->next, "go");
  auto literal =
      Run(st, MakeStep("b", "branch", {{"expression", "open"}, {"cases", {{"open", "lit"}}}}));
  EXPECT_EQ(literal->next, "lit");
  // "missing" is not set, so the "open" case cannot match. A default with an empty target counts
  // as no default: the decision is "" here, not "default".
  auto none = Run(
      st, MakeStep("b", "branch",
                   {{"expression", "${missing}"}, {"cases", {{"open", "go"}, {"default", ""}}}}));
  EXPECT_EQ(none->decision, "");
  EXPECT_EQ(none->next, "");
}

TEST_F(Kinds, CreateFixCards) {
  const Step step = MakeStep("fix", "create_fix_cards");
  {
    WalkState st = NewState();
    st.LLMResult = Review("approve", "");
    ASSERT_TRUE(Run(st, step).has_value());
    // The one card left is card-1 itself.
    EXPECT_EQ(sandbox_->state()["cards"].size(), 1u) << "an approval files nothing";
  }
  WalkState st = NewState();
  // The third spec has a description but no title, so of three specs two cards are made and the
  // source card gains two dependencies.
  st.LLMResult = Review("request_changes", "two problems",
                        {{.title = "Fix header", .description = "header"},
                         {.title = "Fix footer", .description = "footer"},
                         {.title = "", .description = "untitled specs are skipped"}});
  ASSERT_TRUE(Run(st, step).has_value());
  std::vector<std::string> created;
  const json all = sandbox_->state()["cards"];
  for (const json& c : all) {
    if (c["id"] == "card-1") continue;
    created.push_back(c["title"]);
    // The step has no params, so the column, labels, card type and priority checked here are what
    // the handler uses by default.
    EXPECT_EQ(c.value("column_type", ""), "active") << c.dump(2);
    EXPECT_EQ(StringsOf(c["labels"]),
              (std::vector<std::string>{"frontend", "ui-fix", "direct-implement", "planned"}));
    EXPECT_EQ(c.value("card_type", ""), "bug");
    EXPECT_EQ(c.value("priority", ""), "urgent");
  }
  EXPECT_EQ(created, (std::vector<std::string>{"Fix header", "Fix footer"}));
  // Linking is on by default and runs from source to fix: card-1 depends on the new cards, so it
  // is the source card that changes.
  EXPECT_EQ(Card("card-1")["depends_on"].size(), 2u) << Card("card-1").dump(2);
}

TEST_F(Kinds, CreateFixCardsSynthesizesOneWhenTheReviewFiledNone) {
  WalkState st = NewState();
  // The review asks for changes but has neither fix cards nor findings, so the single card has to
  // be built from what remains: its title is "UI fix: " plus the source card's title, and its
  // description is the review's summary.
  st.LLMResult = Review("request_changes", "");
  ASSERT_TRUE(
      Run(st,
          MakeStep("fix", "create_fix_cards",
                   {{"to_column_type", "backlog"}, {"link_to_source", false}, {"labels", {"qa"}}}))
          .has_value());
  json made;
  const json all = sandbox_->state()["cards"];
  for (const json& c : all) {
    if (c["id"] != "card-1") made = c;
  }
  // made stays null if no card was filed, and value() throws on null, so this has to be checked
  // before the fields are read.
  ASSERT_FALSE(made.is_null());
  EXPECT_EQ(made.value("title", ""), "UI fix: Add search");
  EXPECT_EQ(made.value("description", ""), "the summary");
  EXPECT_EQ(made.value("column_type", ""), "backlog");
  // The labels param replaces the default labels instead of adding to them.
  EXPECT_EQ(StringsOf(made["labels"]), std::vector<std::string>{"qa"});
  EXPECT_TRUE(Card("card-1").value("depends_on", json::array()).empty());

  // A column type the board lacks: logged, nothing created, no error.
  WalkState again = NewState();
  again.LLMResult = Review("request_changes", "x");
  // Counted only now, so the card made in the first half of the test is already included.
  const size_t cards = sandbox_->state()["cards"].size();
  ASSERT_TRUE(
      Run(again, MakeStep("fix", "create_fix_cards", {{"to_column_type", "icebox"}})).has_value());
  EXPECT_EQ(sandbox_->state()["cards"].size(), cards);
}

TEST_F(Kinds, MoveCardRespectsTheFailureBook) {
  // Three recorded failures are enough to block the card, and the moves below run against that
  // state.
  for (int i = 0; i < 3; ++i) loop_->RecordCardFailure("card-1");
  ASSERT_TRUE(loop_->IsCardBlocked("card-1"));
  WalkState st = NewState();
  ASSERT_TRUE(Run(st, MakeStep("m", "move_card", {{"to_column_type", "active"}})).has_value());
  // The move to backlog is skipped for a blocked card, yet the step reports success. A successful
  // move_card therefore does not prove that the card moved, which is why the column is read back.
  // A move to "blocked" still goes through in the same state.
  ASSERT_TRUE(Run(st, MakeStep("m", "move_card", {{"to_column_type", "backlog"}})).has_value());
  EXPECT_EQ(Card("card-1").value("column_type", ""), "active") << "the skipped move left it";
  ASSERT_TRUE(Run(st, MakeStep("m", "move_card", {{"to_column_type", "blocked"}})).has_value());
  EXPECT_EQ(Card("card-1").value("column_type", ""), "blocked");
}

TEST_F(Kinds, LabelsAndNotes) {
  WalkState st = NewState();
  ASSERT_TRUE(Run(st, MakeStep("a", "apply_label", {{"label", "audited"}})).has_value());
  // The whole list is compared, so this also shows that the card carried no labels before.
  EXPECT_EQ(StringsOf(Card("card-1")["labels"]), std::vector<std::string>{"audited"});
  ASSERT_TRUE(Run(st, MakeStep("r", "remove_label", {{"label", "audited"}})).has_value());
  EXPECT_TRUE(Card("card-1").value("labels", json::array()).empty());

  st.LLMResult = Review("request_changes", "findings text");
  st.LLMRawOutput = "raw agent text";
  struct Case {
    std::string from;
    std::string want;
  };
  // Each source holds a different text, so a body taken from the wrong one cannot pass. The title
  // repeats the source's name to show that an explicit title is kept.
  for (const Case& c : std::vector<Case>{{"findings", "findings text"},
                                         {"raw", "raw agent text"},
                                         {"summary", "the summary"},
                                         {"decision", "request_changes"}}) {
    ASSERT_TRUE(Run(st, MakeStep("n", "create_note",
                                 {{"kind", "system"},
                                  {"body_from", c.from},
                                  {"title", c.from},
                                  {"failure_class", "review"}}))
                    .has_value());
    // Notes pile up on the card over the loop, so only the newest one belongs to this round.
    EXPECT_EQ(NotesOf("card-1").back().value("content", ""), c.want);
    EXPECT_EQ(NotesOf("card-1").back().value("title", ""), c.from);
  }

  // Without an agent result, findings come from the last sensor step.
  WalkState sensed = NewState();
  sensorResults lint;
  lint.allPassed = false;
  lint.findings = "[high] lint a.go:3: bad";
  sensed.SensorResult = lint;
  ASSERT_TRUE(Run(sensed, MakeStep("n", "create_note", {{"kind", "sensor_fail"}})).has_value());
  EXPECT_EQ(NotesOf("card-1").back().value("content", ""), "[high] lint a.go:3: bad");
}

TEST_F(Kinds, MergePRWithoutTheQueueNeedsTheCheckout) {
  WalkState st = NewState();
  // cardFromWalk points into the walk state, so the assignment changes the card that the handler
  // sees. With a PR URL present the step gets past its first check and stops at the missing
  // checkout, which shows the order of the two.
  cardFromWalk(st)->PRURL = PullURL(7);
  auto out = Run(st, MakeStep("m", "merge_pr"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "merge_pr requires a prior git_setup step (RepoDir empty)");
}

class KindsWithMergeQueue : public Kinds {
 protected:
  void SetUp() override {
    // The edit must be registered before Kinds::SetUp, since the seed has to be changed before the
    // fixture uses it. It switches the queue on and gives the board a single repository, whose ID
    // the test below puts on its card.
    editSeed_ = [](json& seed) {
      seed["workspaces"][0]["workspace_config"]["pipeline_config"]["merge_via_queue"] = true;
      seed["workspaces"][0]["boards"][0]["repos"] = {
          {{"id", "repo-1"}, {"url", "https://forge.invalid/acme/widgets.git"}}};
    };
    Kinds::SetUp();
  }
};

// With the queue on, merge_pr hands the pull request to the platform and never reaches the
// merge gate (which would refuse for want of a checkout).
TEST_F(KindsWithMergeQueue, MergePRGoesThroughTheQueue) {
  WalkState st = NewState();
  DiscoverResult& card = *cardFromWalk(st);
  card.PRURL = PullURL(7);
  card.PRBranch = "runner/card-1";
  // Must be the ID of the repository seeded in SetUp, so that the queued pull request refers to
  // one the platform knows.
  card.GitRepoID = "repo-1";
  auto out = Run(st, MakeStep("m", "merge_pr"));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const json queue = sandbox_->state()["merge_queue"];
  // Asserted rather than expected, because the lines below index the first entry.
  ASSERT_EQ(queue.size(), 1u) << queue.dump(2);
  EXPECT_EQ(queue[0].value("pr_url", ""), PullURL(7));
  EXPECT_EQ(queue[0].value("card_id", ""), "card-1");
}

// review_on_github is on by default: the review needs the checkout.
TEST_F(Kinds, PostPRReviewNeedsTheCheckout) {
  WalkState st = NewState();
  // With the card, PR URL and review result all in place, the checkout is the only thing the step
  // can still miss.
  cardFromWalk(st)->PRURL = PullURL(1);
  st.LLMResult = Review("approve", "lgtm");
  auto out = Run(st, MakeStep("p", "post_pr_review"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(),
            "post_pr_review requires a prior git_setup step (RepoDir empty)");
}

class KindsWithoutForgeReviews : public Kinds {
 protected:
  void SetUp() override {
    // Like the seed edit, the config edit must be registered before the base SetUp runs.
    editConfig_ = [](config::Config& c) { c.Git.ReviewOnGitHub = false; };
    Kinds::SetUp();
  }
};

TEST_F(KindsWithoutForgeReviews, PostPRReviewDoesNothing) {
  WalkState st = NewState();
  cardFromWalk(st)->PRURL = PullURL(1);
  st.LLMResult = Review("approve", "lgtm");
  const size_t before = sandbox_->requests().size();
  // The mode param asks for a review on the forge, but the config switch wins. RepoDir is empty
  // here too, and the step still succeeds, so the switch is looked at before the checkout is
  // required.
  ASSERT_TRUE(Run(st, MakeStep("p", "post_pr_review", {{"mode", "github"}})).has_value());
  // The platform and the forge are checked separately: no request may reach the sandbox, and no
  // comment may appear on the pull request.
  EXPECT_EQ(sandbox_->requests().size(), before);
  EXPECT_TRUE(Comments().empty());
}

}  // namespace
}  // namespace harbinet::workloop
