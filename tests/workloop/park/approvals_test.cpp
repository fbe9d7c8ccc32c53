// A card parked for a human's approval, and what the decision does to it: approved, it comes
// back in its implement session and ships; rejected, it is blocked with the reason; still
// open, its execution gets a warning every approval_max_wait. A runner started again finds
// its parked cards from their labels and notes. keldra-sandbox as the platform (decisions made
// through its control surface), the sandbox's Gitea forge, the fake agent as `claude`.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/clock.h"
#include "llm/claude_cli.h"
#include "testing/fake_agent.h"
#include "workloop/park/approvals.h"
#include "workloop/ship_fixture.h"

namespace harbinet::workloop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json answer(const std::string& text, json before = json::array()) {
  json steps = json::array({{{"system_init", json::object()}}});
  for (const json& s : before) steps.push_back(s);
  steps.push_back({{"result", {{"text", text}, {"usage", {{"input_tokens", 100}}}}}});
  return steps;
}

// The implement run asks for appr-1; the run after the approval writes the work.
json asksThenWorks() {
  return {{"scenarios",
           {{{"when", {{"run", 1}}},
             {"session_id", "sess-implement"},
             {"steps", answer(R"({"status": "needs_approval", "approval_id": "appr-1",
                                  "summary": "drop the legacy table"})")}},
            {{"steps",
              answer(R"({"status": "done", "summary": "dropped it"})",
                     {{{"write_file",
                        {{"path", "migration.sql"}, {"content", "drop table legacy;\n"}}}}})}}}}};
}

class Approvals : public ShipFixture {
 protected:
  void SetUp() override {
    forgeKind_ = "gitea";
    auto claude = std::make_shared<llm::ClaudeCLI>();
    claude->ClaudeBin = "claude";
    provider_ = claude;
    clock_ = &clock;
    editSeed_ = [this](json& seed) {
      seed["approvals"] = {{{"id", "appr-1"}, {"card_id", "card-1"}, {"status", "pending"}}};
      // The board's repository, as a restarted runner finds the parked card's checkout by.
      seed["workspaces"][0]["boards"][0]["repos"] = {{{"id", "repo-1"},
                                                      {"slug", "widgets"},
                                                      {"name", "widgets"},
                                                      {"url", bare_},
                                                      {"default_branch", "main"}}};
      auto& stage = seed["workspaces"][0]["workspace_config"]["pipeline_config"]["stages"][0];
      stage["llm"]["approval_enabled"] = true;
    };
    editConfig_ = [](config::Config& cfg) {
      cfg.WorkLoop.ApprovalMaxWait = 1h;
      cfg.LLM.SessionPersistence = true;
    };
    ShipFixture::SetUp();
    card_.DefaultBranch = "main";
    fake_.setScenario(asksThenWorks());
  }

  // The implement stage's tick, as the loop's strategy runs it: the card ends parked.
  void Park() {
    strategy_ = StrategyFor("implement");
    base::ContextWithCancel card = loop_->CardDeadline(ctx_);
    ASSERT_TRUE(strategy_->tickCard(ctx_, card.ctx, *loop_, card_).has_value());
    ASSERT_EQ(loop_->parkedApprovalSnapshot().size(), 1u);
    const json parked = Card("card-1");
    ASSERT_TRUE(hasLabel(parked, "awaiting-approval")) << parked.dump(2);
  }

  static bool hasLabel(const json& card, const std::string& label) {
    for (const json& l : card.value("labels", json::array())) {
      if (l == label) return true;
    }
    return false;
  }

  std::vector<json> WarningsOf(const std::string& executionID) {
    return Execution(executionID).value("warnings", json::array());
  }

  base::FakeClock clock;
  std::shared_ptr<DataDrivenStrategy> strategy_;
  testing::FakeAgent fake_;
  testing::ScopedEnv sandboxEnv_{"IS_SANDBOX", "1"};
};

TEST_F(Approvals, ApprovedCardResumesInItsSessionAndShips) {
  Park();
  loop_->resumeDecidedApprovals(ctx_);  // still pending: nothing happens
  EXPECT_EQ(fake_.records("invocation").size(), 1u);

  sandbox_->decideApproval("appr-1", "approve");
  loop_->resumeDecidedApprovals(ctx_);
  EXPECT_TRUE(loop_->parkedApprovalSnapshot().empty());
  const json card = Card("card-1");
  EXPECT_EQ(card["column_type"], "review") << card.dump(2);
  EXPECT_FALSE(hasLabel(card, "awaiting-approval"));
  ASSERT_EQ(Pulls().size(), 1u);
  // The run after the approval continued the implement session.
  const json second = fake_.invocation(2);
  const auto argv = second["argv"].get<std::vector<std::string>>();
  EXPECT_NE(std::ranges::find(argv, "sess-implement"), argv.end()) << second.dump();
  EXPECT_NE(second.value("prompt", "").find("drop the legacy table"), std::string::npos);
}

TEST_F(Approvals, RejectedCardIsBlockedWithTheReason) {
  Park();
  sandbox_->decideApproval("appr-1", "reject", "too risky on a Friday");
  loop_->resumeDecidedApprovals(ctx_);
  EXPECT_TRUE(loop_->parkedApprovalSnapshot().empty());
  const json card = Card("card-1");
  EXPECT_EQ(card["column_type"], "blocked");
  EXPECT_TRUE(hasLabel(card, "blocked"));
  EXPECT_FALSE(hasLabel(card, "awaiting-approval"));
  bool noted = false;
  for (const json& n : NotesOf("card-1")) {
    noted = noted || (n.value("title", "") == "Approval rejected — card blocked" &&
                      n.value("content", "").find("too risky on a Friday") != std::string::npos);
  }
  EXPECT_TRUE(noted);
  EXPECT_TRUE(loop_->IsCardBlocked("card-1"));
  EXPECT_EQ(fake_.records("invocation").size(), 1u);
}

// An approval that stays open for 2.5 intervals gets two warnings, one interval apart.
TEST_F(Approvals, OpenApprovalWarnsEveryInterval) {
  Park();
  const std::string exec = sandbox_->state()["executions"][0]["id"];
  struct Step {
    std::chrono::minutes advance;
    size_t warnings;
  };
  for (const Step& s :
       {Step{30min, 0}, Step{30min, 1}, Step{30min, 1}, Step{30min, 2}, Step{30min, 2}}) {
    clock.advance(s.advance);
    loop_->resumeDecidedApprovals(ctx_);
    EXPECT_EQ(WarningsOf(exec).size(), s.warnings);
  }
  sandbox_->decideApproval("appr-1", "expire");
  clock.advance(60min);
  loop_->resumeDecidedApprovals(ctx_);
  EXPECT_EQ(WarningsOf(exec).size(), 3u) << "an expired approval keeps the card parked";
  EXPECT_EQ(loop_->parkedApprovalSnapshot().size(), 1u);
  EXPECT_EQ(WarningsOf(exec)[0]["message"],
            "approval appr-1 still pending after 1h0m0s; card remains parked awaiting a human "
            "decision");
}

// The registry lives in memory: a runner started again finds the parked card from its label
// and parking note, and a decision made while it was down still brings the card back.
TEST_F(Approvals, ADecisionMadeWhileTheRunnerWasDownIsNotLost) {
  Park();
  loop_.reset();
  sandbox_->decideApproval("appr-1", "approve");
  auto again = Loop::New(ctx_, client_, provider_, mgr_, cfg_, health_, {.clock = &clock});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  loop_ = std::move(*again);
  loop_->restoreParkedApprovals(ctx_);
  auto restored = loop_->parkedApprovalSnapshot();
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].ApprovalID, "appr-1");
  EXPECT_EQ(restored[0].Summary, "drop the legacy table");
  loop_->resumeDecidedApprovals(ctx_);
  EXPECT_EQ(Card("card-1")["column_type"], "review");
  EXPECT_EQ(Pulls().size(), 1u);
}

}  // namespace
}  // namespace harbinet::workloop
