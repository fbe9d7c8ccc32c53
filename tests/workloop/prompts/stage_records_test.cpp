// The platform reads and writes around a stage's agent run, against keldra-sandbox.
#include "workloop/prompts/stage_records.h"

#include <gtest/gtest.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "testing/log_capture.h"
#include "testing/sandbox.h"

namespace harbinet::workloop {
namespace {

using nlohmann::json;
using telemetry::Level;

// Has to equal the api_key of agent-r in the seed below, since the client presents this key to the
// sandbox.
constexpr char kAgentKey[] = "kld_agent_rec_0123456789";

// Board b1 carries a definition, a pinned note and two verdicts on card c1 that share one title
// and differ in text and time. Card c2 and board b2 have none of these, so they serve as the empty
// cases. The expected strings in the tests are built from these values, so a change here has to be
// made there as well.
constexpr char kSeed[] = R"({
  "workspaces": [{"id": "ws", "slug": "demo", "boards": [
    {"id": "b1", "columns": ["backlog", "review"],
     "definition": {"scope": "Billing service.",
                    "content": {"constraints": ["No global state"],
                                "coding_standards": "clang-format"}},
     "cards": [{"id": "c1", "column_type": "review"}, {"id": "c2", "column_type": "backlog"}],
     "notes": [
       {"title": "Read first", "content": "Every change has a test.", "pinned": true},
       {"card_id": "c1", "kind": "review_verdict", "title": "Review: c1 — request_changes",
        "content": "a.go:3 nil deref", "created_at": "2026-01-02T10:00:00Z"},
       {"card_id": "c1", "kind": "review_verdict", "title": "Review: c1 — request_changes",
        "content": "a.go:3 still unchecked", "created_at": "2026-01-03T10:00:00Z"}]},
    {"id": "b2", "columns": ["backlog"]}]}],
  "agents": [{"id": "agent-r", "api_key": "kld_agent_rec_0123456789"}]
})";

// Each test gets its own sandbox, so injected faults, opened executions and the request log do not
// leak from one test into the next.
class StageRecordsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use sb_ and client_
  // without checking them. The client comes last because it needs the address of the running
  // sandbox.
  void SetUp() override {
    auto started = testing::Sandbox::Start({.seed_json = kSeed});
    ASSERT_TRUE(started) << started.error().message();
    sb_.emplace(std::move(*started));
    client_ = std::make_unique<keldra::Client>(sb_->url(), kAgentKey);
  }

  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded with
  // EXPECT and reported as an empty id. Callers assert that the id is not empty before going on.
  std::string openExecution() {
    auto id = client_->LogExecutionStart(ctx_, {.agent_id = "agent-r",
                                                .workspace_slug = "demo",
                                                .action = "review_card",
                                                .board_id = "b1",
                                                .card_id = "c1",
                                                .input_summary = "review"});
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }

  // Takes a new snapshot of the sandbox state on each call, so a test sees the effect of the call
  // it has just made. An unknown id fails the test and yields a null JSON value.
  json execution(const std::string& id) {
    const json state = sb_->state();
    for (const auto& e : state["executions"]) {
      if (e["id"] == id) return e;
    }
    ADD_FAILURE() << "no execution " << id;
    return json();
  }

  size_t requestCount() { return sb_->requests().size(); }

  base::Context ctx_ = base::Context::background();
  // Declared before client_ so that it is destroyed after it: the client never outlives the server
  // it talks to.
  std::optional<testing::Sandbox> sb_;
  std::unique_ptr<keldra::Client> client_;
};

TEST_F(StageRecordsTest, DirectivesAsPromptText) {
  testing::LogCapture logs;
  // The text joins the scope, the mandatory rules and the pinned note, in that order. The two
  // review verdicts on the same board are not pinned and must stay out of it.
  EXPECT_EQ(fetchDirectives(ctx_, *client_, "demo", "b1"),
            "PROJECT SCOPE:\nBilling service.\n\n## MANDATORY\n\nCONSTRAINTS:\n- No global "
            "state\n\nCODING STANDARDS:\nclang-format\n\nNOTE — Read first:\nEvery change has a "
            "test.");
  EXPECT_EQ(fetchDirectives(ctx_, *client_, "demo", "b2"), "") << "a board without any";
  EXPECT_FALSE(logs.find("failed to fetch project directives, proceeding without"));
}

TEST_F(StageRecordsTest, DirectivesFailureGivesEmptyText) {
  // The definition read succeeds; the notes read breaks off: nothing partial is used.
  // Several: the transport may retry a GET once on a connection that died.
  sb_->addFault(
      {{"path", "/api/workspaces/demo/boards/b1/notes"}, {"action", "reset"}, {"times", 3}});
  testing::LogCapture logs;
  // The definition alone would have given a usable scope, yet the result is empty: a caller gets
  // the full directives or none, never a set that silently lacks the notes.
  EXPECT_EQ(fetchDirectives(ctx_, *client_, "demo", "b1"), "");
  auto line = logs.find("failed to fetch project directives, proceeding without");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, Level::Warn);
  EXPECT_NE(line->attrs.at("error").find("fetching notes"), std::string::npos)
      << line->attrs.at("error");
}

