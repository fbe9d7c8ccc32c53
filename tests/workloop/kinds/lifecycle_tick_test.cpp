// The lifecycle tick end to end: a stage declared as steps runs a card from the backlog
// through discovery, claim, git set-up, the fake agent's implementation, a pull request on
// the sandbox's Gitea forge, the fake agent's review and a branch on its decision.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/process.h"
#include "git/env.h"
#include "llm/claude_cli.h"
#include "testing/fake_agent.h"
#include "workloop/ship_fixture.h"

namespace harbinet::workloop {
namespace {

using nlohmann::json;

// implement → pull request → review → approve: ship to done; request_changes: a note with
// the findings, fix cards, and the card back to the backlog.
const json kLifecycle = json::parse(R"([
  {"name": "discover", "kind": "discover", "next": "claim"},
  {"name": "claim", "kind": "claim", "params": {"pipeline_role": "implementer"}, "next": "setup"},
  {"name": "setup", "kind": "git_setup", "next": "implement"},
  {"name": "implement", "kind": "llm", "params": {"stage": "implement"}, "next": "pr"},
  {"name": "pr", "kind": "create_pr", "next": "review"},
  {"name": "review", "kind": "llm",
   "params": {"stage": "review", "post_process_kind": "produces_decision"}, "next": "route"},
  {"name": "route", "kind": "branch",
   "params": {"expression": "${last_decision}",
              "cases": {"approve": "ship", "request_changes": "note"}}},
  {"name": "ship", "kind": "ship", "params": {"to_column_type": "done"}},
  {"name": "note", "kind": "create_note",
   "params": {"kind": "system", "title": "Review findings"}, "next": "fix"},
  {"name": "fix", "kind": "create_fix_cards", "next": "back"},
  {"name": "back", "kind": "move_card", "params": {"to_column_type": "backlog"}}
])");

// Builds one agent run as a list of steps: the init step, then whatever is in `before`, then the
// result. Work such as a file write therefore comes before the agent reports its answer. With the
// default empty `before`, the run is just init and result.
json agentAnswer(const std::string& text, json before = json::array()) {
  json steps = json::array({{{"system_init", json::object()}}});
  for (const json& s : before) steps.push_back(s);
  steps.push_back({{"result", {{"text", text}, {"usage", {{"input_tokens", 1000}}}}}});
  return {{"steps", steps}};
}

// Run 1 implements (writes a file), run 2 reviews with the given answer.
json implementThenReview(const std::string& review) {
  // The answer text is itself JSON, because the lifecycle step reads a status or a decision out of
  // what the agent says.
  json implement = agentAnswer(R"({"status": "done", "summary": "added greeting.txt"})",
                               {{{"write_file", {{"path", "greeting.txt"}, {"content", "hi\n"}}}}});
  // The scenarios are told apart by run number alone, so the implement step must start the agent
  // first and the review step second.
  implement["when"] = {{"run", 1}};
  json reviewed = agentAnswer(review);
  reviewed["when"] = {{"run", 2}};
  return {{"scenarios", {implement, reviewed}}};
}

// Derived fixtures vary the test through `lifecycle_` and `cards_`. Both are read when the seed
// hook runs, so a subclass has to change them before it calls this SetUp.
class LifecycleTick : public ShipFixture {
 protected:
  // The forge, the provider and the seed hook are assigned before the base set-up is called. The
  // hook captures `this`, so it reads `bare_`, `lifecycle_` and `cards_` as they are when it is
  // called, not when it is assigned.
  void SetUp() override {
    forgeKind_ = "gitea";
    auto claude = std::make_shared<llm::ClaudeCLI>();
    claude->ClaudeBin = "claude";
    provider_ = claude;
    editSeed_ = [this](json& seed) {
      json& ws = seed["workspaces"][0];
      // The stage carries ordinary stage settings next to its lifecycle. When the two differ the
      // step decides: on_success names "review", yet an approved card ends in "done", the column
      // given to the ship step.
      json stage = {
          {"role", "implement"},
          {"discover", {{"strategy", "unassigned_or_rework"}, {"column_type", "backlog"}}},
          {"claim", {{"participant_role", "hero"}, {"execution_action", "implement_card"}}},
          {"git", {{"action", "create_branch"}}},
          {"llm", {{"enabled", true}, {"stage", "implement"}}},
          {"on_success", {{"move_to_column_type", "review"}}},
          {"on_failure", {{"move_to_column_type", "backlog"}}},
          {"lifecycle", lifecycle_}};
      // This replaces the whole stages array, so the seeded pipeline has exactly one stage.
      ws["workspace_config"]["pipeline_config"]["stages"] = json::array({stage});
      json& board = ws["boards"][0];
      // The slug ties things together: the card names "widgets" in git_repo_slug, and the checkout
      // is later found under the base directory as "widgets".
      board["repos"] = {{{"id", "repo-1"},
                         {"slug", "widgets"},
                         {"name", "widgets"},
                         {"provider", "gitea"},
                         {"url", bare_},
                         {"default_branch", "main"}}};
      board["cards"] = cards_;
      // The agent's team role has to match the stage's role.
      seed["agents"][0]["team_roles"] = {"implement"};
    };
    ShipFixture::SetUp();
  }

