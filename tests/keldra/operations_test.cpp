// Every platform operation against keldra-sandbox, in one table: what the platform
// receives (method, raw target, body, headers), read back from the sandbox's request log,
// so each path, query order and body is pinned once.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/text.h"
#include "keldra/client.h"
#include "log_lines.h"
#include "testing/sandbox.h"

namespace harbinet::keldra {
namespace {

using nlohmann::json;

// Drives Client against a seeded sandbox and checks what arrived, plus results and log lines where
// they matter. The table test runs its rows in order over one client and one sandbox, so later
// rows rely on what earlier ones created, such as a review note or an execution id. The remaining
// tests each start their own sandbox and cover review note deletion and the logging of
// reservations. The key here must equal the agent's api_key in the seed, and it is also what the
// Authorization header is compared with.
constexpr const char* kKey = "kld_agent_one_0123456789";

// A workspace slug with a space and a card id with a space and a non-ASCII letter: both
// reach the platform percent-encoded in the path.
constexpr const char* kSeed = R"({
  "users": [{"id": "user-ada", "name": "Ada"}],
  "workspaces": [{
    "id": "ws-team", "slug": "team space",
    "workspace_config": {"pipeline_config": {"version": 1, "stages": [
      {"role": "implement",
       "discover": {"strategy": "unassigned_or_rework", "column_type": "backlog"},
       "claim": {"participant_role": "hero", "execution_action": "implement_card"},
       "llm": {"enabled": true, "stage": "implement", "provider": "claude", "model": "opus"}}]}},
    "prompt_configs": [{"id": "p1", "slug": "implement", "stage": "implement",
                        "team_role": "implement", "content": "Do it"}],
    "boards": [{
      "id": "board-1", "columns": ["backlog", "active", "review", "done"],
      "repos": [{"id": "repo-1", "slug": "runner", "url": "https://git.example/runner.git"}],
      "definition": {"scope": "The runner", "content": {"constraints": ["no globals"]}},
      "loop": {"enabled": true, "loop_prompt": "go"},
      "cards": [{"id": "card 1\u00e9", "column_type": "backlog", "title": "First",
                 "priority": "high"},
                {"id": "card-2", "column_type": "done", "title": "Second"}],
      "notes": [{"id": "note-pinned", "title": "Read me", "content": "Use tabs", "pinned": true}]
    }]
  }],
  "agents": [{"id": "agent-1", "api_key": "kld_agent_one_0123456789",
              "team_roles": ["implement"], "budget_usd": 10}],
  "approvals": [{"id": "appr-1", "category": "deploy"}]
})";

// The workspace slug as a caller passes it; the encoded form appears only in the expected targets.
const std::string kWs = "team space";
// The same id as in the seed: there the raw string leaves the escape for the JSON parser, here the
// compiler turns it into the letter.
const std::string kCardID = "card 1\u00e9";
// Written out already encoded and not built with the client's own URL code, so an encoding error
// there cannot cancel itself out in the comparison.
const std::string kBoardPath = "/api/workspaces/team%20space/boards/board-1";
// Built from kBoardPath, which therefore has to stay defined above it: constants in one file are
// initialised in the order they are written.
const std::string kCardPath = kBoardPath + "/cards/card%201%C3%A9";

base::Context bg() { return base::Context::background(); }

// Finds a header in one log entry. Header names are case-insensitive, so both sides are lowered
// before comparing. Nothing found gives nullopt, which the Content-Type check tells apart from a
// header with an empty value.
std::optional<std::string> headerOf(const json& entry, std::string_view name) {
  for (const auto& [k, v] : entry["headers"].items()) {
    if (base::to_lower(k) == base::to_lower(name)) return v.get<std::string>();
  }
  return std::nullopt;
}

// Drops the value of a Result and keeps only success or the error, so operations with different
// result types fit the one call signature in Row.
template <class T>
base::Status ok(const base::Result<T>& r) {
  if (!r) return base::fail(r.error());
  return {};
}

struct Sent {
  std::string method;
  std::string target;  // "{exec}" stands for the execution the table opened
  std::string body;    // "" for none
};