TEST_F(StageRecordsTest, ReviewHistoryInPlatformOrder) {
  // Both verdicts appear although their titles are equal, so nothing is merged by title; the
  // creation time tells them apart. The pinned note belongs to no card and is left out.
  EXPECT_EQ(fetchReviewHistory(ctx_, *client_, "demo", "b1", "c1"),
            "--- Review: c1 — request_changes (created 2026-01-02T10:00:00Z) ---\na.go:3 nil "
            "deref\n\n--- Review: c1 — request_changes (created 2026-01-03T10:00:00Z) ---\na.go:3 "
            "still unchecked");
  EXPECT_EQ(fetchReviewHistory(ctx_, *client_, "demo", "b1", "c2"), "") << "no notes";

  sb_->addFault({{"path", "/api/workspaces/demo/boards/b1/notes"},
                 {"action", "respond"},
                 {"status", 500},
                 {"body", "{\"error\":\"down\"}"}});
  testing::LogCapture logs;
  // A failed read returns the same empty text as a card without notes. Only the warning tells the
  // two apart.
  EXPECT_EQ(fetchReviewHistory(ctx_, *client_, "demo", "b1", "c1"), "");
  auto line = logs.find("failed to fetch review notes, mediator will operate without history");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, Level::Warn);
  EXPECT_EQ(line->attrs.at("card_id"), "c1");
  EXPECT_NE(line->attrs.at("error").find("500"), std::string::npos) << line->attrs.at("error");
}

TEST_F(StageRecordsTest, PersistPromptOnlyWithEverythingKnown) {
  const std::string exec = openExecution();
  ASSERT_FALSE(exec.empty());

  // Counted after openExecution, which sends a request of its own.
  const size_t before = requestCount();
  persistPrompt(ctx_, *client_, "", exec, "prompt");
  persistPrompt(ctx_, *client_, "agent-r", "", "prompt");
  persistPrompt(ctx_, *client_, "agent-r", exec, "");
  EXPECT_EQ(requestCount(), before) << "nothing is sent without agent, execution and prompt";
  // A newly opened execution has an empty prompt, so this also shows that none of the three calls
  // wrote to it.
  EXPECT_EQ(execution(exec)["input_prompt"], "");

  persistPrompt(ctx_, *client_, "agent-r", exec, "You are a code review agent.\nCARD_ID: c1");
  EXPECT_EQ(execution(exec)["input_prompt"], "You are a code review agent.\nCARD_ID: c1");

  // Added only after the successful write above, and limited to PATCH, the method that carries the
  // update.
  sb_->addFault({{"method", "PATCH"},
                 {"path", "/api/agents/agent-r/executions/*"},
                 {"action", "respond"},
                 {"status", 503}});
  testing::LogCapture logs;
  // A failed write ends in a warning and does not stop the caller: the stored prompt is a record,
  // and the stage can go on without it.
  persistPrompt(ctx_, *client_, "agent-r", exec, "second");
  auto line = logs.find("failed to persist rendered prompt");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, Level::Warn);
  EXPECT_EQ(line->attrs.at("execution_id"), exec);
}

TEST_F(StageRecordsTest, CompleteReviewExecution) {
  const std::string exec = openExecution();
  ASSERT_FALSE(exec.empty());
  reviewResult review;
  review.Decision = "request_changes";

  // Same guard as for the prompt: without an agent or an execution id there is no address to
  // update, so no request may go out.
  const size_t before = requestCount();
  completeReviewExecution(ctx_, *client_, "", exec, review);
  completeReviewExecution(ctx_, *client_, "agent-r", "", review);
  EXPECT_EQ(requestCount(), before);

  completeReviewExecution(ctx_, *client_, "agent-r", exec, review);
  json e = execution(exec);
  EXPECT_EQ(e["status"], "completed");
  // The summary is built from the decision alone; the review's other fields were left at their
  // defaults.
  EXPECT_EQ(e["output_summary"], "Review: request_changes");

  // Resetting three times leaves room for the transport to repeat the request on a new connection
  // without getting through.
  sb_->addFault({{"path", "/api/agents/agent-r/executions/*"}, {"action", "reset"}, {"times", 3}});
  testing::LogCapture logs;
  completeReviewExecution(ctx_, *client_, "agent-r", exec, review);
  auto line = logs.find("post review: failed to update execution");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, Level::Warn);
}

}  // namespace
}  // namespace harbinet::workloop
