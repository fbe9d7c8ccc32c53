// Budget suspension over passes: an agent run that spends the card's budget leaves its work
// checkpointed on the branch and the card labelled with its pass; the next pass resumes from
// the checkpoint with the resume brief first in its prompt and ships; a card that has used
// its passes fails instead. keldra-sandbox, the sandbox's Gitea forge, the fake agent.
#include <gtest/gtest.h>

#include <algorithm>

#include "llm/claude_cli.h"
#include "testing/fake_agent.h"
#include "workloop/ship_fixture.h"

namespace harbinet::workloop {
namespace {

using nlohmann::json;

// A run that writes part of the work and then fails after spending 95 cents of the card's
// dollar.
json spendsTheBudget() {
  return {{"steps",
           {{{"system_init", json::object()}},
            {{"write_file", {{"path", "half.txt"}, {"content", "half\n"}}}},
            {{"result",
              {{"is_error", true},
               {"subtype", "error_max_budget_usd"},
               {"text", "budget exceeded"},
               {"total_cost_usd", 0.95},
               {"usage", {{"input_tokens", 9000}, {"output_tokens", 900}}}}}}}},
          {"exit_code", 1}};
}

json finishes() {
  return {{"steps",
           {{{"system_init", json::object()}},
            {{"write_file", {{"path", "rest.txt"}, {"content", "rest\n"}}}},
            {{"result", {{"text", R"({"status": "done", "summary": "finished"})"}}}}}}};
}

std::vector<std::string> labelsOf(const json& card) {
  std::vector<std::string> out;
  for (const json& l : card.value("labels", json::array())) out.push_back(l);
  return out;
}

bool has(const std::vector<std::string>& labels, const std::string& label) {
  return std::ranges::find(labels, label) != labels.end();
}

class Suspension : public ShipFixture {
 protected:
  void SetUp() override {
    forgeKind_ = "gitea";
    auto claude = std::make_shared<llm::ClaudeCLI>();
    claude->ClaudeBin = "claude";
    provider_ = claude;
    editConfig_ = [](config::Config& cfg) {
      cfg.LLM.MaxBudgetUSD = 1.0;
      cfg.LLM.BudgetSuspendMaxPasses = 2;
    };
    ShipFixture::SetUp();
    card_.DefaultBranch = "main";
  }

  // One pass of the implement stage, with the card's labels as discovery would read them.
  base::Status Pass() {
    card_.Labels = labelsOf(Card("card-1"));
    auto s = StrategyFor("implement");
    base::ContextWithCancel card = loop_->CardDeadline(ctx_);
    return s->tickCard(ctx_, card.ctx, *loop_, card_);
  }

  testing::FakeAgent fake_;
  testing::ScopedEnv sandboxEnv_{"IS_SANDBOX", "1"};
};

TEST_F(Suspension, SuspendedWorkResumesFromItsCheckpointAndShips) {
  fake_.setScenario(spendsTheBudget());
  ASSERT_TRUE(Pass().has_value());
  auto labels = labelsOf(Card("card-1"));
  EXPECT_TRUE(has(labels, "budget-suspended"));
  EXPECT_TRUE(has(labels, "budget-pass-1"));
  EXPECT_EQ(Git(tmp_.path().string(), {"--git-dir=" + bare_, "show", "runner/add-search:half.txt"}),
            "half")
      << "the work so far is checkpointed on the branch";

  fake_.setScenario(finishes());
  ASSERT_TRUE(Pass().has_value());
  const std::string prompt = fake_.invocation(2).value("prompt", "");
  EXPECT_TRUE(prompt.starts_with(
      "=== RESUME FROM CHECKPOINT (this card was budget-suspended mid-implementation) ==="))
      << prompt.substr(0, 200);
  EXPECT_NE(prompt.find("You are now on pass 2"), std::string::npos);
  EXPECT_EQ(Card("card-1")["column_type"], "review");
  EXPECT_EQ(Git(tmp_.path().string(), {"--git-dir=" + bare_, "show", "runner/add-search:half.txt"}),
            "half");
  EXPECT_EQ(Git(tmp_.path().string(), {"--git-dir=" + bare_, "show", "runner/add-search:rest.txt"}),
            "rest");
}

// With two passes allowed, a card that was suspended twice is not suspended a third time:
// its budget labels go and the turn fails the ordinary way.
TEST_F(Suspension, TheTerminalGuardFailsACardThatUsedItsPasses) {
  fake_.setScenario(spendsTheBudget());
  ASSERT_TRUE(Pass().has_value());
  ASSERT_TRUE(Pass().has_value());
  EXPECT_TRUE(has(labelsOf(Card("card-1")), "budget-pass-2"));
  EXPECT_FALSE(Pass().has_value());
  auto labels = labelsOf(Card("card-1"));
  EXPECT_FALSE(has(labels, "budget-suspended"));
  EXPECT_FALSE(std::ranges::any_of(
      labels, [](const std::string& l) { return l.starts_with("budget-pass-"); }));
  bool failed = false;
  const json state = sandbox_->state();
  for (const json& e : state["executions"]) failed = failed || e["status"] == "failed";
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace harbinet::workloop
