// The strategy's tick up to the hand-off to stage execution, and the claims, against
// keldra-sandbox: the budget gate, cooldown, parked and rework cards given back, hero and
// helper claims, and two runners sharing one board.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/log_capture.h"
#include "workloop/runner_fixture.h"

namespace harbinet::workloop {
namespace {

using nlohmann::json;

const base::Context kBg = base::Context::background();

constexpr const char* kSeed = R"({
  "workspaces": [{"id": "ws-acme", "slug": "acme",
    "workspace_config": {"max_rework_attempts": 3, "card_cooldown_hours": 1,
      "pipeline_config": {"version": 1, "stages": [
        {"role": "implement",
         "discover": {"strategy": "unassigned_or_rework", "column_type": "backlog"},
         "claim": {"participant_role": "hero", "execution_action": "implement_card"},
         "llm": {"enabled": true, "stage": "implement"}}]}},
    "boards": [
      {"id": "b-1", "columns": ["backlog", "active", "done"],
       "repos": [{"id": "repo-1", "slug": "one", "name": "one", "url": "https://git.example.invalid/one.git"}],
       "cards": [{"id": "c1", "column_type": "backlog", "title": "First"},
                 {"id": "c2", "column_type": "active"}]},
      {"id": "b-rework", "columns": ["backlog", "active", "done"],
       "repos": [{"id": "repo-2", "slug": "two", "name": "two", "url": "https://git.example.invalid/two.git"}],
       "cards": [{"id": "r1", "column_type": "active",
                  "participants": [{"user_id": "user-agent-1", "agent_id": "agent-1", "role": "hero"}]}]},
      {"id": "b-race", "columns": ["backlog", "active", "done"],
       "repos": [{"id": "repo-3", "slug": "three", "name": "three", "url": "https://git.example.invalid/three.git"}],
       "cards": [{"id": "k1", "column_type": "backlog"}, {"id": "k2", "column_type": "backlog"},
                 {"id": "k3", "column_type": "backlog"}, {"id": "k4", "column_type": "backlog"},
                 {"id": "k5", "column_type": "backlog"}, {"id": "k6", "column_type": "backlog"},
                 {"id": "k7", "column_type": "backlog"}, {"id": "k8", "column_type": "backlog"}]}
    ]}],
  "agents": [
    {"id": "agent-1", "api_key": "key-1", "team_roles": ["implement"], "allowed_workspaces": ["acme"]},
    {"id": "agent-2", "api_key": "key-2", "team_roles": ["implement"], "allowed_workspaces": ["acme"]},
    {"id": "agent-3", "api_key": "key-3", "team_roles": ["implement"], "allowed_workspaces": ["acme"],
     "budget_usd": 10, "spent_usd": 12}]
})";

// The test loops have no agent provider, so a card that reaches the stage fails there.
constexpr const char* kStageReached = "implement: no llm provider to run the agent";

keldra::StageConfig stage(std::string participantRole) {
  keldra::StageConfig s;
  s.role = "implement";
  s.discover = {.strategy = "unassigned_or_rework", .column_type = "backlog"};
  s.claim = {.participant_role = std::move(participantRole),
             .execution_action = "implement_card",
             .pipeline_role = "implement"};
  return s;
}

class ClaimTest : public RunnerTest {
 public:
  ClaimTest() : RunnerTest(kSeed) {}

  json state() { return sandbox->state(); }
  // Who holds the card as its hero, by agent ID.
  std::vector<std::string> heroes(std::string_view id) {
    std::vector<std::string> out;
    const json c = card(id);
    for (const json& p : c["participants"]) {
      if (p["role"] == "hero") out.push_back(p["agent_id"].get<std::string>());
    }
    return out;
  }
  size_t reservations() { return state()["reservations"].size(); }
};

// A card that passes every gate reaches stage execution (pending in this build, so its
// error comes back) and keeps its reservation for the stage.
TEST_F(ClaimTest, TickHandsAFreeCardToTheStage) {
  TestRunner& r = runner({"b-1"});
  auto st = r.loop->CurrentStrategy()->Tick(kBg, *r.loop);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find(kStageReached), std::string::npos) << st.error().message();
  EXPECT_TRUE(r.loop->LastTickHadWork());
  EXPECT_EQ(r.loop->IdleBackoff(), 0u);
  // The stage claimed the card (the reservation became the claim) and opened its execution.
  EXPECT_EQ(reservations(), 0u);
  ASSERT_EQ(state()["executions"].size(), 1u);
  EXPECT_EQ(state()["executions"][0]["status"], "failed");
  // The card's routing lives only for the tick.
  EXPECT_EQ(r.loop->CurrentAssignmentLLM(), keldra::AssignmentLLM{});
  EXPECT_EQ(r.health->Report().status, "idle");
}

TEST_F(ClaimTest, NoWorkCountsAnIdleTick) {
  TestRunner& r = runner({"b-rework"});
  auto st = r.loop->CurrentStrategy()->Tick(kBg, *r.loop);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_FALSE(r.loop->LastTickHadWork());
  EXPECT_EQ(r.loop->IdleBackoff(), 1u);
  EXPECT_EQ(r.health->Report().cards_skipped, 1);
}

