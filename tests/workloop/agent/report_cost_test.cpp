// The tick's account written to the card's execution, against keldra-sandbox.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/log_capture.h"
#include "testing/sandbox.h"
#include "workloop/agent/agent_run.h"

namespace harbinet::workloop {
namespace {

using nlohmann::json;

constexpr const char* kSeed = R"({
  "users": [{"id": "user-ada", "name": "Ada"}],
  "workspaces": [{"id": "ws-acme", "slug": "acme",
                  "boards": [{"id": "board-1", "columns": ["backlog", "active"],
                              "cards": [{"id": "card-1", "column_type": "active"}]}]}],
  "agents": [{"id": "agent-1", "api_key": "agent-key", "allowed_workspaces": ["acme"]}]
})";

const base::Context kBg = base::Context::background();

class ReportCostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ::harbinet::testing::Sandbox::Start({.seed_json = kSeed});
    ASSERT_TRUE(started.has_value()) << started.error().message();
    sandbox.emplace(std::move(*started));
    client = std::make_unique<keldra::Client>(sandbox->url(), "agent-key");
    auto id = client->LogExecutionStart(kBg, {.agent_id = "agent-1",
                                              .workspace_slug = "acme",
                                              .action = "implement_card",
                                              .board_id = "board-1",
                                              .card_id = "card-1"});
    ASSERT_TRUE(id.has_value()) << id.error().message();
    exec = *id;
    sandbox->clearRequests();
  }

  // The bodies of the PATCH calls the platform received.
  std::vector<std::string> patches() {
    std::vector<std::string> bodies;
    for (const json& entry : sandbox->requests()) {
      if (entry["method"] == "PATCH") bodies.push_back(entry["body"].get<std::string>());
    }
    return bodies;
  }

  std::optional<::harbinet::testing::Sandbox> sandbox;
  std::unique_ptr<keldra::Client> client;
  std::string exec;
};

TEST_F(ReportCostTest, SendsWhatTheTickUsed) {
  llm::Result priced;
  priced.InputTokens = 1200;
  priced.OutputTokens = 300;
  priced.CostUSD = 0.5;
  llm::Result unpriced;
  unpriced.InputTokens = 700;
  unpriced.OutputTokens = 100;
  struct Case {
    std::string name;
    std::string agent;
    bool withExecution;
    std::vector<std::pair<std::string, llm::Result>> runs;  // model, run
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"tokens and cost",
       "agent-1",
       true,
       {{"opus", priced}},
       {R"({"cost_usd":0.5,"tokens_used":1500})"}},
      // A model of no known family is priced at sonnet rates: the budget sees its spending.
      {"a model of no known family",
       "agent-1",
       true,
       {{"gpt-5-codex", unpriced}},
       {R"({"cost_usd":0.0036,"tokens_used":800})"}},
      {"a tick that used nothing", "agent-1", true, {}, {}},
      {"no agent", "", true, {{"opus", priced}}, {}},
      {"no execution", "agent-1", false, {{"opus", priced}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox->clearRequests();
    TickAccount account;
    for (auto [model, run] : c.runs) account.charge("claude-cli", model, &run);
    reportCost(kBg, *client, c.agent, c.withExecution ? exec : "", account);
    EXPECT_EQ(patches(), c.want);
  }
}

TEST_F(ReportCostTest, AFailureIsOnlyLogged) {
  ASSERT_FALSE(sandbox
                   ->addFault({{"method", "PATCH"},
                               {"path", "/api/agents/agent-1/executions/" + exec},
                               {"action", "respond"},
                               {"status", 500},
                               {"body", "down"}})
                   .is_null());
  ::harbinet::testing::LogCapture logs;
  TickAccount account;
  llm::Result run;
  run.InputTokens = 10;
  run.CostUSD = 0.01;
  account.charge("claude-cli", "sonnet", &run);
  reportCost(kBg, *client, "agent-1", exec, account);
  auto line = logs.find("failed to report execution cost");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, telemetry::Level::Warn);
  EXPECT_EQ(line->attrs.at("execution_id"), exec);
  EXPECT_NE(line->attrs.at("error").find("500"), std::string::npos) << line->attrs.at("error");
}

}  // namespace
}  // namespace harbinet::workloop
