// How the operations read the platform's answers: statuses an operation treats as a
// result (204, 404), the two kinds of 404 of the board-loop family, conflicts, the 422
// fallback of the loop-state write, server errors and malformed bodies; and how many
// requests each makes, counted in keldra-sandbox's request log.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "keldra/client.h"
#include "testing/sandbox.h"

namespace harbinet::keldra {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The same text as agent-1's api_key in kSeed; change both together, since the clients below
// present this key to a sandbox seeded from that list.
constexpr const char* kKey = "kld_agent_one_0123456789";

// The rows lean on small differences in this seed. board-1 has a loop, a definition and both
// cards; board-2 has neither loop nor definition, which gives the "not configured" and "gets one"
// rows their answers without a fault; board-legacy carries the flag that the plain-form fallback
// row needs. Card c1 already has agent-2 as a participant, so a claim by agent-1 conflicts, while
// c2 is free and has no verdict. Giving c2 a verdict or board-2 a loop would change what those
// rows test.
constexpr const char* kSeed = R"({
  "workspaces": [{
    "id": "ws-demo", "slug": "demo",
    "boards": [
      {"id": "board-1", "columns": ["backlog", "review", "done"],
       "loop": {"enabled": true},
       "definition": {"scope": "s", "content": {"keep": 1}},
       "cards": [{"id": "c1", "column_type": "backlog", "title": "held",
                  "participants": [{"agent_id": "agent-2", "role": "hero"}]},
                 {"id": "c2", "column_type": "review", "title": "free"}]},
      {"id": "board-2", "columns": ["backlog"]},
      {"id": "board-legacy", "columns": ["backlog"], "loop": {"enabled": true,
                                                              "legacy_state_write": true}}
    ]
  }],
  "agents": [{"id": "agent-1", "api_key": "kld_agent_one_0123456789", "team_roles": ["x"]},
             {"id": "agent-2", "api_key": "kld_agent_two_0123456789"}]
})";

base::Context bg() { return base::Context::background(); }

// Drops the value and keeps only success or failure, so that operations with different result
// types all fit Case::call.
template <class T>
base::Status ok(const base::Result<T>& r) {
  // The error object itself is passed on, not its text: the checks still search it with base::as
  // and base::is.
  if (!r) return base::fail(r.error());
  return {};
}

// An optional result that must be absent (204 or 404 read as "nothing").
template <class T>
base::Status none(const base::Result<std::optional<T>>& r) {
  // Three outcomes are told apart: an error passes through unchanged, a present value turns into a
  // failure, and an empty optional becomes success. A row that pairs this with succeeds()
  // therefore fails on an unexpected value as well as on an error.
  if (!r) return base::fail(r.error());
  // Here *r is the optional, so the test asks whether it holds a value, not what that value is.
  if (*r) return base::fail("expected no result");
  return {};
}

using Check = std::function<void(const base::Status&)>;

Check succeeds() {
  // GoogleTest evaluates the streamed message only when the expectation fails, so error() is not
  // called on a successful status.
  return [](const base::Status& st) { EXPECT_TRUE(st) << st.error().message(); };
}

// Passes only when an APIError can be found in the error and carries this HTTP status; a transport
// or decoding failure is not enough.
Check apiError(int status) {
  return [status](const base::Status& st) {
    // A fatal assertion returns from this lambda alone. It has to come before st.error(), which
    // has nothing to give on success, and it leaves the table loop running.
    ASSERT_FALSE(st);
    const auto* api = base::as<APIError>(st.error());
    // base::as answers with a pointer, so it must be checked before StatusCode is read.
    ASSERT_NE(api, nullptr) << st.error().message();
    EXPECT_EQ(api->StatusCode, status);
  };
}

// Suits messages whose tail a row does not want to pin, such as the parser's detail after
// "decoding board: ".
Check startsWith(std::string prefix) {
  return [prefix](const base::Status& st) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(prefix)) << st.error().message();
  };
}

// Compares the whole message, separators and newlines included; the 422 row uses it to fix the
// order and the joining of two failures.
Check textIs(std::string text) {
  return [text](const base::Status& st) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), text);
  };
}