// Each gate stops the tick without an error, and a card the platform reserved for the
// agent is given back instead of waiting out its reservation.
TEST_F(ClaimTest, GatesReleaseTheReservedCard) {
  struct Case {
    std::string name;
    std::string key;
    std::function<void(ClaimTest&, TestRunner&)> arrange;
    std::string warning;
    std::string healthError;
  };
  const Case cases[] = {
      {"budget exceeded", "key-3", nullptr, "budget exceeded, skipping card", ""},
      {"budget unknown", "key-1",
       [](ClaimTest& t, TestRunner&) {
         t.sandbox->addFault({{"method", "GET"},
                              {"path", "/api/agents/me/budget-status"},
                              {"action", "respond"},
                              {"status", 503}});
       },
       "budget check failed, halting tick (fail-closed)", "budget_check_failed: "},
      {"cooldown", "key-1",
       [](ClaimTest&, TestRunner& r) {
         for (int i = 0; i < 3; ++i) r.loop->RecordCardFailure("c1");
       },
       "card blocked by circuit breaker, skipping", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox->clearFaults();
    TestRunner& r = runner({"b-1"}, c.key);
    if (c.arrange) c.arrange(*this, r);
    ::harbinet::testing::LogCapture logs;
    auto st = r.loop->CurrentStrategy()->Tick(kBg, *r.loop);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_TRUE(logs.has(telemetry::Level::Warn, c.warning));
    EXPECT_FALSE(r.loop->LastTickHadWork());
    EXPECT_EQ(reservations(), 0u) << "the reservation must be given back";
    EXPECT_TRUE(heroes("c1").empty());
    EXPECT_EQ(r.health->Report().cards_skipped, 1);
    const std::string lastError = r.health->Report().last_error;
    EXPECT_EQ(lastError.empty(), c.healthError.empty()) << lastError;
    EXPECT_TRUE(lastError.starts_with(c.healthError)) << lastError;
    EXPECT_EQ(r.health->Report().current_card_id, "");
  }
}

TEST_F(ClaimTest, ParkedAssignmentIsGivenBack) {
  TestRunner& r = runner({"b-1"});
  sandbox->addFault(
      {{"method", "POST"},
       {"path", "/api/workspaces/acme/agents/*/next-assignment"},
       {"action", "respond"},
       {"status", 200},
       {"body",
        json{{"card", {{"id", "c1"}, {"board_id", "b-1"}, {"labels", {"awaiting-approval"}}}},
             {"board", {{"id", "b-1"}}}}
            .dump()}});
  ::harbinet::testing::LogCapture logs;
  DataDrivenStrategy strategy(stage("hero"), nullptr);
  auto got = strategy.discoverWithConfig(kBg, *r.loop);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(logs.has(telemetry::Level::Warn,
                       "next-assignment returned an intrinsically parked card — skipping tick "
                       "(backend exclude_label config likely stale)"));
  const std::vector<std::string> calls = requestLines(*sandbox);
  ASSERT_GE(calls.size(), 2u);
  // Given back under the agent's own id: the key's user may be a person on the card. The
  // platform does not know the agent there and the card has no hero by user: nothing else
  // is removed.
  EXPECT_EQ(calls[1], "DELETE /api/workspaces/acme/boards/b-1/cards/c1/participants/agent-1");
  for (size_t i = 2; i < calls.size(); ++i) EXPECT_FALSE(calls[i].starts_with("DELETE")) << calls[i];
}

// The rework search's card goes to the rework flow (here it stops at mediation, which has no
// agent to run) and stays the agent's.
TEST_F(ClaimTest, ReworkCardGoesToTheReworkFlow) {
  TestRunner& r = runner({"b-rework"});
  withoutNextAssignment();
  auto st = r.loop->CurrentStrategy()->Tick(kBg, *r.loop);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("mediate rework: ")) << st.error().message();
  EXPECT_EQ(heroes("r1"), std::vector<std::string>{"agent-1"});
}

TEST_F(ClaimTest, HeroClaimOpensTheExecution) {
  TestRunner& r = runner({"b-1"});
  DataDrivenStrategy strategy(stage("hero"), nullptr);
  auto found = strategy.discoverWithConfig(kBg, *r.loop);
  ASSERT_TRUE(found.has_value() && found->CardID == "c1");
  auto exec = strategy.claimWithConfig(kBg, *r.loop, *found);
  ASSERT_TRUE(exec.has_value()) << exec.error().message();
  EXPECT_EQ(heroes("c1"), std::vector<std::string>{"agent-1"});
  const json all = state();
  const json* e = findById(all["executions"], *exec);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ((*e)["agent_id"], "agent-1");
  EXPECT_EQ((*e)["action"], "implement_card");
  EXPECT_EQ((*e)["card_id"], "c1");
  EXPECT_EQ((*e)["board_id"], "b-1");
  EXPECT_EQ((*e)["role"], "implement");
  EXPECT_EQ((*e)["input_summary"], "Implementing card: c1");
}