// One operation with the requests it must cause. The name is used for the failure trace.
struct Row {
  const char* op;
  // Runs only when the loop reaches the row, so it sees the execution id that an earlier row
  // stored.
  std::function<base::Status()> call;
  // A list because one operation can send several requests: AppendDefinitionLearning reads the
  // definition, then puts back content that holds the seeded constraints next to the new learning.
  std::vector<Sent> sent;
};

// Swaps the first "{exec}" (6 characters) for the real id and returns a target without the
// placeholder unchanged. One replacement is enough, since an execution path names the id once.
std::string replaced(std::string s, const std::string& exec) {
  if (size_t at = s.find("{exec}"); at != std::string::npos) s.replace(at, 6, exec);
  return s;
}

// The order of the rows is part of the test. The review note must exist before GetCardVerdict
// reads it, participants are added before they are removed, and the execution must be opened
// before the rows that update it.
TEST(Operations, EachSendsItsDocumentedRequest) {
  auto sb = harbinet::testing::Sandbox::Start({.seed_json = kSeed});
  ASSERT_TRUE(sb) << sb.error().message();
  Client client(sb->url(), kKey);
  ASSERT_TRUE(client.Init(bg()));
  // Empties the log so that the first row's request is entry 0; anything Init sent would shift the
  // indexes below.
  sb->clearRequests();

  // Captured by reference and still empty while the table is built. The LogExecutionStartWithLLM
  // row fills it, and later calls read it then.
  std::string exec;
  // The id is not known when the rows are written, so the expected target carries a placeholder
  // that is resolved at comparison time.
  const std::string execPath = "/api/agents/agent-1/executions/{exec}";
  const BoardLoopStructuredReason structured{
      .Code = "budget_exhausted", .Params = json{{"spent", 3}}, .Diagnostic = "d"};
  // Bodies are compared as exact text, so key order counts. Most expected bodies have sorted keys;
  // those of NextAssignment and SetBoardLoopStateWithStructuredReason do not.
  const std::vector<Row> rows = {
      {"ListWorkspaces",
       [&] { return ok(client.ListWorkspaces(bg())); },
       {{"GET", "/api/workspaces", ""}}},
      {"ListBoards",
       [&] { return ok(client.ListBoards(bg(), kWs)); },
       {{"GET", "/api/workspaces/team%20space/boards", ""}}},
      {"GetBoard",
       [&] { return ok(client.GetBoard(bg(), kWs, "board-1")); },
       {{"GET", kBoardPath, ""}}},
      {"ListGitRepos",
       [&] { return ok(client.ListGitRepos(bg(), kWs, "board-1")); },
       {{"GET", kBoardPath + "/git-repos", ""}}},
      {"SearchCards",
       [&] {
         // HasAssignee set to false must still be sent as has_assignee=false and not be taken for
         // unset. The label "x y" shows the query form of a space, a plus sign.
         return ok(client.SearchCards(bg(), kWs, "board-1",
                                      {.AssigneeID = "agent-1",
                                       .ColumnType = "backlog",
                                       .ExcludeColumnType = "done",
                                       .HasAssignee = false,
                                       .Label = "x y",
                                       .Priority = "high",
                                       .Limit = 5,
                                       .AllDependenciesDone = true}));
       },
       {{"GET",
         kBoardPath +
             "/cards/search?assignee_id=agent-1&column_type=backlog&exclude_column_type=done"
             "&has_assignee=false&label=x+y&priority=high&limit=5&all_dependencies_done=true",
         ""}}},
      {"GetCard",
       [&] { return ok(client.GetCard(bg(), kWs, "board-1", kCardID)); },
       {{"GET", kCardPath, ""}}},
      {"UpdateCard",
       [&] {
         // The keys are given as title, labels but arrive as labels, title, because nlohmann::json
         // keeps object keys sorted.
         return client.UpdateCard(bg(), kWs, "board-1", kCardID,
                                  json{{"title", "First!"}, {"labels", {"feature"}}});
       },
       {{"PATCH", kCardPath, R"({"labels":["feature"],"title":"First!"})"}}},
      {"NextAssignment",
       [&] {
         // Here the body keeps role_override ahead of board_id, which is not sorted order.
         auto next = client.NextAssignment(bg(), kWs, "agent-1",
                                           {.role_override = "implement", .board_id = "board-1"});
         // Success may still mean no assignment, so the optional is tested before its card is
         // read. The seeded stage looks in the backlog and card-2 sits in done, hence the expected
         // kCardID. A failed call skips this check and reports its own error below.
         if (next && (!*next || (*next)->card.id != kCardID))
           return base::Status(base::fail("wrong card"));
         return ok(next);
       },
       {{"POST", "/api/workspaces/team%20space/agents/agent-1/next-assignment",
         R"({"role_override":"implement","board_id":"board-1"})"}}},
      {"ClaimCard",
       [&] { return client.ClaimCard(bg(), kWs, "board-1", kCardID, "agent-1"); },
       {{"POST", kCardPath + "/claim", R"({"agent_id":"agent-1"})"}}},
      {"AddCardParticipant with pipeline role",
       [&] {
         // The empty argument is the agent id, and the expected body has no agent_id key at all
         // instead of an empty one.
         return client.AddCardParticipant(bg(), kWs, "board-1", kCardID, "user-ada", "reviewer", "",
                                          "review");
       },
       {{"POST", kCardPath + "/participants",
         R"({"pipeline_role":"review","role":"reviewer","user_id":"user-ada"})"}}},
      {"RemoveCardParticipant",
       [&] { return client.RemoveCardParticipant(bg(), kWs, "board-1", kCardID, "user-ada"); },
       {{"DELETE", kCardPath + "/participants/user-ada", ""}}},
      {"AddCardParticipant with agent",
       [&] {
         // With an agent id given, agent_id joins the body. The user-ada participant was removed
         // by the row before, so this one is what the removal by pipeline role "review" finds.
         return client.AddCardParticipant(bg(), kWs, "board-1", kCardID, "agent-1", "helper",
                                          "agent-1", "review");
       },
       {{"POST", kCardPath + "/participants",
         R"({"agent_id":"agent-1","pipeline_role":"review","role":"helper","user_id":"agent-1"})"}}},
      {"RemoveCardParticipantsByRole",
       [&] { return client.RemoveCardParticipantsByRole(bg(), kWs, "board-1", kCardID, "review"); },
       {{"DELETE", kCardPath + "/participants/by-pipeline-role/review", ""}}},
      {"MoveCard",
       [&] { return client.MoveCard(bg(), kWs, "board-1", kCardID, "board-1-active", 1024); },
       {{"PATCH", kCardPath + "/move", R"({"column_id":"board-1-active","position":1024})"}}},
      {"CreateCard",
       [&] {
         // The labels list is set but empty, and it has to arrive as "labels":[] and not be left
         // out.
         auto id = client.CreateCard(bg(), kWs, "board-1",
                                     {.column_id = "board-1-backlog",
                                      .title = "Fix",
                                      .description = "d",
                                      .card_type = "bug",
                                      .priority = "low",
                                      .git_repo_slug = "runner",
                                      .labels = std::vector<std::string>{}});
         // A created card without an id would be useless to the caller, so an empty id counts as a
         // failure even though the call succeeded.
         if (id && id->empty()) return base::Status(base::fail("no id"));
         return ok(id);
       },
       {{"POST", kBoardPath + "/cards",
         R"({"card_type":"bug","column_id":"board-1-backlog","description":"d",)"
         R"("git_repo_slug":"runner","labels":[],"priority":"low","title":"Fix"})"}}},
      {"AddCardDependency",
       [&] { return client.AddCardDependency(bg(), kWs, "board-1", kCardID, "card-2"); },
       {{"POST", kCardPath + "/dependencies", R"({"depends_on_card_id":"card-2"})"}}},
      {"CreateNote",
       [&] {
         // In a body the card id travels as plain JSON text, with its space and é unchanged;
         // percent-encoding is for paths and queries.
         return client.CreateNote(bg(), kWs, "board-1",
                                  {.card_id = kCardID,
                                   .kind = "system",
                                   .title = "Parked",
                                   .content = "why",
                                   .failure_class = "infra",
                                   .pinned = true});
       },
       {{"POST", kBoardPath + "/notes",
         R"({"card_id":"card 1é","content":"why","failure_class":"infra","kind":"system",)"
         R"("pinned":true,"title":"Parked"})"}}},
      {"CreateReviewNote",
       [&] { return client.CreateReviewNote(bg(), kWs, "board-1", kCardID, "approve", "good"); },
       {{"POST", kBoardPath + "/notes",
         R"({"card_id":"card 1é","content":"good","kind":"review_verdict","pinned":false,)"
         R"("title":"Review: card 1é — approve"})"}}},
      {"GetCardVerdict",
       [&] {
         // Reads the verdict left by the CreateReviewNote row above, whose decision was "approve".
         // Moving this row ahead of that one would leave no verdict to find.
         auto v = client.GetCardVerdict(bg(), kWs, "board-1", kCardID);
         // The call can succeed without a verdict, so the optional is checked before the decision
         // is read.
         if (v && (!*v || (*v)->decision != "approve"))
           return base::Status(base::fail("no verdict"));
         return ok(v);
       },
       {{"GET", kCardPath + "/verdict", ""}}},
      {"GetCardReviewNotes",
       [&] { return ok(client.GetCardReviewNotes(bg(), kWs, "board-1", kCardID)); },
       {{"GET", kBoardPath + "/notes?card_id=card+1%C3%A9", ""}}},
      {"AppendDefinitionLearning",
       [&] { return client.AppendDefinitionLearning(bg(), kWs, "board-1", "small PRs"); },
       {{"GET", kBoardPath + "/definitions", ""},
        {"PUT", kBoardPath + "/definitions",
         R"({"content":{"constraints":["no globals"],"reviewer_learnings":["small PRs"]}})"}}},
      {"GetProjectDirectives",
       [&] {
         // The record is thrown away because only the two requests matter here, the context first
         // and then the notes.
         ProjectDirectives d;
         return client.GetProjectDirectives(bg(), kWs, "board-1", d);
       },
       {{"GET", kBoardPath + "/context", ""}, {"GET", kBoardPath + "/notes", ""}}},
      {"LogExecutionStartWithLLM",
       [&] {
         // Opens the execution that the update, cost, warning and failure rows below work on.
         // Unlike LogExecutionStart further down, it sends the prompt slug, model and provider.
         auto id = client.LogExecutionStartWithLLM(bg(), {.agent_id = "agent-1",
                                                          .workspace_slug = kWs,
                                                          .action = "implement_card",
                                                          .board_id = "board-1",
                                                          .card_id = kCardID,
                                                          .input_summary = "implement",
                                                          .role = "implement",
                                                          .prompt_slug = "implement",
                                                          .model = "opus",
                                                          .provider = "claude"});
         // Stored only on success. On failure the assertion in the loop ends the test, so no later
         // row runs with an empty id.
         if (id) exec = *id;
         return ok(id);
       },
       {{"POST", "/api/agents/agent-1/executions",
         R"({"action":"implement_card","board_id":"board-1","card_id":"card 1é",)"
         R"("input_summary":"implement","model":"opus","prompt_slug":"implement",)"
         R"("provider":"claude","role":"implement","workspace_slug":"team space"})"}}},
      {"LogExecutionUpdate",
       [&] { return client.LogExecutionUpdate(bg(), "agent-1", exec, "running", "half way"); },
       {{"PATCH", execPath, R"({"output_summary":"half way","status":"running"})"}}},
      {"UpdateExecutionPrompt",
       [&] { return client.UpdateExecutionPrompt(bg(), "agent-1", exec, "Do it"); },
       {{"PATCH", execPath, R"({"input_prompt":"Do it"})"}}},
      {"UpdateExecutionCost",
       [&] { return client.UpdateExecutionCost(bg(), "agent-1", exec, 1200, 0.5); },
       {{"PATCH", execPath, R"({"cost_usd":0.5,"tokens_used":1200})"}}},
      {"LogExecutionUpdateWithMetrics",
       [&] {
         // The three numbers are tokens, cost and seconds, in that order: 1500, 0.75 and 12.5 land
         // in tokens_used, cost_usd and duration_seconds.
         return client.LogExecutionUpdateWithMetrics(bg(), "agent-1", exec, "completed", "done",
                                                     1500, 0.75, 12.5);
       },
       {{"PATCH", execPath,
         R"({"cost_usd":0.75,"duration_seconds":12.5,"output_summary":"done",)"
         R"("status":"completed","tokens_used":1500})"}}},
      {"LogExecutionUpdateWithShipWarnings",
       [&] {
         // The warnings arrive as a JSON array next to the status and summary, and no metric keys
         // are sent.
         return client.LogExecutionUpdateWithShipWarnings(bg(), "agent-1", exec, "completed",
                                                          "shipped", {"no protection"});
       },
       {{"PATCH", execPath,
         R"({"output_summary":"shipped","ship_warnings":["no protection"],"status":"completed"})"}}},
      {"PostExecutionWarning",
       [&] {
         return client.PostExecutionWarning(bg(), "agent-1", exec, "approval_poll_deadline",
                                            "still pending", kCardID);
       },
       {{"POST", execPath + "/warnings",
         R"({"card_id":"card 1é","kind":"approval_poll_deadline","message":"still pending"})"}}},
      {"FailExecution",
       [&] { return client.FailExecution(bg(), "agent-1", exec, "boom"); },
       {{"PATCH", execPath, R"({"error_message":"boom","status":"failed"})"}}},
      {"LogExecutionStart",
       [&] {
         // Takes the same parameters as the LLM variant but must leave out prompt slug, model and
         // provider even when they are filled in. The empty board_id, card_id and role disappear
         // as well, leaving three keys. The new id is not stored, so exec keeps naming the first
         // execution.
         return ok(client.LogExecutionStart(bg(), {.agent_id = "agent-1",
                                                   .workspace_slug = kWs,
                                                   .action = "rework_card",
                                                   .board_id = "",
                                                   .card_id = "",
                                                   .input_summary = "rework",
                                                   .role = "",
                                                   .prompt_slug = "dropped",
                                                   .model = "dropped",
                                                   .provider = "dropped"}));
       },
       {{"POST", "/api/agents/agent-1/executions",
         R"({"action":"rework_card","input_summary":"rework","workspace_slug":"team space"})"}}},
      {"GetBudgetStatus",
       [&] { return ok(client.GetBudgetStatus(bg())); },
       {{"GET", "/api/agents/me/budget-status", ""}}},
      {"EnqueueForMerge",
       [&] {
         // The path names only the workspace, so the card id goes into the body. The last two
         // arguments are the pull request's branch and then the integration branch; swapping them
         // would still compile, but the body check would catch it.
         return client.EnqueueForMerge(bg(), kWs, kCardID, "repo-1", "https://git.example/pr/1",
                                       "card/1", "develop");
       },
       {{"POST", "/api/workspaces/team%20space/merge-queue/enqueue",
         R"({"card_id":"card 1é","integration_branch":"develop","pr_branch":"card/1",)"
         R"("pr_url":"https://git.example/pr/1","repo_id":"repo-1"})"}}},
      {"GetPromptConfigs",
       [&] { return ok(client.GetPromptConfigs(bg(), kWs, "implement")); },
       {{"GET", "/api/workspaces/team%20space/prompt-configs?team_role=implement", ""}}},
      {"GetApprovalStatus",
       [&] { return ok(client.GetApprovalStatus(bg(), kWs, "appr-1")); },
       {{"GET", "/api/workspaces/team%20space/approvals/appr-1", ""}}},
      {"GetBoardLoop",
       [&] { return ok(client.GetBoardLoop(bg(), kWs, "board-1")); },
       {{"GET", kBoardPath + "/loop", ""}}},
      {"GetLoopReadiness",
       [&] { return ok(client.GetLoopReadiness(bg(), kWs, "board-1")); },
       {{"GET", kBoardPath + "/loop/readiness", ""}}},
      {"GetLoopStatus",
       [&] { return ok(client.GetLoopStatus(bg(), kWs, "board-1")); },
       {{"GET", kBoardPath + "/loop/status", ""}}},
      {"GetLoopHistory",
       [&] { return ok(client.GetLoopHistory(bg(), kWs, "board-1")); },
       {{"GET", kBoardPath + "/loop/history", ""}}},
      {"SetBoardLoopState",
       [&] { return client.SetBoardLoopState(bg(), kWs, "board-1", true, "resume"); },
       {{"PATCH", kBoardPath + "/loop/state", R"({"enabled":true,"reason":"resume"})"}}},
      {"SetBoardLoopStateWithStructuredReason",
       [&] {
         // The call has no enabled argument, yet the body says "enabled":false: this variant only
         // switches the loop off. The code, params and diagnostic follow the plain reason as
         // separate keys.
         return client.SetBoardLoopStateWithStructuredReason(bg(), kWs, "board-1", "budget",
                                                             structured);
       },
       {{"PATCH", kBoardPath + "/loop/state",
         R"({"enabled":false,"reason":"budget","reason_code":"budget_exhausted",)"
         R"("reason_params":{"spent":3},"diagnostic":"d"})"}}},
  };

  // Index of the next log entry not yet compared. The log is never cleared between rows, so it
  // runs on across the whole table.
  size_t seen = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.op);
    base::Status st = row.call();
    // Stops the whole test and not just the row, because later rows depend on the state this one
    // leaves.
    ASSERT_TRUE(st) << st.error().message();
    json log = sb->requests();
    // The exact count catches an extra or missing request. It must be an assertion that stops:
    // indexing a const json array past its end is undefined, and one surplus entry would misalign
    // the rows after it.
    ASSERT_EQ(log.size(), seen + row.sent.size()) << log.dump(2);
    for (const Sent& want : row.sent) {
      const json& got = log[seen++];
      EXPECT_EQ(got["method"], want.method);
      // The target is compared undecoded, so a wrongly encoded character shows up here.
      EXPECT_EQ(got["target"], replaced(want.target, exec));
      EXPECT_EQ(got["body"], want.body);
      EXPECT_EQ(headerOf(got, "Authorization"), std::string("Bearer ") + kKey);
      // A request without a body must not announce a content type at all; one with a body must say
      // JSON.
      if (want.body.empty()) {
        EXPECT_EQ(headerOf(got, "Content-Type"), std::nullopt);
      } else {
        EXPECT_EQ(headerOf(got, "Content-Type"), "application/json");
      }
      // Integer division keeps the hundreds digit, so 200, 201 and 204 all give 2 and a 404 gives
      // 4. The sandbox must accept the request, not merely receive it.
      EXPECT_EQ(got["status"].get<int>() / 100, 2) << got.dump();
    }
  }
}

// The listing, then one deletion per listed note in the listed order.
TEST(Operations, DeleteCardReviewNotesDeletesEachListedNote) {
  auto sb = harbinet::testing::Sandbox::Start({.seed_json = kSeed});
  ASSERT_TRUE(sb) << sb.error().message();
  Client client(sb->url(), kKey);
  for (const char* decision : {"approve", "request_changes"}) {
    ASSERT_TRUE(client.CreateReviewNote(bg(), kWs, "board-1", kCardID, decision, "f"));
  }
  auto notes = client.GetCardReviewNotes(bg(), kWs, "board-1", kCardID);
  ASSERT_TRUE(notes) << notes.error().message();
  // The loop below indexes entries 0 and 1, so the test stops here if the listing has another
  // size.
  ASSERT_EQ(notes->size(), 2u);
  // Drops the two creations and the listing from the log, so the count below covers
  // DeleteCardReviewNotes alone.
  sb->clearRequests();

  ASSERT_TRUE(client.DeleteCardReviewNotes(bg(), kWs, "board-1", kCardID));
  json log = sb->requests();
  // One listing plus two deletions makes three requests.
  ASSERT_EQ(log.size(), 3u) << log.dump(2);
  EXPECT_EQ(log[0]["target"], kBoardPath + "/notes?card_id=card+1%C3%A9");
  // Entry 0 is the listing, so note i belongs to entry i + 1. The ids come from the listing taken
  // before the deletion, which fixes the order as well as the set.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(log[i + 1]["method"], "DELETE");
    EXPECT_EQ(log[i + 1]["target"], kBoardPath + "/notes/" + (*notes)[i].id);
  }
  auto after = client.GetCardReviewNotes(bg(), kWs, "board-1", kCardID);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  // The board's own pinned note is not the card's and stays.
  json state = sb->state();
  // Two created notes and the pinned one make three; with the two deleted, one is left.
  ASSERT_EQ(state["notes"].size(), 1u);
  EXPECT_EQ(state["notes"][0]["id"], "note-pinned");
}