  // Runs one tick straight on the current strategy, without the loop's own polling. The strategy
  // must not be null here, since the pointer is used unchecked.
  base::Status Tick() { return loop_->CurrentStrategy()->Tick(ctx_, *loop_); }

  // An execution without a card_id reads as an empty string, so it cannot match a real card. The
  // list is copied into a local first, which keeps it alive while the loop walks it.
  std::vector<json> ExecutionsOf(const std::string& card) {
    std::vector<json> out;
    const json all = sandbox_->state()["executions"];
    for (const json& e : all) {
      if (e.value("card_id", "") == card) out.push_back(e);
    }
    return out;
  }

  json lifecycle_ = kLifecycle;
  json cards_ = json::array({{{"id", "card-1"},
                              {"column_type", "backlog"},
                              {"title", "Add greeting"},
                              {"git_repo_slug", "widgets"},
                              {"description", "Greet the user."}}});
  testing::FakeAgent fake_;
  // As a member, this is constructed before SetUp runs and destroyed after TearDown, ahead of
  // `fake_`, because members go in reverse order.
  testing::ScopedEnv sandboxEnv_{"IS_SANDBOX", "1"};
};

// Follows the approve case of the branch step: the walk goes from route to ship and never enters
// the note, fix and back steps.
TEST_F(LifecycleTick, ApprovedCardIsImplementedReviewedAndShipped) {
  fake_.setScenario(
      implementThenReview(R"({"decision": "approve", "summary": "good", "findings": ""})"));
  auto st = Tick();
  ASSERT_TRUE(st.has_value()) << st.error().message();

  const json card = Card("card-1");
  EXPECT_EQ(card.value("column_type", ""), "done") << card.dump(2);
  const auto pulls = Pulls();
  ASSERT_EQ(pulls.size(), 1u);
  const std::string branch = pulls[0]["head"];
  EXPECT_FALSE(RemoteRev(branch).empty()) << "the implementation was pushed";
  EXPECT_NE(card.value("description", "").find("PR: " + PullURL(1)), std::string::npos);
  const auto execs = ExecutionsOf("card-1");
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(execs[0].value("status", ""), "completed");
  // Work was found, so the backoff stays at 0; the idle test below expects 1 in the same place.
  EXPECT_EQ(loop_->IdleBackoff(), 0u);
  EXPECT_TRUE(loop_->LastTickHadWork());
  // One invocation for the implement step and one for the review step. A repeated run of either
  // would raise the count.
  EXPECT_EQ(fake_.records("invocation").size(), 2u);
}

// Follows the request_changes case: route leads to note, fix and back, so the card returns to the
// backlog without reaching the ship step.
TEST_F(LifecycleTick, RequestedChangesLeaveANoteAndFixCards) {
  fake_.setScenario(implementThenReview(
      R"({"decision": "request_changes", "summary": "not yet", "findings": "greeting is rude",
          "fix_cards": [{"title": "Polite greeting", "description": "say hello"}]})"));
  auto st = Tick();
  ASSERT_TRUE(st.has_value()) << st.error().message();

  EXPECT_EQ(Card("card-1").value("column_type", ""), "backlog");
  bool noted = false;
  for (const json& n : NotesOf("card-1")) {
    if (n.value("title", "") == "Review findings") {
      noted = true;
      // The note step names no source for its body, and the review's findings end up there, not
      // its summary "not yet".
      EXPECT_EQ(n.value("content", ""), "greeting is rude");
    }
  }
  EXPECT_TRUE(noted);
  json fix;
  const json all = sandbox_->state()["cards"];
  // The review asks for one fix card, so the card that is not card-1 must be it. `fix` stays null
  // when there is none, and calling value() on a null json would throw, hence the assertion first.
  for (const json& c : all) {
    if (c["id"] != "card-1") fix = c;
  }
  ASSERT_FALSE(fix.is_null());
  EXPECT_EQ(fix.value("title", ""), "Polite greeting");
  EXPECT_EQ(fix.value("column_type", ""), "active");
  // The whole array is compared, so card-1 must depend on the new card and on nothing else.
  EXPECT_EQ(Card("card-1")["depends_on"], json::array({fix["id"]}));
  // The walk ended without a ship: the tick closes the execution itself.
  const auto execs = ExecutionsOf("card-1");
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(execs[0].value("status", ""), "completed");
  EXPECT_EQ(execs[0].value("output_summary", ""), "implement completed") << execs[0].dump(2);
}

class LifecycleTickNoWork : public LifecycleTick {
 protected:
  // The cards are emptied before the parent SetUp, because the seed is built from them.
  void SetUp() override {
    cards_ = json::array();
    LifecycleTick::SetUp();
  }
};

TEST_F(LifecycleTickNoWork, NothingFoundLeavesTheTickIdle) {
  // Set-up makes requests of its own; starting at this count leaves just those of the tick.
  const size_t before = sandbox_->requests().size();
  auto st = Tick();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(loop_->IdleBackoff(), 1u);
  const json all = sandbox_->requests();
  // Discovery asks for an assignment and reads the boards; nothing is claimed, opened or
  // changed after it found nothing.
  for (size_t i = before; i < all.size(); ++i) {
    const std::string path = all[i].value("path", "");
    // Asking for an assignment is part of discovery whatever its HTTP method, so it is exempt from
    // the GET check.
    if (path.find("/next-assignment") != std::string::npos) continue;
    EXPECT_EQ(all[i].value("method", ""), "GET") << "only discovery reads: " << all[i].dump();
  }
  EXPECT_TRUE(sandbox_->state()["executions"].empty());
  EXPECT_TRUE(fake_.records("invocation").empty());
}

// No agent step comes before the note, so there is no raw answer to take the body from. The walk
// therefore fails at its last step, after git set-up has already made a branch.
class LifecycleTickFailing : public LifecycleTick {
 protected:
  void SetUp() override {
    lifecycle_ = json::parse(R"([
      {"name": "discover", "kind": "discover", "next": "claim"},
      {"name": "claim", "kind": "claim", "next": "setup"},
      {"name": "setup", "kind": "git_setup", "next": "note"},
      {"name": "note", "kind": "create_note", "params": {"kind": "system", "body_from": "raw"}}
    ])");
    LifecycleTick::SetUp();
  }
};

