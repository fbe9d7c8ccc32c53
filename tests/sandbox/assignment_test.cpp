// Card search and next-assignment of keldra-sandbox: every search filter, and which card
// the platform reserves for which agent and role, with the record it answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox/board_seed.h"
#include "sandbox/calls.h"

namespace harbinet::sandbox_test {
namespace {

using nlohmann::json;
using testing::Sandbox;

// Searches, moves and claims address this one board of the demo workspace, while next-assignment
// is asked under an agent's path and searches for work itself. The tests change the board by
// moving or claiming cards and then ask again to see which card is chosen. Assignments leave
// reservations behind in the sandbox, so tests that ask repeatedly clear them between steps.
const std::string kBoard = "/api/workspaces/demo/boards/b1";

class SandboxWork : public WorkSandboxTest {
 protected:
  // The key says who is calling and agent says whose path is called. They are separate so that a
  // test can ask with one agent's key for another agent's work. Without a body argument an empty
  // JSON object is sent.
  Answer next(const char* key, const char* agent, json body = json::object()) {
    return Call(sb(), "POST",
                "/api/workspaces/demo/agents/" + std::string(agent) + "/next-assignment", key,
                body.dump());
  }
  // Moves are made with the first agent's key and to position 1, whichever card is moved.
  Answer move(const std::string& card, const std::string& column) {
    return Call(sb(), "PATCH", kBoard + "/cards/" + card + "/move", kWorkKey1,
                json{{"column_id", column}, {"position", 1}}.dump());
  }
};

// Keeps the order of the answer, so comparing the result checks the sorting of the cards as well
// as the selection.
std::vector<std::string> ids(const json& cards) {
  std::vector<std::string> out;
  for (const json& c : cards) out.push_back(c["id"]);
  return out;
}

TEST_F(SandboxWork, SearchHonoursEveryFilter) {
  using V = std::vector<std::string>;
  struct Case {
    const char* query;
    V want;
  };
  // Filters combine, so each one added can only narrow the list. all_dependencies_done=true
  // removes waiting from the backlog, but false does not ask for the opposite: it returns the same
  // six cards as no such filter. limit=2 keeps the first two of the five urgent cards, and a label
  // nobody has gives an empty list with status 200.
  const Case cases[] = {
      {"",
       {"low", "urgent", "blocked-label", "wontfix", "waiting", "theirs", "open-dep", "review-mine",
        "review-other", "shipped"}},
      {"?column_type=review", {"review-mine", "review-other"}},
      {"?exclude_column_type=backlog", {"open-dep", "review-mine", "review-other", "shipped"}},
      {"?has_assignee=true", {"theirs", "review-mine", "review-other"}},
      {"?column_type=backlog&has_assignee=false",
       {"low", "urgent", "blocked-label", "wontfix", "waiting"}},
      {"?assignee_id=agent-2", {"theirs", "review-other"}},
      {"?label=needs-review", {"review-other"}},
      {"?priority=urgent", {"urgent", "blocked-label", "wontfix", "waiting", "theirs"}},
      {"?priority=urgent&limit=2", {"urgent", "blocked-label"}},
      {"?column_type=backlog&all_dependencies_done=true",
       {"low", "urgent", "blocked-label", "wontfix", "theirs"}},
      {"?column_type=backlog&all_dependencies_done=false",
       {"low", "urgent", "blocked-label", "wontfix", "waiting", "theirs"}},
      {"?label=nothing+like+it", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = Call(sb(), "GET", kBoard + "/cards/search" + c.query, kWorkKey1);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(ids(a.json), c.want);
  }
  // Values that cannot be read are refused with 422 rather than ignored, since ignoring them would
  // silently return an unfiltered list.
  for (const char* bad :
       {"?has_assignee=maybe", "?limit=-1", "?limit=x", "?all_dependencies_done=yes"}) {
    SCOPED_TRACE(bad);
    Answer a = Call(sb(), "GET", kBoard + "/cards/search" + std::string(bad), kWorkKey1);
    EXPECT_EQ(a.status, 422) << a.body;
  }
  // A dependency that is done no longer holds its card back.
  ASSERT_EQ(move("open-dep", "b1-done").status, 200);
  Answer a = Call(sb(), "GET", kBoard + "/cards/search?priority=urgent&all_dependencies_done=true",
                  kWorkKey1);
  EXPECT_EQ(ids(a.json), (V{"urgent", "blocked-label", "wontfix", "waiting", "theirs"}));
}

TEST_F(SandboxWork, NextAssignmentAnswersTheWholeRecord) {
  // low comes before urgent in the board's order, yet urgent is answered: priority outweighs
  // position.
  Answer a = next(kWorkKey1, "agent-1", {{"role_override", "implement"}});
  ASSERT_EQ(a.status, 200) << a.body;
  const json& j = a.json;
  EXPECT_EQ(j["card"]["id"], "urgent");
  EXPECT_EQ(j["card"]["column_type"], "backlog");
  EXPECT_EQ(j["board"], json({{"id", "b1"}, {"slug", "b1"}, {"name", "b1"}}));
  EXPECT_EQ(j["column"],
            json({{"id", "b1-backlog"}, {"name", "Backlog"}, {"column_type", "backlog"}}));
  // The card names its repository; that one is answered, without an integration branch.
  EXPECT_EQ(j["repo"], json({{"id", "r-api"},
                             {"slug", "api"},
                             {"name", "api"},
                             {"url", "https://git.example/api.git"},
                             {"default_branch", "trunk"}}));
  EXPECT_EQ(j["role"], "implement");
  EXPECT_EQ(j["stage_action"], "implement_card");
  EXPECT_TRUE(j["reservation"]["id"].is_string());
  EXPECT_FALSE(j["reservation"]["expires_at"].get<std::string>().empty());
  EXPECT_EQ(j["context"], json({{"ci", "green"}}));
  // Settings that are not given are answered as empty strings, and tool_policy carries a deny list
  // even when nothing is denied.
  EXPECT_EQ(j["llm"], json({{"provider", "claude"},
                            {"model", "sonnet"},
                            {"tier", ""},
                            {"prompt_slug", "impl-v2"},
                            {"tool_policy", {{"deny", json::array()}}},
                            {"output_schema", ""}}));

  // The review stage: not the card agent-1 implemented itself; the workspace's settings
  // for the role; a card without a repository slug gets the board's first.
  Answer r = next(kWorkKey1, "agent-1", {{"role_override", "review"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["card"]["id"], "review-other");
  EXPECT_EQ(r.json["stage_action"], "review_card");
  EXPECT_EQ(r.json["repo"]["id"], "r-web");
  // Only this repository has an integration branch. The comparison for r-api above fails if the
  // member is present at all, even when empty.
  EXPECT_EQ(r.json["repo"]["integration_branch"], "develop");
  // The schema is expected as the text "{}", not as a JSON object.
  EXPECT_EQ(r.json["llm"], json({{"provider", ""},
                                 {"model", ""},
                                 {"tier", "premium"},
                                 {"prompt_slug", ""},
                                 {"tool_policy", {{"deny", {"Bash"}}}},
                                 {"output_schema", "{}"}}));
  json state = sb().state();
  // The second assignment does not replace the first: both reservations stand, although the same
  // agent holds them.
  EXPECT_EQ(state["reservations"].size(), 2u);
}

TEST_F(SandboxWork, NextAssignmentRules) {
  struct Case {
    const char* name;
    const char* key;
    const char* agent;
    json body;
    int status;
    const char* card;
  };
  // Having no work is not an error: missing roles and a role the agent does not hold both give
  // 204. With the same key, another agent's path gives 403, but an agent that does not exist gives
  // 404. The rows share one sandbox and reservations are not cleared between them, so a further
  // row expecting 200 would start with those left by earlier ones.
  const Case cases[] = {
      {"an agent without roles has no work", kIdleKey, "agent-idle", json::object(), 204, ""},
      {"a role the agent does not hold",
       kWorkKey1,
       "agent-1",
       {{"role_override", "deploy"}},
       204,
       ""},
      {"another agent's path", kWorkKey1, "agent-2", json::object(), 403, ""},
      {"an unknown agent", kWorkKey1, "agent-9", json::object(), 404, ""},
      {"a board of another workspace", kWorkKey1, "agent-1", {{"board_id", "b9"}}, 404, ""},
      {"a body that is not a request", kWorkKey1, "agent-1", {{"role_override", 3}}, 422, ""},
      {"agent-2 may review agent-1's card", kWorkKey2, "agent-2", json::object(), 200,
       "review-mine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = next(c.key, c.agent, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) EXPECT_EQ(a.json["card"]["id"], c.card);
    // A 204 must come without any body, not even an empty JSON object.
    if (c.status == 204) EXPECT_EQ(a.body, "");
  }
}

// The steps build on each other: every move takes a card out of the backlog or completes a
// dependency, and the next request depends on what is left.
TEST_F(SandboxWork, DependenciesAndHoldersDecideWhatComesNext) {
  // urgent first; once it is worked on, waiting is next only after its dependency is done.
  Answer a = next(kWorkKey1, "agent-1", {{"role_override", "implement"}});
  ASSERT_EQ(a.json["card"]["id"], "urgent");
  ASSERT_EQ(move("urgent", "b1-active").status, 200);
  a = next(kWorkKey1, "agent-1", {{"role_override", "implement"}});
  // waiting has the higher priority but is held back by open-dep, and theirs belongs to agent-2,
  // so the choice falls to low.
  EXPECT_EQ(a.json["card"]["id"], "low");
  // Drops the reservation just made on low, so that the next choice is decided by the dependency
  // and the priority alone.
  sb().clearReservations();
  ASSERT_EQ(move("open-dep", "b1-done").status, 200);
  a = next(kWorkKey1, "agent-1", {{"role_override", "implement"}});
  // low is still in the backlog, so this shows that waiting is preferred as soon as open-dep is
  // done.
  EXPECT_EQ(a.json["card"]["id"], "waiting");
  // The agent's own card comes back to it (rework); another agent's card never does.
  sb().clearReservations();
  ASSERT_EQ(move("waiting", "b1-active").status, 200);
  // Claiming makes agent-1 the holder of low. The request after it shows that having a holder does
  // not exclude a card when the holder is the agent that asks.
  Answer claim = Call(sb(), "POST", kBoard + "/cards/low/claim", kWorkKey1,
                      json{{"agent_id", "agent-1"}}.dump());
  ASSERT_EQ(claim.status, 200) << claim.body;
  a = next(kWorkKey1, "agent-1", {{"role_override", "implement"}});
  EXPECT_EQ(a.json["card"]["id"], "low");
  sb().clearReservations();
  // Takes the last card agent-1 could work on out of the backlog, so the final request has to end
  // in 204 although three cards are still there.
  ASSERT_EQ(move("low", "b1-active").status, 200);
  // Left in the backlog: blocked-label (parked), wontfix (filtered), theirs (agent-2's).
  a = next(kWorkKey1, "agent-1", {{"role_override", "implement"}});
  EXPECT_EQ(a.status, 204) << a.body;
}

}  // namespace
}  // namespace harbinet::sandbox_test