// The error holds every one of `in` and none of `out`.
Check holds(std::vector<const base::Error*> in, std::vector<const base::Error*> out = {}) {
  // The vectors are copied into the closure but hold bare pointers, so the errors they name must
  // outlive the check. An empty `in` still demands a failure, because the status is asserted
  // before either list is read.
  return [in, out](const base::Status& st) {
    ASSERT_FALSE(st);
    for (const base::Error* e : in) EXPECT_TRUE(base::is(st.error(), *e)) << e->message();
    for (const base::Error* e : out) EXPECT_FALSE(base::is(st.error(), *e)) << e->message();
  };
}

// Completes an action with the request it applies to. The action is taken by value, so adding
// method and path leaves a shared one such as kMalformed as it was.
json fault(const char* method, const std::string& path, json action) {
  action["method"] = method;
  action["path"] = path;
  return action;
}

// Builds a canned answer. The default body has a detail but no error_code, and the loop operations
// read a 404 differently depending on that member, so rows about 404 in that family spell their
// body out.
json respond(int status, json body = json{{"detail", "injected"}}) {
  return {{"action", "respond"}, {"status", status}, {"body", std::move(body)}};
}

const json kMalformed = {{"action", "malformed_json"}};

// One row of the table: the faults are installed in order, the call runs once, and the check sees
// its status. Calls are stored as closures so that nothing is sent while the table is being built.
struct Case {
  const char* name;
  std::vector<json> faults;
  std::function<base::Status()> call;
  Check check;
  // The exact number of requests the sandbox must log for this call. 0 means the operation settled
  // the matter before sending anything; 1 on a row with a 500 also shows that the answer was not
  // retried; 2 on the loop-state rows is the structured form followed by the plain one.
  size_t requests;
};