// A deletion that fails is logged and the others still happen.
TEST(Operations, DeleteCardReviewNotesGoesOnPastAFailedDeletion) {
  auto sb = harbinet::testing::Sandbox::Start({.seed_json = kSeed});
  ASSERT_TRUE(sb) << sb.error().message();
  Client client(sb->url(), kKey);
  // Three notes, so that the failing one in the middle has a deletion both before and after it.
  for (const char* decision : {"a", "b", "c"}) {
    ASSERT_TRUE(client.CreateReviewNote(bg(), kWs, "board-1", kCardID, decision, "f"));
  }
  auto notes = client.GetCardReviewNotes(bg(), kWs, "board-1", kCardID);
  ASSERT_TRUE(notes) << notes.error().message();
  ASSERT_EQ(notes->size(), 3u);
  // The id is copied now because the fault, the remaining note and the log line are all checked
  // against it.
  const std::string second = (*notes)[1].id;
  // The path here is written decoded, with a real space in the slug, unlike the encoded targets in
  // the request log. Naming the method and the one note leaves the listing and the other deletions
  // unaffected.
  sb->addFault({{"method", "DELETE"},
                {"path", "/api/workspaces/team space/boards/board-1/notes/" + second},
                {"action", "respond"},
                {"status", 500}});
  sb->clearRequests();

  // Capturing starts only after the setup, and the previous logger returns when this object goes
  // out of scope.
  testing::LogLines logs;
  // The call still reports success although one deletion was answered with 500; the warning in the
  // log is where the failure shows.
  ASSERT_TRUE(client.DeleteCardReviewNotes(bg(), kWs, "board-1", kCardID));
  // One listing and three deletions: the failed one is neither skipped nor sent a second time. The
  // count is taken before the next listing adds its own request.
  EXPECT_EQ(sb->requests().size(), 4u);
  auto left = client.GetCardReviewNotes(bg(), kWs, "board-1", kCardID);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  // Only the note whose deletion failed may remain, which shows that the third was still attempted
  // after the second.
  EXPECT_EQ((*left)[0].id, second);
  auto warned = logs.with("failed to delete review note");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("level=WARN"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("note_id=" + second), std::string::npos) << warned[0];
  // The text handler quotes this value because it holds spaces. The match stops after the status,
  // so the rest of the error text is left open.
  EXPECT_NE(warned[0].find("error=\"keldra API error (HTTP 500)"), std::string::npos) << warned[0];
}

