// The sandbox under several runners at once: a card is claimed by one agent only, and a
// reservation is handed to one agent only, however the calls interleave.
#include <gtest/gtest.h>

#include <barrier>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/calls.h"

namespace harbinet::sandbox_test {
namespace {

using nlohmann::json;
using testing::Sandbox;

constexpr int kCards = 12;
constexpr int kAgents = 4;

std::string agentKey(int i) { return "kld_agent_" + std::to_string(i) + "_0123456789"; }
std::string agentId(int i) { return "agent-" + std::to_string(i); }

// kCards backlog cards, kAgents agents that all work the "implement" stage.
std::string seed() {
  json cards = json::array();
  for (int i = 0; i < kCards; ++i) {
    cards.push_back({{"id", "card-" + std::to_string(i)}, {"column_type", "backlog"}});
  }
  json agents = json::array();
  for (int i = 0; i < kAgents; ++i) {
    agents.push_back({{"id", agentId(i)}, {"api_key", agentKey(i)}, {"team_roles", {"implement"}}});
  }
  json stage = {{"role", "implement"},
                {"discover", {{"strategy", "unassigned_or_rework"}, {"column_type", "backlog"}}}};
  return json{
      {"workspaces",
       {{{"id", "ws"},
         {"slug", "demo"},
         {"workspace_config", {{"pipeline_config", {{"stages", {stage}}}}}},
         {"boards", {{{"id", "b1"}, {"columns", {"backlog", "active"}}, {"cards", cards}}}}}}},
      {"agents", agents}}
      .dump();
}

const std::string kNext = "/api/workspaces/demo/agents/";

// Runs fn(i) on kAgents threads that start together.
template <class F>
void together(F fn) {
  std::barrier start(kAgents);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAgents; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      fn(i);
    });
  }
  for (auto& t : threads) t.join();
}

TEST(SandboxConcurrency, ExactlyOneOfTwoClaimsWins) {
  auto sb = Sandbox::Start({.seed_json = seed()});
  ASSERT_TRUE(sb) << sb.error().message();
  for (int c = 0; c < kCards; ++c) {
    const std::string card = "card-" + std::to_string(c);
    std::vector<int> status(kAgents);
    together([&](int i) {
      Answer a = Call(*sb, "POST", "/api/workspaces/demo/boards/b1/cards/" + card + "/claim",
                      agentKey(i), json{{"agent_id", agentId(i)}}.dump());
      status[i] = a.sent ? a.status : -1;
    });
    std::multiset<int> got(status.begin(), status.end());
    EXPECT_EQ(got.count(200), 1u) << card;
    EXPECT_EQ(got.count(409), static_cast<size_t>(kAgents - 1)) << card;
  }
  // Every card has exactly one holder, and the holder claiming again changes nothing.
  json state = sb->state();
  for (const json& card : state["cards"]) {
    ASSERT_EQ(card["participants"].size(), 1u) << card.dump();
    const std::string holder = card["participants"][0]["agent_id"];
    const int i = std::stoi(holder.substr(holder.find('-') + 1));
    Answer again =
        Call(*sb, "POST",
             "/api/workspaces/demo/boards/b1/cards/" + card["id"].get<std::string>() + "/claim",
             agentKey(i), json{{"agent_id", holder}}.dump());
    EXPECT_EQ(again.status, 200);
  }
  state = sb->state();
  for (const json& card : state["cards"]) EXPECT_EQ(card["participants"].size(), 1u);
}

TEST(SandboxConcurrency, EachCardIsReservedForOneAgent) {
  auto sb = Sandbox::Start({.seed_json = seed()});
  ASSERT_TRUE(sb) << sb.error().message();
  std::vector<std::vector<std::string>> got(kAgents);
  std::vector<int> failures(kAgents);
  // Every agent keeps asking until the platform has nothing left for it. An agent that
  // asks again is given the card it holds, so each takes its card before asking again.
  together([&](int i) {
    for (int round = 0; round < kCards + 2; ++round) {
      Answer a = Call(*sb, "POST", kNext + agentId(i) + "/next-assignment", agentKey(i), "{}");
      if (a.status == 204) return;
      if (a.status != 200) {
        ++failures[i];
        return;
      }
      const std::string card = a.json["card"]["id"];
      got[i].push_back(card);
      Answer claim = Call(*sb, "POST", "/api/workspaces/demo/boards/b1/cards/" + card + "/claim",
                          agentKey(i), json{{"agent_id", agentId(i)}}.dump());
      if (claim.status != 200) ++failures[i];
      // Worked on now: out of the column the stage takes new work from.
      Answer moved = Call(*sb, "PATCH", "/api/workspaces/demo/boards/b1/cards/" + card + "/move",
                          agentKey(i), json{{"column_id", "b1-active"}, {"position", 1}}.dump());
      if (moved.status != 200) ++failures[i];
    }
  });
  std::map<std::string, int> handed;
  for (int i = 0; i < kAgents; ++i) {
    EXPECT_EQ(failures[i], 0) << agentId(i);
    for (const std::string& card : got[i]) ++handed[card];
  }
  EXPECT_EQ(handed.size(), static_cast<size_t>(kCards));
  for (const auto& [card, times] : handed) EXPECT_EQ(times, 1) << card;
}

TEST(SandboxConcurrency, AReservedCardIsNotClaimedByAnother) {
  auto sb = Sandbox::Start({.seed_json = seed()});
  ASSERT_TRUE(sb) << sb.error().message();
  Answer first = Call(*sb, "POST", kNext + "agent-0/next-assignment", agentKey(0),
                      json{{"role_override", "implement"}}.dump());
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string card = first.json["card"]["id"];
  // Asking again gives the same card: the reservation is the agent's.
  Answer again = Call(*sb, "POST", kNext + "agent-0/next-assignment", agentKey(0), "{}");
  EXPECT_EQ(again.json["card"]["id"], card);
  EXPECT_EQ(again.json["reservation"]["id"], first.json["reservation"]["id"]);
  // Another agent gets another card, and cannot claim the reserved one.
  Answer second = Call(*sb, "POST", kNext + "agent-1/next-assignment", agentKey(1), "{}");
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(second.json["card"]["id"], card);
  Answer steal = Call(*sb, "POST", "/api/workspaces/demo/boards/b1/cards/" + card + "/claim",
                      agentKey(1), json{{"agent_id", "agent-1"}}.dump());
  EXPECT_EQ(steal.status, 409);
  EXPECT_EQ(steal.json["error_code"], "card_reserved");
  // Once the reservation lapses the card is free again.
  sb->clearReservations();
  steal = Call(*sb, "POST", "/api/workspaces/demo/boards/b1/cards/" + card + "/claim", agentKey(1),
               json{{"agent_id", "agent-1"}}.dump());
  EXPECT_EQ(steal.status, 200);
}

}  // namespace
}  // namespace harbinet::sandbox_test