// All rows share one sandbox and mostly one client. Only faults and the request log are cleared
// between them, so what a row writes stays for the rows after it: once board-2 has been given a
// definition, a later row can't count on it having none.
TEST(Statuses, AnswersAndRequestCounts) {
  auto sb = testing::Sandbox::Start({.seed_json = kSeed});
  ASSERT_TRUE(sb) << sb.error().message();
  Client client(sb->url(), kKey);
  // The rows that act for the linked agent need this to have succeeded, hence a fatal assertion
  // before the table is built.
  ASSERT_TRUE(client.Init(bg()));
  Client noAgent(sb->url(), kKey);  // never initialised: it knows no agent

  // Built on the slug demo, which the calls also pass, and not on the id ws-demo. A fault has to
  // name the same path as the request it is meant for.
  const std::string board = "/api/workspaces/demo/boards/board-1";
  const std::string next = "/api/workspaces/demo/agents/agent-1/next-assignment";
  const BoardLoopStructuredReason reason{
      .Code = "rail", .Params = json{{"n", 1}}, .Diagnostic = ""};
  // Board-legacy and board-1 get the same state and reason through this, so the rows differ only
  // in how the platform answers.
  auto structured = [&](const char* b) {
    return client.SetBoardLoopStateWithStructuredReason(bg(), "demo", b, "stop", reason);
  };
  // A reset on a reused connection makes the transport send the request again on a new
  // one; a client of its own keeps the count at what the operation itself sends.
  std::unique_ptr<Client> own;
  auto fresh = [&]() -> Client& {
    // Replaces and destroys the client of the previous call, so a reference obtained earlier must
    // not be used after the next fresh(). The new client is not initialised.
    own = std::make_unique<Client>(sb->url(), kKey);
    return *own;
  };
  auto directives = [&] {
    ProjectDirectives d;
    base::Status st = fresh().GetProjectDirectives(bg(), "demo", "board-1", d);
    // The directives come back through a reference rather than a result. The row using this
    // expects a failure, and the comparison requires that the failed call left the caller's object
    // at its defaults.
    EXPECT_EQ(d, ProjectDirectives{});
    return st;
  };

  // A row with an empty fault list is answered by the sandbox from the seed: "ghost" is no seeded
  // agent and gets 404, c1 is held and gets 409. The closures capture locals by reference, which
  // holds because the loop below runs them inside the same test. Where a row lists two faults for
  // one path, as the 422 row does, the first answers the first request and the second the next.
  const std::vector<Case> cases = {
      {"next assignment: 204 is no work",
       {fault("POST", next, {{"action", "respond"}, {"status", 204}, {"body", ""}})},
       [&] { return none(client.NextAssignment(bg(), "demo", "agent-1", {})); },
       succeeds(),
       1},
      {"next assignment: nothing fits the agent's roles is 204 too",
       {},
       [&] { return none(client.NextAssignment(bg(), "demo", "agent-1", {})); },
       succeeds(),
       1},
      {"next assignment: 404 is an APIError",
       {},
       [&] { return ok(client.NextAssignment(bg(), "demo", "ghost", {})); },
       apiError(404),
       1},
      {"next assignment: malformed answer",
       {fault("POST", next, kMalformed)},
       [&] { return ok(client.NextAssignment(bg(), "demo", "agent-1", {})); },
       startsWith("unmarshaling next-assignment response: "),
       1},
      {"verdict: 404 is no verdict yet",
       {},
       [&] { return none(client.GetCardVerdict(bg(), "demo", "board-1", "c2")); },
       succeeds(),
       1},
      {"verdict: 500",
       {fault("GET", board + "/cards/c2/verdict", respond(500))},
       [&] { return ok(client.GetCardVerdict(bg(), "demo", "board-1", "c2")); },
       apiError(500),
       1},
      {"verdict: malformed",
       {fault("GET", board + "/cards/c2/verdict", kMalformed)},
       [&] { return ok(client.GetCardVerdict(bg(), "demo", "board-1", "c2")); },
       startsWith("decoding verdict: "),
       1},
      {"verdict: connection reset",
       {fault("GET", board + "/cards/c2/verdict", {{"action", "reset"}})},
       [&] { return ok(fresh().GetCardVerdict(bg(), "demo", "board-1", "c2")); },
       startsWith("fetching verdict: "),
       1},
      {"review notes: malformed",
       {fault("GET", board + "/notes", kMalformed)},
       [&] { return ok(client.GetCardReviewNotes(bg(), "demo", "board-1", "c2")); },
       startsWith("parsing review notes: "),
       1},
      {"review notes: an empty card id would list the whole board",
       {},
       [&] { return ok(client.GetCardReviewNotes(bg(), "demo", "board-1", "")); },
       startsWith("building review notes request: GetCardReviewNotes: refusing an empty card id"),
       0},
      {"board: malformed",
       {fault("GET", board, kMalformed)},
       [&] { return ok(client.GetBoard(bg(), "demo", "board-1")); },
       startsWith("decoding board: "),
       1},
      {"card: 503 with an HTML page",
       {fault("GET", board + "/cards/c2",
              {{"action", "respond"},
               {"status", 503},
               {"body", "<html>down</html>"},
               {"content_type", "text/html"}})},
       [&] { return ok(client.GetCard(bg(), "demo", "board-1", "c2")); },
       textIs("keldra API error (HTTP 503): <html>down</html>"),
       1},
      {"claim: another agent holds the card",
       {},
       [&] { return client.ClaimCard(bg(), "demo", "board-1", "c1", "agent-1"); },
       apiError(409),
       1},
      {"board loop: 404 from a platform without the endpoint",
       {fault("GET", board + "/loop", respond(404, {{"detail", "Not Found"}}))},
       [&] { return ok(client.GetBoardLoop(bg(), "demo", "board-1")); },
       [](const base::Status& st) {
         // ErrLoopNotConfigured belongs to both kinds of 404, so a caller asking only for that
         // sees no difference. The other two sentinels tell the kinds apart, and the next row
         // expects exactly the opposite pair.
         holds({&ErrLoopEndpointUnsupported, &ErrLoopNotConfigured},
               {&ErrBoardLoopNotConfigured})(st);
         // Pins the joined text: one sentinel per line, the endpoint error first.
         EXPECT_EQ(st.error().message(),
                   ErrLoopEndpointUnsupported.message() + "\n" + ErrLoopNotConfigured.message());
       },
       1},
      {"board loop: 404 from the platform for a board without a loop",
       {},
       [&] { return ok(client.GetBoardLoop(bg(), "demo", "board-2")); },
       holds({&ErrBoardLoopNotConfigured, &ErrLoopNotConfigured}, {&ErrLoopEndpointUnsupported}),
       1},
      {"board loop: 500",
       {fault("GET", board + "/loop", respond(500))},
       [&] { return ok(client.GetBoardLoop(bg(), "demo", "board-1")); },
       startsWith("fetching board loop config: keldra API error (HTTP 500): "),
       1},
      {"loop status: 404 with error_code is an error, not an old platform",
       {},
       [&] { return ok(client.GetLoopStatus(bg(), "demo", "board-2")); },
       [](const base::Status& st) {
         // Both checks run on the same status, since a fatal failure inside the first returns only
         // from its own lambda.
         startsWith("fetching loop status: keldra API error (HTTP 404): ")(st);
         // The prefix alone would not rule out that the error also carries the sentinel for an old
         // platform.
         holds({}, {&ErrLoopEndpointUnsupported})(st);
       },
       1},
      {"loop status: 404 without error_code",
       {fault("GET", board + "/loop/status", respond(404, {{"detail", "Not Found"}}))},
       [&] { return ok(client.GetLoopStatus(bg(), "demo", "board-1")); },
       holds({&ErrLoopEndpointUnsupported}),
       1},
      {"loop readiness: any 404",
       {fault("GET", board + "/loop/readiness",
              respond(404, {{"detail", "x"}, {"error_code", "board_not_found"}}))},
       [&] { return ok(client.GetLoopReadiness(bg(), "demo", "board-1")); },
       holds({&ErrLoopReadinessUnsupported}),
       1},
      {"loop history: any 404",
       {fault("GET", board + "/loop/history", respond(404, {{"detail", "Not Found"}}))},
       [&] { return ok(client.GetLoopHistory(bg(), "demo", "board-1")); },
       holds({&ErrLoopHistoryUnsupported}),
       1},
      {"loop state: a platform that refuses the structured fields gets the plain form",
       {},
       [&] { return structured("board-legacy"); },
       succeeds(),
       2},
      {"loop state: 422 and then the plain form fails too",
       {fault("PATCH", board + "/loop/state", respond(422, {{"detail", "extra"}})),
        fault("PATCH", board + "/loop/state", respond(503, {{"detail", "down"}}))},
       [&] { return structured("board-1"); },
       textIs("structured loop-state request rejected: keldra API error (HTTP 422): "
              R"({"detail":"extra"})"
              "\nlegacy loop-state fallback failed: keldra API error (HTTP 503): "
              R"({"detail":"down"})"),
       2},
      {"loop state: 500 gets no fallback",
       {fault("PATCH", board + "/loop/state", respond(500))},
       [&] { return structured("board-1"); },
       apiError(500),
       1},
      {"learning: a failed read writes nothing",
       {fault("GET", board + "/definitions", respond(500))},
       [&] { return client.AppendDefinitionLearning(bg(), "demo", "board-1", "x"); },
       startsWith("fetching definition: keldra API error (HTTP 500): "),
       1},
      {"learning: an unreadable definition writes nothing",
       {fault("GET", board + "/definitions", kMalformed)},
       [&] { return client.AppendDefinitionLearning(bg(), "demo", "board-1", "x"); },
       startsWith("decoding definition: "),
       1},
      {"learning: a board without a definition gets one",
       {},
       [&] { return client.AppendDefinitionLearning(bg(), "demo", "board-2", "x"); },
       succeeds(),
       2},
      // The notes request goes out on the connection the context request left open; when
      // that connection dies before any answer the transport sends a GET once more on a new
      // one, so both are reset here.
      {"directives: no context, then the notes request breaks",
       {fault("GET", board + "/context", respond(404)),
        fault("GET", board + "/notes", {{"action", "reset"}, {"times", 2}})},
       directives,
       startsWith("fetching notes: "),
       3},
      {"cost: nothing to report sends nothing",
       {},
       [&] { return client.UpdateExecutionCost(bg(), "agent-1", "exec-9", 0, 0); },
       succeeds(),
       0},
      {"budget: no agent linked",
       {},
       [&] { return ok(noAgent.GetBudgetStatus(bg())); },
       textIs("no agent linked"),
       0},
      {"identifier that would change the path",
       {},
       [&] { return client.ClaimCard(bg(), "demo", "board-1", "../board-2", "agent-1"); },
       [](const base::Status& st) {
         // Put into the path unchanged, this id would give cards/../board-2/claim, which resolves
         // to a place outside cards/. The refusal names the "/" it found.
         textIs(R"(ClaimCard: refusing card id "../board-2" in the URL path: it holds "/")")(st);
         // Callers can recognise the refusal by its sentinel without reading the text.
         holds({&ErrUnsafePathID})(st);
       },
       0},
      {"blank identifier",
       {},
       [&] { return client.ClaimCard(bg(), "demo", "board-1", "", "agent-1"); },
       textIs("ClaimCard: refusing request: URL path "
              R"("/api/workspaces/demo/boards/board-1/cards//claim" contains an empty segment )"
              "(a caller-supplied ID is likely blank)"),
       0},
      {"approval polling with a zero interval",
       {},
       [&] { return ok(client.PollApproval(bg(), "demo", "a1", 0s)); },
       textIs("PollApproval: refusing polling interval 0s: it must be greater than zero"),
       0},
      {"approval polling with a negative interval",
       {},
       [&] { return ok(client.PollApproval(bg(), "demo", "a1", -5s)); },
       textIs("PollApproval: refusing polling interval -5s: it must be greater than zero"),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several rows fault the same path, for example GET on the verdict of c2, so a leftover fault
    // could answer the wrong row.
    sb->clearFaults();
    // For the first row this also discards whatever Init sent, which would otherwise be counted
    // against it.
    sb->clearRequests();
    // Fatal, because a row whose fault was not accepted would go on to test the ordinary answer
    // instead.
    for (const json& f : c.faults) ASSERT_FALSE(sb->addFault(f).is_null());
    c.check(c.call());
    // Counted even when the check has failed; the dumped log then shows which requests were sent.
    EXPECT_EQ(sb->requests().size(), c.requests) << sb->requests().dump(2);
  }
}

// The definition keeps every other member of its content; a learnings member that is not
// a list becomes one.
TEST(Statuses, LearningIsAppendedToTheWholeDefinition) {
  // A sandbox of its own, so definitions written by the table above do not reach this test.
  auto sb = testing::Sandbox::Start({.seed_json = kSeed});
  ASSERT_TRUE(sb) << sb.error().message();
  Client client(sb->url(), kKey);
  struct Step {
    const char* learning;
    json content;  // the content before the call
    json want;
  };
  // Each step sets its own starting content, so none depends on the one before. In these
  // initialisers a list of key and value pairs becomes an object and {"a", "b"} an array: step b
  // goes from ["a"] to ["a","b"], while step c finds the string "old" and ends with ["c"], not
  // with "old" kept as an entry.
  const Step steps[] = {
      {"a", {{"keep", 1}}, {{"keep", 1}, {"reviewer_learnings", {"a"}}}},
      {"b",
       {{"keep", 1}, {"reviewer_learnings", {"a"}}},
       {{"keep", 1}, {"reviewer_learnings", {"a", "b"}}}},
      {"c",
       {{"keep", 1}, {"reviewer_learnings", "old"}},
       {{"keep", 1}, {"reviewer_learnings", {"c"}}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.learning);
    // The control surface has no route for definitions; the platform's own PUT sets one.
    ASSERT_TRUE(client.jsonRequest(bg(), "PUT",
                                   sb->url() + "/api/workspaces/demo/boards/board-1/definitions",
                                   json{{"content", s.content}}));
    // Works as a read followed by a write of the definition, so members it does not know about
    // survive only if they are carried from one to the other.
    ASSERT_TRUE(client.AppendDefinitionLearning(bg(), "demo", "board-1", s.learning));
    // Looks at what the sandbox stored rather than reading back through the client, whose own
    // decoding could hide a difference.
    json state = sb->state();
    for (const json& b : state["boards"]) {
      if (b["id"] == "board-1") {
        // Compares the entire content, so losing "keep" fails as surely as a wrong list.
        EXPECT_EQ(b["definition"]["content"], s.want);
        // The PUT above sends content alone. The scope still being the seed's "s" shows that
        // neither write dropped it.
        EXPECT_EQ(b["definition"]["scope"], "s");
      }
    }
  }
}

}  // namespace
}  // namespace harbinet::keldra