TEST_F(ClaimTest, ClaimFailures) {
  struct Case {
    std::string name;
    std::string participantRole;
    std::string cardID;
    json fault;  // null: none
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"unknown role", "owner", "c1", nullptr, "unknown participant_role: owner"},
      // k1 is not the agent's to claim once another agent holds it.
      {"already claimed", "hero", "k1", nullptr, "claim_card: "},
      {"execution refused",
       "hero",
       "c1",
       {{"method", "POST"},
        {"path", "/api/agents/agent-1/executions"},
        {"action", "respond"},
        {"status", 500}},
       "log_execution_start: "},
  };
  TestRunner& other = runner({"b-race"}, "key-2");
  ASSERT_TRUE(other.client->ClaimCard(kBg, "acme", "b-race", "k1", "agent-2").has_value());
  TestRunner& r = runner({"b-1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox->clearFaults();
    if (!c.fault.is_null()) sandbox->addFault(c.fault);
    DataDrivenStrategy strategy(stage(c.participantRole), nullptr);
    DiscoverResult inHand{.CardID = c.cardID, .BoardID = c.cardID == "k1" ? "b-race" : "b-1"};
    auto exec = strategy.claimWithConfig(kBg, *r.loop, inHand);
    ASSERT_FALSE(exec.has_value());
    EXPECT_TRUE(exec.error().message().starts_with(c.wantPrefix)) << exec.error().message();
  }
  // The refused execution left the card free, not held by an agent that will not work it.
  EXPECT_TRUE(heroes("c1").empty());
  EXPECT_EQ(heroes("k1"), std::vector<std::string>{"agent-2"});
}

// Adding the agent as a helper fails (as when it already takes part): the claim goes on.
TEST_F(ClaimTest, HelperClaimGoesOnWhenJoiningFails) {
  TestRunner& r = runner({"b-1"});
  sandbox->addFault({{"method", "POST"},
                     {"path", "/api/workspaces/acme/boards/b-1/cards/c2/participants"},
                     {"action", "respond"},
                     {"status", 409}});
  ::harbinet::testing::LogCapture logs;
  DataDrivenStrategy strategy(stage("helper"), nullptr);
  auto exec = strategy.claimWithConfig(kBg, *r.loop, {.CardID = "c2", .BoardID = "b-1"});
  ASSERT_TRUE(exec.has_value()) << exec.error().message();
  EXPECT_TRUE(
      logs.has(telemetry::Level::Warn, "claim helper: add_participant failed (may already exist)"));
  const json all = state();
  const json* e = findById(all["executions"], *exec);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ((*e)["card_id"], "c2");
  EXPECT_EQ((*e)["model"], "");
}

// Two runners work one board at once, through next-assignment and through the legacy
// search: every card is claimed by exactly one of them, and both run out of work.
TEST_F(ClaimTest, TwoRunnersClaimEachCardOnce) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy search" : "next-assignment");
    ASSERT_TRUE(sandbox->stop() == 0);
    SetUp();
    if (legacy) withoutNextAssignment();
    TestRunner& a = runner({"b-race"}, "key-1");
    TestRunner& b = runner({"b-race"}, "key-2");
    auto columns = a.client->GetBoard(kBg, "acme", "b-race");
    ASSERT_TRUE(columns.has_value());
    std::string done;
    for (const auto& col : *columns) {
      if (col.column_type == "done") done = col.id;
    }

    std::mutex mu;
    std::map<std::string, std::vector<std::string>> claimedBy;  // card -> agents
    std::map<std::string, bool> ranOut;
    auto work = [&](TestRunner& r, std::string agent) {
      DataDrivenStrategy strategy(stage("hero"), nullptr);
      for (int round = 0; round < 40; ++round) {
        auto found = strategy.discoverWithConfig(kBg, *r.loop);
        if (!found) return;
        if (found->empty()) {
          std::lock_guard lock(mu);
          ranOut[agent] = true;
          return;
        }
        auto exec = strategy.claimWithConfig(kBg, *r.loop, *found);
        if (!exec) continue;  // the other runner was first: move on
        {
          std::lock_guard lock(mu);
          claimedBy[found->CardID].push_back(agent);
        }
        // The stage is done with the card.
        (void)r.client->MoveCard(kBg, "acme", found->BoardID, found->CardID, done, 0);
      }
    };
    std::thread ta(work, std::ref(a), "agent-1");
    std::thread tb(work, std::ref(b), "agent-2");
    ta.join();
    tb.join();

    EXPECT_TRUE(ranOut["agent-1"]);
    EXPECT_TRUE(ranOut["agent-2"]);
    ASSERT_EQ(claimedBy.size(), 8u);
    for (const auto& [cardID, agents] : claimedBy) {
      EXPECT_EQ(agents.size(), 1u) << cardID;
      EXPECT_EQ(heroes(cardID).size(), 1u) << cardID;
    }
  }
}

}  // namespace
}  // namespace harbinet::workloop