// A reserved card is logged with what was reserved; an answer without a card is not.
TEST(Operations, NextAssignmentLogsTheReservation) {
  auto sb = harbinet::testing::Sandbox::Start({.seed_json = kSeed});
  ASSERT_TRUE(sb) << sb.error().message();
  Client client(sb->url(), kKey);
  testing::LogLines logs;
  auto next = client.NextAssignment(bg(), kWs, "agent-1", {});
  // Two things can go wrong, a failed call or a success without an assignment, and the message
  // tells them apart. Reading the error is valid only in the first case.
  ASSERT_TRUE(next && *next) << (next ? "no work" : next.error().message());
  auto reserved = logs.with("next-assignment reserved");
  ASSERT_EQ(reserved.size(), 1u);
  // One search string pins the order of the fields as well as their values. Only the card id is
  // quoted, since it contains a space. The role, action and model come from the seeded pipeline
  // stage.
  EXPECT_NE(reserved[0].find(R"(card_id="card 1é" title=First priority=high column=backlog )"
                             R"(role=implement stage_action=implement_card model=opus)"),
            std::string::npos)
      << reserved[0];

  // Replaces the platform's answer with an assignment whose card has a title but no id. The *
  // stands in for the workspace slug.
  sb->addFault({{"path", "/api/workspaces/*/agents/agent-1/next-assignment"},
                {"action", "respond"},
                {"status", 200},
                {"body", {{"card", {{"title", "no id"}}}, {"role", "implement"}}}});
  auto empty = client.NextAssignment(bg(), kWs, "agent-1", {});
  // The caller still receives the assignment as it was sent; the missing id affects only the
  // logging.
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->card.title, "no id");
  // Still the one line from the first call, so the second answer added none.
  EXPECT_EQ(logs.with("next-assignment reserved").size(), 1u);
}

}  // namespace
}  // namespace harbinet::keldra