TEST_F(LifecycleTickFailing, AFailureAfterGitSetupCleansTheCheckout) {
  auto st = Tick();
  ASSERT_FALSE(st.has_value());
  // The message is layered from the outside in: the stage, then the step with its kind, then the
  // step's own error.
  EXPECT_EQ(st.error().message(),
            "lifecycle (implement): lifecycle: step \"note\" (create_note): create_note(note): "
            "resolved body is empty (body_from=raw)");
  const std::string checkout = cfg_.Git.BaseDir + "/widgets";
  ASSERT_TRUE(std::filesystem::exists(checkout));
  EXPECT_EQ(Git(checkout, {"rev-parse", "--abbrev-ref", "HEAD"}), "main");
  // Checking HEAD alone would miss a branch that was left behind but not checked out, so the full
  // branch list is compared too.
  EXPECT_EQ(Git(checkout, {"branch", "--list"}), "* main") << "the card's branch is gone";
  // The failure was routed: execution failed, card back in the backlog.
  const auto execs = ExecutionsOf("card-1");
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(execs[0].value("status", ""), "failed");
  EXPECT_EQ(Card("card-1").value("column_type", ""), "backlog");
  EXPECT_EQ(loop_->CardFailureCount("card-1"), 1);
}

}  // namespace
}  // namespace harbinet::workloop
