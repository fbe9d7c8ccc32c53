// The work rules of keldra-sandbox beside assignment: card changes, participants,
// dependencies, notes and verdicts, executions and the budget they move, approvals, board
// loops, access to workspaces, and what the control surface shows of it all.
#include <gtest/gtest.h>

#include <string>

#include "sandbox/board_seed.h"
#include "sandbox/calls.h"

namespace harbinet::sandbox_test {
namespace {

using nlohmann::json;
using testing::Sandbox;

// Board b1 of the workspace demo; most requests below start with this path.
const std::string kBoard = "/api/workspaces/demo/boards/b1";

// Drives the sandbox as an agent would, through call(), and checks what was stored through the
// control surface, sb() and card(). Both views are needed: an answer alone does not show whether a
// refused request left something behind.
class SandboxRules : public WorkSandboxTest {
 protected:
  // A null body is sent as no body at all rather than as the text null; pass json::object() to
  // send an empty object. Without a key the request is made with kWorkKey1, so tests of access or
  // ownership must name another one.
  Answer call(const std::string& method, const std::string& target, json body = nullptr,
              const char* key = kWorkKey1) {
    return Call(sb(), method, target, key, body.is_null() ? "" : body.dump());
  }
  json card(const std::string& id) {
    // The state is held in a local because the loop refers into it; looping over a member of the
    // returned temporary would leave the loop with a dangling reference.
    const json state = sb().state();
    for (const json& c : state["cards"]) {
      if (c["id"] == id) return c;
    }
    // An unknown id gives a json null. Reading a member of that gives null again, so an
    // expectation about a missing card fails instead of stopping the run.
    return nullptr;
  }
};

TEST_F(SandboxRules, CardChangesAreStoredAndRefusedWhole) {
  Answer a = call("PATCH", kBoard + "/cards/low",
                  {{"labels", {"x", "y"}}, {"description", "d"}, {"budget_usd_override", 2.5}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["labels"], json({"x", "y"}));
  EXPECT_EQ(a.json["budget_usd_override"], 2.5);
  // An unknown member or a wrong type refuses the whole change.
  for (const json& bad :
       {json{{"labels", {"z"}}, {"colour", "red"}}, json{{"labels", "z"}}, json{{"title", 3}}}) {
    SCOPED_TRACE(bad.dump());
    Answer r = call("PATCH", kBoard + "/cards/low", bad);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.json["error_code"], "validation_error");
  }
  // The first refused change carried valid labels, {"z"}, next to the unknown member. That the
  // labels are still x and y shows that nothing of it was applied before the refusal.
  EXPECT_EQ(card("low")["labels"], json({"x", "y"}));

  Answer moved =
      call("PATCH", kBoard + "/cards/low/move", {{"column_id", "b1-review"}, {"position", 3072}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.json["column_type"], "review");
  EXPECT_EQ(moved.json["position"], 3072);
  // Two refused moves: to a column that is not one of this board's, and to a proper column but
  // without a position.
  EXPECT_EQ(
      call("PATCH", kBoard + "/cards/low/move", {{"column_id", "b9-backlog"}, {"position", 1}})
          .status,
      422);
  EXPECT_EQ(call("PATCH", kBoard + "/cards/low/move", {{"column_id", "b1-done"}}).status, 422);

  Answer created = call("POST", kBoard + "/cards",
                        {{"column_id", "b1-review"}, {"title", "New"}, {"labels", json::array()}});
  ASSERT_EQ(created.status, 201) << created.body;
  // A card created without a position goes 1024 after the last one in its column. The last one is
  // low, moved to 3072 above, so the new card gets 4096; this number depends on that move.
  EXPECT_EQ(created.json["position"], 3072 + 1024);
  EXPECT_EQ(created.json["board_id"], "b1");
  // An unknown column is a fault in the body and gives 422, while an unknown card in the path is
  // reported as card_not_found.
  EXPECT_EQ(call("POST", kBoard + "/cards", {{"column_id", "nope"}, {"title", "x"}}).status, 422);
  EXPECT_EQ(call("GET", "/api/workspaces/demo/boards/b1/cards/ghost").json["error_code"],
            "card_not_found");
}

TEST_F(SandboxRules, ParticipantsAndDependencies) {
  const std::string p = kBoard + "/cards/low/participants";
  EXPECT_EQ(
      call("POST", p, {{"user_id", "user-ada"}, {"role", "reviewer"}, {"pipeline_role", "review"}})
          .status,
      201);
  // The same user in the same role is a duplicate even though this request leaves out
  // pipeline_role. A user that does not exist is 422 instead, as the request could never succeed.
  EXPECT_EQ(call("POST", p, {{"user_id", "user-ada"}, {"role", "reviewer"}}).status, 409);
  EXPECT_EQ(call("POST", p, {{"user_id", "nobody"}, {"role", "reviewer"}}).status, 422);
  EXPECT_EQ(call("POST", p,
                 {{"user_id", "agent-2"},
                  {"role", "helper"},
                  {"agent_id", "agent-2"},
                  {"pipeline_role", "review"}})
                .status,
            201);
  EXPECT_EQ(card("low")["participants"].size(), 2u);
  // Both participants were added with the pipeline role review, so one call removes two, whatever
  // their role, reviewer or helper. Calling it again is no error and reports 0, but removing
  // user-ada by id afterwards is 404, because that names one participant who is already gone.
  Answer byRole = call("DELETE", p + "/by-pipeline-role/review");
  EXPECT_EQ(byRole.json["removed"], 2);
  EXPECT_EQ(call("DELETE", p + "/by-pipeline-role/review").json["removed"], 0);
  EXPECT_EQ(call("DELETE", p + "/user-ada").status, 404);

  const std::string d = kBoard + "/cards/low/dependencies";
  // Adding a dependency that is already there succeeds and changes nothing: after two requests
  // depends_on still holds a single urgent.
  EXPECT_EQ(call("POST", d, {{"depends_on_card_id", "urgent"}}).status, 200);
  EXPECT_EQ(call("POST", d, {{"depends_on_card_id", "urgent"}}).status, 200);  // once only
  EXPECT_EQ(card("low")["depends_on"], json({"urgent"}));
  // urgent -> low -> urgent would never finish.
  EXPECT_EQ(
      call("POST", kBoard + "/cards/urgent/dependencies", {{"depends_on_card_id", "low"}}).status,
      422);
  // A card cannot wait for itself, the shortest possible cycle, nor for a card that does not
  // exist.
  EXPECT_EQ(call("POST", d, {{"depends_on_card_id", "low"}}).status, 422);
  EXPECT_EQ(call("POST", d, {{"depends_on_card_id", "ghost"}}).status, 422);
}

TEST_F(SandboxRules, NotesAndVerdicts) {
  // Before a verdict note exists the card has no verdict, and this has an error code of its own,
  // so a caller can tell it from a missing card.
  EXPECT_EQ(call("GET", kBoard + "/cards/urgent/verdict").json["error_code"], "verdict_not_found");
  // A verdict is an ordinary note of the kind review_verdict. Its decision is taken from the end
  // of the title, the one place in this note where request_changes occurs, so the form of the
  // title matters to whoever writes such notes.
  Answer n = call("POST", kBoard + "/notes",
                  {{"title", "Review: urgent \u2014 request_changes"},
                   {"content", "fix it"},
                   {"pinned", false},
                   {"card_id", "urgent"},
                   {"kind", "review_verdict"}});
  ASSERT_EQ(n.status, 201) << n.body;
  Answer v = call("GET", kBoard + "/cards/urgent/verdict");
  ASSERT_EQ(v.status, 200);
  EXPECT_EQ(v.json["decision"], "request_changes");
  EXPECT_EQ(v.json["note_id"], n.json["id"]);
  // An empty card_id means a note on the board itself. It is stored, but left out when notes are
  // asked for by card: one note for urgent, two in total. An id that is not empty must name an
  // existing card, hence the 422 for ghost.
  ASSERT_EQ(call("POST", kBoard + "/notes",
                 {{"title", "board"}, {"content", "c"}, {"card_id", ""}, {"kind", "system"}})
                .status,
            201);
  EXPECT_EQ(call("GET", kBoard + "/notes?card_id=urgent").json.size(), 1u);
  EXPECT_EQ(call("GET", kBoard + "/notes").json.size(), 2u);
  EXPECT_EQ(call("POST", kBoard + "/notes",
                 {{"title", "t"}, {"content", "c"}, {"card_id", "ghost"}, {"kind", "system"}})
                .status,
            422);
  EXPECT_EQ(call("DELETE", kBoard + "/notes/" + n.json["id"].get<std::string>()).status, 200);
  EXPECT_EQ(call("DELETE", kBoard + "/notes/" + n.json["id"].get<std::string>()).status, 404);
}

TEST_F(SandboxRules, CostsMoveTheBudget) {
  // Asks anew on each call, so every use sees the effect of the requests made before it.
  auto budget = [&] { return call("GET", "/api/agents/me/budget-status").json; };
  // The agent starts with 0.25 of its 1.0 already spent, which is the base for the sums below:
  // 0.75 remaining and 25 percent used.
  EXPECT_EQ(budget(), json({{"budget_usd", 1.0},
                            {"spent_usd", 0.25},
                            {"remaining_usd", 0.75},
                            {"percentage_used", 25.0},
                            {"is_exceeded", false}}));
  Answer e = call("POST", "/api/agents/agent-1/executions",
                  {{"workspace_slug", "demo"},
                   {"action", "implement_card"},
                   {"input_summary", "i"},
                   {"card_id", "urgent"}});
  ASSERT_EQ(e.status, 201) << e.body;
  EXPECT_EQ(e.json["status"], "running");
  const std::string path = "/api/agents/agent-1/executions/" + e.json["id"].get<std::string>();

  // One report of the running execution, and the agent's total spending and exceeded flag expected
  // after it.
  struct Step {
    json patch;
    double spent;
    bool exceeded;
  };
  // cost_usd is the execution's total so far, so only the difference to the last report moves the
  // budget: 0.25 + 0.5 = 0.75, then 0.5 again adds nothing, then 0.8 adds 0.3 and gives 1.05, over
  // the budget of 1.0. The last step also shows that a completed execution still takes a later
  // cost.
  const Step steps[] = {
      {{{"cost_usd", 0.5}, {"tokens_used", 1000}}, 0.75, false},
      // The same total reported again is not counted twice.
      {{{"status", "completed"}, {"output_summary", "done"}, {"cost_usd", 0.5}}, 0.75, false},
      {{{"cost_usd", 0.8}}, 1.05, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.patch.dump());
    ASSERT_EQ(call("PATCH", path, s.patch).status, 200);
    json b = budget();
    // Compared with a tolerance, since sums such as 0.75 + 0.3 are not exact in binary.
    EXPECT_DOUBLE_EQ(b["spent_usd"].get<double>(), s.spent);
    EXPECT_EQ(b["is_exceeded"], s.exceeded);
    EXPECT_EQ(call("GET", "/api/agents/me/config?workspace_slug=demo").json["budget_exceeded"],
              s.exceeded);
  }
  // What remains stops at zero: 1.0 - 1.05 is not shown as a negative amount.
  EXPECT_EQ(budget()["remaining_usd"], 0.0);

  // A status outside the known set, a negative cost, a fraction of a token and an unknown member
  // are each refused.
  for (const json& bad : {json{{"status", "done"}}, json{{"cost_usd", -1}},
                          json{{"tokens_used", 1.5}}, json{{"surprise", 1}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(call("PATCH", path, bad).status, 422);
  }
  // The execution belongs to agent-1, and the second key is another agent's. The body is valid, so
  // the 403 comes from ownership alone.
  EXPECT_EQ(call("PATCH", path, {{"status", "failed"}}, kWorkKey2).status, 403);
  EXPECT_EQ(call("POST", path + "/warnings", {{"kind", "approval_poll_deadline"}, {"message", "m"}})
                .status,
            201);

  json exec = sb().state()["executions"][0];
  // An entry is added only when a change carries a status. The reports of cost alone, the refused
  // changes and the other agent's attempt to set failed leave no trace here. Likewise tokens_used
  // keeps its 1000 although later reports do not mention it.
  std::vector<std::string> history;
  for (const json& h : exec["status_history"]) history.push_back(h["status"]);
  EXPECT_EQ(history, (std::vector<std::string>{"running", "completed"}));
  EXPECT_EQ(exec["tokens_used"], 1000);
  EXPECT_EQ(exec["cost_usd"], 0.8);
  EXPECT_EQ(exec["warnings"][0]["kind"], "approval_poll_deadline");
  // An agent without a budget gets null, not 0, which would read as nothing left to spend.
  EXPECT_EQ(call("GET", "/api/agents/me/budget-status", nullptr, kIdleKey).json["budget_usd"],
            nullptr);
}

TEST_F(SandboxRules, ApprovalsAreDecidedThroughTheControlSurface) {
  // Approvals are made and decided through the control surface, while the agent's key is used here
  // just to read them.
  json created = sb().createApproval(
      {{"id", "ap-1"}, {"workspace", "demo"}, {"card_id", "urgent"}, {"risk_score", 3}});
  ASSERT_FALSE(created.is_null());
  const std::string path = "/api/workspaces/demo/approvals/ap-1";
  Answer a = call("GET", path);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["status"], "pending");
  EXPECT_EQ(a.json["decision_reason"], nullptr);
  EXPECT_EQ(a.json["risk_score"], 3);
  // The action is named expire and the status it leads to expired. The reason is passed on to the
  // agent as decision_reason, which was null while the approval was pending.
  ASSERT_FALSE(sb().decideApproval("ap-1", "expire", "nobody answered").is_null());
  EXPECT_EQ(call("GET", path).json["status"], "expired");
  EXPECT_EQ(call("GET", path).json["decision_reason"], "nobody answered");
  // Approvals belong to their workspace.
  EXPECT_EQ(call("GET", "/api/workspaces/other/approvals/ap-1").status, 404);
}

TEST_F(SandboxRules, BoardLoops) {
  const std::string loop = kBoard + "/loop";
  Answer none = call("GET", loop);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json["error_code"], "board_loop_not_configured");
  EXPECT_EQ(call("GET", loop + "/status").json["error_code"], "board_loop_not_configured");
  Answer ready = call("GET", loop + "/readiness");
  ASSERT_EQ(ready.status, 200);
  // Ready: low, urgent, wontfix, theirs (backlog) and open-dep (active); blocked-label is
  // parked and waiting waits for open-dep.
  EXPECT_EQ(ready.json, json({{"ready_count", 5},
                              {"blocked_count", 1},
                              {"awaiting_merge_count", 0},
                              {"review_open_pr_count", 2},
                              {"actionable", true}}));
  // Queueing a card for merging is what awaiting_merge_count counts; it was 0 in the readiness
  // above.
  ASSERT_EQ(call("POST", "/api/workspaces/demo/merge-queue/enqueue",
                 {{"card_id", "review-other"},
                  {"repo_id", "r-web"},
                  {"pr_url", "https://pr/1"},
                  {"pr_branch", "card/1"}})
                .status,
            201);
  EXPECT_EQ(call("GET", loop + "/readiness").json["awaiting_merge_count"], 1);

  // The prior figures stand for iterations made before this start. They are added to what the
  // sandbox records itself: 2 + 1 iterations and 1.5 + 0.5 spent give the 3 and 2.0 expected
  // below.
  ASSERT_FALSE(sb().setLoop("b1", {{"enabled", true},
                                   {"budget_usd", 5},
                                   {"prior_iterations", 2},
                                   {"prior_spent_usd", 1.5}})
                   .is_null());
  // An iteration is an execution tied to the board by board_id instead of to a card. Its change
  // below reports a cost but no status, so it stays running and counts as in flight.
  Answer e = call("POST", "/api/agents/agent-1/executions",
                  {{"workspace_slug", "demo"},
                   {"action", "loop_iteration"},
                   {"input_summary", "i"},
                   {"board_id", "b1"}});
  ASSERT_EQ(e.status, 201);
  ASSERT_EQ(call("PATCH", "/api/agents/agent-1/executions/" + e.json["id"].get<std::string>(),
                 {{"cost_usd", 0.5}})
                .status,
            200);
  // Sent before the status is read, so that the second agent has just been heard from when alive
  // agents are counted.
  ASSERT_EQ(call("POST", "/api/agents/me/heartbeat", nullptr, kWorkKey2).status, 200);
  Answer status = call("GET", loop + "/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.json["state"], "running");
  EXPECT_EQ(status.json["has_inflight_iteration"], true);
  EXPECT_EQ(status.json["last_iteration_status"], "running");
  EXPECT_EQ(status.json["bound_agent_count"], 1);
  EXPECT_EQ(status.json["alive_agent_count"], 1);
  EXPECT_EQ(status.json["spent_usd"], 2.0);
  EXPECT_EQ(status.json["budget_usd"], 5.0);
  // The iteration still in flight is already included in both the count and the spending.
  EXPECT_EQ(call("GET", loop + "/history").json,
            json({{"iteration_count", 3}, {"spent_usd", 2.0}, {"budget_epoch", nullptr}}));

  Answer off = call("PATCH", loop + "/state",
                    {{"enabled", false},
                     {"reason", "rail"},
                     {"reason_code", "budget"},
                     {"reason_params", {{"spent", 2}}},
                     {"diagnostic", "d"}});
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.json["enabled"], false);
  EXPECT_EQ(off.json["disabled_reason"], "rail");
  // Version 2 comes from two writes, setLoop and this change of state.
  EXPECT_EQ(off.json["version"], 2);
  EXPECT_EQ(call("GET", loop + "/status").json["state"], "disabled");
  // enabled must be present and a boolean, and reason_params must be an object.
  for (const json& bad : {json{{"reason", "no enabled"}}, json{{"enabled", "no"}},
                          json{{"enabled", false}, {"reason_params", "x"}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(call("PATCH", loop + "/state", bad).status, 422);
  }
  // A platform from before structured reasons takes only the plain form.
  ASSERT_FALSE(sb().setLoop("b1", {{"enabled", true}, {"legacy_state_write", true}}).is_null());
  EXPECT_EQ(call("PATCH", loop + "/state",
                 {{"enabled", false}, {"reason", "r"}, {"reason_code", "budget"}})
                .status,
            422);
  // The same change without reason_code passes, so the refusal above was due to that member and
  // not to switching the loop off.
  EXPECT_EQ(call("PATCH", loop + "/state", {{"enabled", false}, {"reason", "r"}}).status, 200);
}

// A platform from before the "idle_waiting" loop state refuses heartbeats that report it
// for that board, and takes every other state and board.
TEST_F(SandboxRules, LegacyLoopStatesRefuseIdleWaiting) {
  ASSERT_FALSE(sb().setLoop("b1", {{"enabled", false}, {"legacy_loop_states", true}}).is_null());
  struct Case {
    std::string board;
    std::string state;
    int status;
  };
  // The first row is the one refused; each other row changes either the state or the board, which
  // shows that both must match.
  const Case cases[] = {
      {"b1", "idle_waiting", 422},
      {"b1", "parked", 200},
      {"b1", "ticking", 200},
      {"b9", "idle_waiting", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.board + " " + c.state);
    Answer beat = call("POST", "/api/agents/me/heartbeat",
                       {{"loop_board_id", c.board}, {"loop_state", c.state}}, kWorkKey2);
    EXPECT_EQ(beat.status, c.status) << beat.body;
  }
  // The setting is visible in the state as well, so a test can check which behaviour a board was
  // given.
  EXPECT_EQ(sb().state()["boards"][0]["loop"]["legacy_loop_states"], true);
}

TEST_F(SandboxRules, WorkspacesOutsideTheAgentsAllowanceAreForbidden) {
  // The same request with both keys: the workspace exists and can be read, so the 403 depends on
  // the agent that asks.
  EXPECT_EQ(call("GET", "/api/workspaces/other/boards", nullptr, kWorkKey2).status, 403);
  EXPECT_EQ(call("GET", "/api/workspaces/other/boards", nullptr, kWorkKey1).status, 200);
  // Listing does not refuse; it leaves out the workspaces the agent may not enter.
  Answer listed = call("GET", "/api/workspaces", nullptr, kWorkKey2);
  ASSERT_EQ(listed.json.size(), 1u);
  EXPECT_EQ(listed.json[0]["slug"], "demo");
  // A board of another workspace is not found through this one.
  EXPECT_EQ(call("GET", "/api/workspaces/demo/boards/b9").json["error_code"], "board_not_found");
}

TEST_F(SandboxRules, StateShowsAllOfIt) {
  // This request makes the one reservation counted below, so it must come before the state is
  // read. It sends an empty object, whereas a null body would send nothing.
  ASSERT_EQ(
      call("POST", "/api/workspaces/demo/agents/agent-1/next-assignment", json::object()).status,
      200);
  // An approval needs neither an id nor a card from the caller, and starts out pending.
  ASSERT_FALSE(sb().createApproval({{"workspace", "demo"}}).is_null());
  json s = sb().state();
  for (const char* key : {"users", "agents", "workspaces", "boards", "cards", "notes", "executions",
                          "approvals", "reservations", "merge_queue"}) {
    EXPECT_TRUE(s.contains(key)) << key;
  }
  EXPECT_EQ(s["reservations"].size(), 1u);
  EXPECT_EQ(s["approvals"][0]["status"], "pending");
  // From here on the values were not set by this test: they come from the fixture's seed and show
  // that its details reach the state unchanged.
  json b1 = s["boards"][0];
  EXPECT_EQ(b1["repos"][0]["integration_branch"], "develop");
  EXPECT_TRUE(b1.contains("definition"));
  EXPECT_TRUE(b1.contains("loop"));
  EXPECT_EQ(card("waiting")["depends_on"], json({"open-dep"}));
  EXPECT_EQ(card("urgent")["context"], json({{"ci", "green"}}));
  EXPECT_EQ(s["workspaces"][0]["assignment_llm"]["review"]["tier"], "premium");
}

}  // namespace
}  // namespace harbinet::sandbox_test
