// A claimed card's run through a stage, end to end: keldra-sandbox as the platform, a real
// bare repository behind the sandbox's Gitea forge, and the fake agent played as `claude`.
// What each outcome leaves on the platform (column, labels, participants, notes, execution)
// is read back from the sandbox's state.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "forge/provider.h"
#include "harness/registry.h"
#include "llm/claude_cli.h"
#include "testing/fake_agent.h"
#include "workloop/claim/failure_routing.h"
#include "workloop/park/parking.h"
#include "workloop/ship_fixture.h"

namespace harbinet::workloop {
namespace {

using ::harbinet::testing::WriteFile;
using nlohmann::json;
using namespace std::chrono_literals;

// --- What the fake agent answers ---

json answers(const std::string& text, json before = json::array()) {
  json steps = json::array({{{"system_init", json::object()}}});
  for (const json& s : before) steps.push_back(s);
  steps.push_back({{"result", {{"text", text}, {"usage", {{"input_tokens", 1000}}}}}});
  return {{"steps", steps}};
}

json writesGreeting() {
  return answers(R"({"status": "done", "summary": "added greeting.txt"})",
                 {{{"write_file", {{"path", "greeting.txt"}, {"content", "hello\n"}}}}});
}

json failingRun() {
  return {{"steps", {{{"result", {{"is_error", true}, {"text", "Not logged in"}}}}}},
          {"exit_code", 1}};
}

// The agent's own commit, as its shell tool would make it.
json commitsFile(const std::string& path) {
  return json::array(
      {{{"write_file", {{"path", path}, {"content", "work\n"}}}},
       {{"run", {{"argv", {"git", "add", path}}}}},
       {{"run",
         {{"argv",
           {"git", "-c", "user.name=a", "-c", "user.email=a@x", "commit", "-qm", "wip"}}}}}});
}

json longRun(int ms) {
  return {{"steps",
           {{{"system_init", json::object()}},
            {{"sleep_ms", ms}},
            {{"result", {{"text", R"({"status": "done", "summary": "late"})"}}}}}}};
}

// --- Reading the platform back ---

std::vector<std::string> labelsOf(const json& card) {
  std::vector<std::string> out;
  for (const json& l : card.value("labels", json::array())) out.push_back(l);
  return out;
}

bool hasAgent(const json& card, const std::string& agent) {
  for (const json& p : card.value("participants", json::array())) {
    if (p.value("agent_id", "") == agent || p.value("user_id", "") == agent) return true;
  }
  return false;
}

bool hasLabel(const json& card, const std::string& label) {
  auto labels = labelsOf(card);
  return std::ranges::find(labels, label) != labels.end();
}

// Waits (on the condition, never on a fixed time) until pred holds; false after a minute.
template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// A sensor of the test pipeline: passes when the checkout holds the configured file.
class FilePresent final : public harness::Sensor {
 public:
  explicit FilePresent(std::string path) : path_(std::move(path)) {}
  std::string Name() const override { return "needs-file"; }
  harness::SensorKind Kind() const override { return harness::SensorKind::kComputational; }
  base::Result<harness::SensorResult> Evaluate(const base::Context&,
                                               const harness::SensorInput& in) const override {
    if (std::filesystem::exists(std::filesystem::path(in.WorkingDir) / path_)) {
      return harness::SensorResult{.Passed = true, .Summary = path_ + " present"};
    }
    return harness::SensorResult{
        .Passed = false,
        .Findings = {{.Severity = "error", .File = path_, .Message = "missing"}},
        .Summary = path_ + " missing"};
  }

 private:
  std::string path_;
};

std::shared_ptr<const harness::SensorRegistry> testSensors() {
  auto reg = std::make_shared<harness::SensorRegistry>();
  reg->Register(
      "needs-file",
      [](const base::json::Value& config) -> base::Result<std::unique_ptr<harness::Sensor>> {
        return std::unique_ptr<harness::Sensor>(
            new FilePresent(config.value("path", std::string("CHANGELOG.md"))));
      });
  return reg;
}

// Time that passes only when someone waits on it: a sleep moves the clock by its length at
// once (ending the timers it passes), so back-offs cost no real time and are on record.
class SteppingClock final : public base::Clock {
 public:
  base::SystemTime now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool sleep(const base::Context& ctx, base::Duration d) override {
    if (ctx.done()) return false;
    std::vector<base::ContextWithCancel> due;
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      now_ += std::chrono::duration_cast<base::SystemTime::duration>(d);
      std::erase_if(timers_, [&](const auto& t) {
        if (t.first > now_) return false;
        due.push_back(t.second);
        return true;
      });
    }
    for (auto& t : due) t.cancel();
    return !ctx.done();
  }
  base::ContextWithCancel with_timeout(const base::Context& parent, base::Duration d) override {
    base::ContextWithCancel scope = base::with_cancel(parent);
    std::lock_guard lock(mu_);
    timers_.emplace_back(now_ + std::chrono::duration_cast<base::SystemTime::duration>(d), scope);
    return scope;
  }
  // The waits so far, in whole seconds.
  std::vector<int64_t> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  base::SystemTime now_{};
  std::vector<int64_t> sleeps_;
  std::vector<std::pair<base::SystemTime, base::ContextWithCancel>> timers_;
};

// The stage flow on the Gitea forge with the fake agent as the loop's provider.
class StageFlow : public ShipFixture {
 protected:
  void SetUp() override {
    forgeKind_ = "gitea";
    auto claude = std::make_shared<llm::ClaudeCLI>();
    claude->ClaudeBin = "claude";
    provider_ = claude;
    ShipFixture::SetUp();
    card_.DefaultBranch = "main";
  }

  // The implement stage as the pipeline declares it, with changes.
  keldra::StageConfig Implement() { return StrategyFor("implement")->config(); }

  base::Status Tick(const keldra::StageConfig& stage,
                    std::shared_ptr<const harness::SensorRegistry> sensors = nullptr) {
    DataDrivenStrategy s(stage, std::move(sensors));
    // As the strategy's tick hands it over: the loop's context, then the card's deadline.
    base::ContextWithCancel card = loop_->CardDeadline(ctx_);
    return s.tickCard(ctx_, card.ctx, *loop_, card_);
  }

  // The one execution the tick opened.
  json TheExecution() {
    const json all = sandbox_->state()["executions"];
    EXPECT_EQ(all.size(), 1u) << all.dump(2);
    return all.empty() ? json() : all.back();
  }

  std::vector<std::string> NoteTitles() {
    std::vector<std::string> out;
    for (const json& n : NotesOf(card_.CardID)) out.push_back(n.value("title", ""));
    return out;
  }

  testing::FakeAgent fake_;
  testing::ScopedEnv sandboxEnv_{"IS_SANDBOX", "1"};
};

TEST_F(StageFlow, SuccessShipsTheCardToTheNextColumn) {
  fake_.setScenario(writesGreeting());
  auto st = Tick(Implement());
  ASSERT_TRUE(st.has_value()) << st.error().message();

  const json card = Card("card-1");
  EXPECT_EQ(card["column_type"], "review");
  EXPECT_EQ(card["pr_url"], PullURL(1));
  EXPECT_TRUE(hasAgent(card, "agent-1")) << "the hero stays on a shipped card";
  const json exec = TheExecution();
  EXPECT_EQ(exec["status"], "completed");
  EXPECT_EQ(exec["output_summary"], "Shipped: branch=runner/add-search pr=" + PullURL(1));
  EXPECT_GT(exec["tokens_used"].get<int64_t>(), 0) << "the tick's cost reaches the execution";
  ASSERT_FALSE(RemoteRev("runner/add-search").empty());
  EXPECT_EQ(
      Git(tmp_.path().string(), {"--git-dir=" + bare_, "show", "runner/add-search:greeting.txt"}),
      "hello");
  EXPECT_EQ(fake_.invocation(1)["cwd"], tmp_.sub("repos") + "/widgets");
  EXPECT_EQ(loop_->CardFailureCount("card-1"), 0);
}

// --- The ways an agent run ends, one fresh platform each ---

struct Outcome {
  const char* name;
  json scenario;
  int priorFailures;  // recorded before the tick
  bool tickFails;     // tickCard returns an error
  const char* status;
  const char* messagePrefix;  // of the execution's error message; "" when none is expected
  const char* column;
  std::vector<std::string> labels;  // present afterwards
  const char* note;                 // a note title; "" when none is expected
  bool agentStays;
  bool cardBlockedInBook;  // the failure book holds the card back afterwards
};

std::string nameOf(const ::testing::TestParamInfo<Outcome>& info) { return info.param.name; }
void PrintTo(const Outcome& c, std::ostream* os) { *os << c.name; }

json needsApproval(const std::string& approvalID) {
  return answers(R"({"status": "needs_approval", "approval_id": ")" + approvalID +
                 R"(", "summary": "drop the legacy table"})");
}

// clang-format off
const Outcome kOutcomes[] = {
    // name, agent's answer, prior failures, tick fails, execution, its message,
    // column, labels, note, agent stays, held back by the failure book
    {"AgentFailure", failingRun(), 0, true, "failed", "implement failed: ",
     "backlog", {}, "", false, false},
    {"ThresholdBlocksTheCard", failingRun(), 2, true, "failed", "implement failed: ",
     "blocked", {"blocked"}, "", false, true},
    {"BlockedAnswer", answers(R"({"status": "blocked", "summary": "needs a database"})"), 0,
     false, "aborted", "",
     "blocked", {"blocked"}, "Card blocked — parked for human follow-up", false, false},
    {"ApprovalPending", needsApproval("appr-pending"), 0, false, "aborted", "",
     "active", {"awaiting-approval"}, "Card parked awaiting human approval", false, false},
    {"ApprovalRejected", needsApproval("appr-rejected"), 0, false, "aborted", "",
     "blocked", {"blocked"}, "Card blocked — parked for human follow-up", false, true},
    {"ApprovalWithoutId", answers(R"({"status": "needs_approval", "summary": "may I?"})"), 0,
     true, "failed",
     "implement failed: stage requested approval without an approval_id; cannot track the "
     "decision",
     "backlog", {}, "", false, false},
    // Committed work that asked for an approval nobody can give is not salvaged either: a
    // human was meant to approve it.
    {"ApprovalWithoutIdAfterCommitting",
     answers(R"({"status": "needs_approval", "summary": "may I?"})", commitsFile("risky.txt")), 0,
     true, "failed",
     "implement failed: stage requested approval without an approval_id; cannot track the "
     "decision",
     "backlog", {}, "", false, false},
    {"ApprovalGranted",
     {{"scenarios",
       {{{"when", {{"run", 1}}}, {"steps", needsApproval("appr-granted")["steps"]}},
        {{"when", {{"run", 2}}}, {"steps", writesGreeting()["steps"]}}}}},
     0, false, "completed", "",
     "review", {}, "", true, false},
};
// clang-format on

class StageOutcomes : public StageFlow, public ::testing::WithParamInterface<Outcome> {
 protected:
  void SetUp() override {
    editSeed_ = [](json& seed) {
      seed["approvals"] = {{{"id", "appr-pending"}, {"card_id", "card-1"}, {"status", "pending"}},
                           {{"id", "appr-rejected"},
                            {"card_id", "card-1"},
                            {"status", "rejected"},
                            {"decision_reason", "too risky"}},
                           {{"id", "appr-granted"}, {"card_id", "card-1"}, {"status", "approved"}}};
    };
    StageFlow::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(Cases, StageOutcomes, ::testing::ValuesIn(kOutcomes), nameOf);

TEST_P(StageOutcomes, LeaveTheCardInARecordedPlace) {
  const Outcome& c = GetParam();
  for (int i = 0; i < c.priorFailures; ++i) loop_->RecordCardFailure("card-1");
  fake_.setScenario(c.scenario);
  keldra::StageConfig stage = Implement();
  stage.llm.approval_enabled = true;

  auto st = Tick(stage);
  EXPECT_EQ(st.has_value(), !c.tickFails) << (st ? "" : st.error().message());

  const json card = Card("card-1");
  EXPECT_EQ(card["column_type"], c.column);
  for (const std::string& l : c.labels) EXPECT_TRUE(hasLabel(card, l)) << l << " in " << card;
  EXPECT_EQ(hasAgent(card, "agent-1"), c.agentStays) << card["participants"];
  const json exec = TheExecution();
  EXPECT_EQ(exec["status"], c.status) << exec.dump(2);
  if (*c.messagePrefix) {
    EXPECT_TRUE(exec.value("error_message", "").starts_with(c.messagePrefix)) << exec.dump(2);
  }
  if (*c.note) {
    auto titles = NoteTitles();
    EXPECT_NE(std::ranges::find(titles, std::string(c.note)), titles.end())
        << ::testing::PrintToString(titles);
  }
  EXPECT_EQ(loop_->IsCardBlocked("card-1"), c.cardBlockedInBook);
}

// The agent stage runs under card_timeout: an agent that outlives it is stopped and the
// card is still failed and routed, by steps whose deadlines do not derive from the stage.
class StageTimeout : public StageFlow {
 protected:
  void SetUp() override {
    editConfig_ = [](config::Config& cfg) { cfg.WorkLoop.CardTimeout = 2s; };
    StageFlow::SetUp();
  }
};

TEST_F(StageTimeout, AgentOverTheCardTimeoutIsStoppedAndTheCardFailed) {
  fake_.setScenario(longRun(120000));
  const auto started = std::chrono::steady_clock::now();
  auto st = Tick(Implement());
  ASSERT_FALSE(st.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "the agent was not stopped";
  EXPECT_TRUE(fake_.records("exit").empty()) << "the agent ran to its end";

  const json exec = TheExecution();
  EXPECT_EQ(exec["status"], "failed");
  EXPECT_TRUE(
      exec.value("error_message", "")
          .starts_with("implement failed: agent run cut short (context deadline exceeded): "))
      << exec;
  ASSERT_FALSE(fake_.invocation(1).value("prompt", "").empty());
  EXPECT_EQ(exec.value("input_prompt", ""), fake_.invocation(1).value("prompt", ""))
      << "a run cut short keeps the prompt it was given";
  const json card = Card("card-1");
  EXPECT_EQ(card["column_type"], "backlog");
  EXPECT_FALSE(hasAgent(card, "agent-1"));
  // The clean-up ran although the card's time was up: the checkout is back on its default
  // branch, clean, without the card's branch.
  const std::string checkout = mgr_->BaseDir + "/" + card_.GitRepoName;
  EXPECT_EQ(Git(checkout, {"branch", "--show-current"}), "main");
  EXPECT_EQ(Git(checkout, {"status", "--porcelain"}), "");
  EXPECT_EQ(Git(checkout, {"branch", "--list", "runner/*"}), "");
}

// An agent that committed its work and then ran over the card's time is salvaged: the
// committed work ends in a pull request and the card is shipped, with the usage the cut-short
// run showed on the execution.
TEST_F(StageTimeout, CommittedWorkOfATimedOutAgentIsSalvaged) {
  json steps = json::array({{{"system_init", json::object()}}, {{"assistant", "writing"}}});
  for (const json& s : commitsFile("salvaged.txt")) steps.push_back(s);
  steps.push_back({{"sleep_ms", 120000}});
  fake_.setScenario({{"steps", steps}});
  auto st = Tick(Implement());
  EXPECT_TRUE(st.has_value()) << st.error().message();

  const json card = Card("card-1");
  EXPECT_EQ(card["column_type"], "review") << card.dump(2);
  ASSERT_EQ(Pulls().size(), 1u);
  const json exec = TheExecution();
  EXPECT_EQ(exec["status"], "completed") << exec.dump(2);
  // The one assistant message the run showed before the cut: 12 in, 34 out.
  EXPECT_EQ(exec.value("tokens_used", 0), 46) << exec.dump(2);
  EXPECT_GT(exec.value("cost_usd", 0.0), 0.0) << exec.dump(2);
}

TEST_F(StageFlow, FailedSensorGateWritesTheFindingsAndFailsTheCard) {
  fake_.setScenario(writesGreeting());
  keldra::StageConfig stage = Implement();
  stage.sensors = {{.name = "needs-file", .config = {{"path", "CHANGELOG.md"}}},
                   {.name = "no-such-sensor"}};
  auto st = Tick(stage, testSensors());
  ASSERT_TRUE(st.has_value()) << "a failed gate is an orderly failure: " << st.error().message();

  const json exec = TheExecution();
  EXPECT_EQ(exec["status"], "failed");
  EXPECT_EQ(exec["error_message"], "sensor gate failed: needs-file: CHANGELOG.md missing");
  const json card = Card("card-1");
  EXPECT_EQ(card["column_type"], "backlog");
  EXPECT_FALSE(hasAgent(card, "agent-1"));
  auto notes = NotesOf("card-1");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["title"], "Review: card-1 — sensor_fail");
  EXPECT_EQ(notes[0]["content"], "[error] needs-file CHANGELOG.md: missing");
  EXPECT_TRUE(RemoteRev("runner/add-search").empty()) << "nothing of a failed gate is pushed";
  EXPECT_EQ(loop_->CardFailureCount("card-1"), 1);
}

// A sensor that declares on_fail does not stop the flow: its decision picks the post action.
TEST_F(StageFlow, SensorWithFailureMappingLetsTheFlowGoOn) {
  fake_.setScenario(writesGreeting());
  keldra::StageConfig stage = Implement();
  stage.sensors = {{.name = "needs-file", .config = {{"path", "greeting.txt"}}, .on_pass = "ok"},
                   {.name = "needs-file", .config = {{"path", "CHANGELOG.md"}}, .on_fail = "x"}};
  stage.git.create_pr = true;
  auto st = Tick(stage, testSensors());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(NotesOf("card-1").empty());
  EXPECT_FALSE(RemoteRev("runner/add-search").empty()) << "the work was committed and pushed";
}

// --- Failure routing against platform faults ---

class Routing : public StageFlow {
 protected:
  void SetUp() override {
    clock_ = &clock;
    StageFlow::SetUp();
  }

  void Fault(const std::string& method, const std::string& path, json action) {
    action["method"] = method;
    action["path"] = path;
    sandbox_->addFault(action);
  }
  std::string ExecutionPath(const std::string& id) {
    return "/api/agents/agent-1/executions/" + id;
  }

  SteppingClock clock;
};

struct Retry {
  const char* name;
  json fault;  // on the execution's update
  bool failed;
  std::vector<int64_t> waits;
};

TEST_F(Routing, PlatformStepsRetryOnlyTransientFailures) {
  const Retry cases[] = {
      {"503 twice, then through",
       {{"action", "respond"}, {"status", 503}, {"times", 2}},
       true,
       {1, 2}},
      {"429 once", {{"action", "respond"}, {"status", 429}, {"times", 1}}, true, {1}},
      {"a dropped connection once", {{"action", "reset"}, {"times", 1}}, true, {1}},
      {"503 on every attempt",
       {{"action", "respond"}, {"status", 503}, {"times", 3}},
       false,
       {1, 2, 4}},
      {"404 is not retried", {{"action", "respond"}, {"status", 404}, {"times", 1}}, false, {}},
      {"400 is not retried", {{"action", "respond"}, {"status", 400}, {"times", 1}}, false, {}},
  };
  for (const Retry& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string exec = StartExecution("implement_card");
    const size_t waitsBefore = clock.sleeps().size();
    Fault("PATCH", ExecutionPath(exec), c.fault);
    failDocExecution(*loop_, card_, exec, "implement failed: boom");
    sandbox_->clearFaults();
    EXPECT_EQ(Execution(exec)["status"], c.failed ? "failed" : "running");
    auto waits = clock.sleeps();
    EXPECT_EQ(std::vector<int64_t>(waits.begin() + waitsBefore, waits.end()), c.waits);
  }
}

// Each step has a deadline of its own: the retries of the execution's update use up most
// of 10 s, and the move still gets all of its own retries.
TEST_F(Routing, RetriesOfOneStepDoNotStarveTheNext) {
  const std::string exec = StartExecution("implement_card");
  Fault("PATCH", ExecutionPath(exec), {{"action", "respond"}, {"status", 503}, {"times", 3}});
  Fault("GET", "/api/workspaces/acme/boards/board-1",
        {{"action", "respond"}, {"status", 502}, {"times", 2}});
  failExecutionTo(*loop_, card_, exec, "implement failed: boom", "backlog");

  EXPECT_EQ(clock.sleeps(), (std::vector<int64_t>{1, 2, 4, 1, 2}));
  EXPECT_EQ(Execution(exec)["status"], "running") << "its update never got through";
  const json card = Card("card-1");
  EXPECT_EQ(card["column_type"], "backlog");
  EXPECT_FALSE(hasAgent(card, "agent-1"));
}

TEST_F(Routing, MoveToAMissingColumnTypeStillFailsAndReleases) {
  const std::string exec = StartExecution("implement_card");
  failExecutionTo(*loop_, card_, exec, "implement failed: boom", "archive");
  EXPECT_EQ(Execution(exec)["status"], "failed");
  const json card = Card("card-1");
  EXPECT_EQ(card["column_type"], "active");
  EXPECT_FALSE(hasAgent(card, "agent-1"));
}

TEST_F(Routing, StayInColumnBelowTheThresholdOnlyFailsAndReleases) {
  const std::string exec = StartExecution("implement_card");
  keldra::StageConfig stage = Implement();
  stage.on_failure.stay_in_column = true;
  failWithConfig(*loop_, stage, card_, exec, "implement failed: boom");
  EXPECT_EQ(Execution(exec)["status"], "failed");
  const json card = Card("card-1");
  EXPECT_EQ(card["column_type"], "active");
  EXPECT_FALSE(hasLabel(card, "blocked"));
  EXPECT_FALSE(hasAgent(card, "agent-1"));
}

TEST_F(Routing, AddCardLabelWritesOnlyAMissingLabel) {
  ASSERT_TRUE(addCardLabel(ctx_, *loop_, "board-1", "card-1", "blocked").has_value());
  ASSERT_TRUE(addCardLabel(ctx_, *loop_, "board-1", "card-1", "blocked").has_value());
  ASSERT_TRUE(addCardLabel(ctx_, *loop_, "board-1", "card-1", "").has_value());
  EXPECT_EQ(labelsOf(Card("card-1")), std::vector<std::string>{"blocked"});
  int updates = 0;
  for (const json& r : sandbox_->requests()) {
    updates +=
        r["method"] == "PATCH" && r["target"] == "/api/workspaces/acme/boards/board-1/cards/card-1";
  }
  EXPECT_EQ(updates, 1) << "a present label is not written again";
}

TEST_F(Routing, ApprovalStillPendingIsWrittenOnTheExecution) {
  const std::string exec = StartExecution("implement_card");
  recordApprovalPollWarning(ctx_, *loop_, card_, exec, "appr-7", 1h);
  recordApprovalPollWarning(ctx_, *loop_, card_, "", "appr-7", 1h);  // no execution: nothing
  const json warnings = Execution(exec)["warnings"];
  ASSERT_EQ(warnings.size(), 1u) << warnings;
  EXPECT_EQ(warnings[0]["kind"], "approval_poll_deadline");
  EXPECT_EQ(warnings[0]["message"],
            "approval appr-7 still pending after 1h0m0s; card remains parked awaiting a human "
            "decision");
  EXPECT_EQ(warnings[0]["card_id"], "card-1");
}

// --- Whom a failure takes off the card ---

// The agent key's user is a person who also takes part in the card; giving the card back
// must take off the agent the claim put there and leave the person.
class SharedUser : public StageFlow {
 protected:
  void SetUp() override {
    editSeed_ = [](json& seed) {
      seed["agents"][0]["user_id"] = "user-ada";
      json& card = seed["workspaces"][0]["boards"][0]["cards"][0];
      card["participants"] = json::array({{{"user_id", "user-ada"}, {"role", "watcher"}}});
      card["column_type"] = "backlog";
    };
    StageFlow::SetUp();
  }

  bool adaTakesPart() {
    const json card = Card("card-1");
    for (const json& p : card["participants"]) {
      if (p.value("user_id", "") == "user-ada" && p.value("agent_id", "").empty()) return true;
    }
    return false;
  }
};

TEST_F(SharedUser, FailureRoutingRemovesOnlyTheAgent) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"the agent run fails", [&] { fake_.setScenario(failingRun()); }},
      {"the execution cannot be opened",
       [&] {
         sandbox_->addFault({{"method", "POST"},
                             {"path", "/api/agents/agent-1/executions"},
                             {"action", "respond"},
                             {"status", 500},
                             {"times", 1}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto st = Tick(Implement());
    EXPECT_FALSE(st.has_value());
    const json card = Card("card-1");
    EXPECT_FALSE(hasAgent(card, "agent-1")) << card["participants"];
    EXPECT_TRUE(adaTakesPart()) << card["participants"];
    sandbox_->clearFaults();
  }
}

// --- A pull request merged outside the pipeline ---

TEST_F(StageFlow, MergedPullRequestShipsDirectlyKeepingTheRecordedBranch) {
  // The card's pull request, opened and merged on the forge.
  SetUpBranch("runner/add-search");
  WriteFile(checkout_ + "/search.txt", "search\n");
  ASSERT_TRUE(mgr_->CommitAll(ctx_, checkout_, "feat(card-1): Add search").has_value());
  ASSERT_TRUE(mgr_->Push(ctx_, checkout_).has_value());
  auto url = loop_->Forge()->OpenChange(
      ctx_, checkout_, {.Title = "Add search", .Body = "card-1", .TargetBranch = "main"});
  ASSERT_TRUE(url.has_value()) << url.error().message();
  ASSERT_TRUE(loop_->Forge()
                  ->Merge(ctx_, checkout_, *url, forge::MergeStrategy{.Text = "merge"})
                  .has_value());
  const std::string described =
      "Search the widgets.\n\n---\nBranch: runner/add-search\nPR: " + *url;
  ASSERT_TRUE(client_
                  ->UpdateCard(ctx_, "acme", "board-1", "card-1",
                               base::json::Value{{"description", described},
                                                 {"branch_name", "runner/add-search"}})
                  .has_value());
  ASSERT_TRUE(
      client_->CreateReviewNote(ctx_, "acme", "board-1", "card-1", "approve", "fine").has_value());
  card_.PRURL = *url;
  card_.PRBranch = "";  // whatever the card in hand says, the card's record decides
  sandbox_->clearRequests();

  auto st = Tick(Implement());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(fake_.records("invocation").empty()) << "no agent runs for a merged card";
  const json card = Card("card-1");
  EXPECT_EQ(card["column_type"], "review");
  EXPECT_EQ(card["description"], described) << "one Branch/PR block, the branch kept";
  EXPECT_EQ(card["branch_name"], "runner/add-search");
  EXPECT_EQ(TheExecution()["status"], "completed");
  EXPECT_EQ(TheExecution()["output_summary"], "Shipped: branch=runner/add-search pr=" + *url);
}

// --- Shutdown in the middle of a card ---

// The runner's own loop: the card is found on the board, claimed and worked by Run.
class StageShutdown : public StageFlow {
 protected:
  void SetUp() override {
    editSeed_ = [this](json& seed) {
      seed["agents"][0]["team_roles"] = {"implement"};
      seed["workspaces"][0]["prompt_configs"] = {{{"id", "prompt-implement"},
                                                  {"slug", "implement"},
                                                  {"stage", "implement"},
                                                  {"agent_type", "claude_code"},
                                                  {"team_role", "implement"},
                                                  {"content", "Implement card {{.CardID}}"},
                                                  {"version", 1}}};
      json& ws = seed["workspaces"][0];
      ws["workspace_config"]["pipeline_config"]["stages"][0]["discover"] = {
          {"strategy", "unassigned_or_rework"}, {"column_type", "backlog"}};
      json& board = ws["boards"][0];
      board["repos"] = {{{"id", "repo-1"},
                         {"slug", "widgets"},
                         {"name", "widgets"},
                         {"url", bare_},
                         {"default_branch", "main"}}};
      board["cards"] = {{{"id", "card-2"},
                         {"column_type", "backlog"},
                         {"title", "Add sorting"},
                         {"git_repo_slug", "widgets"}}};
    };
    editConfig_ = [](config::Config& cfg) { cfg.Keldra.BoardIDs = {"board-1"}; };
    StageFlow::SetUp();
  }

  // Starts the loop; the agent's first run has begun when this returns.
  void StartLoop() {
    running_ = std::async(std::launch::async,
                          [this] { return loop_->Run(loopScope_.ctx, rootScope_.ctx); });
    ASSERT_TRUE(eventually([&] { return !fake_.records("invocation").empty(); }))
        << "no agent run started";
  }

  base::Status Stopped() {
    if (running_.wait_for(60s) != std::future_status::ready) {
      rootScope_.cancel();
      ADD_FAILURE() << "the loop did not stop";
    }
    return running_.get();
  }

  void TearDown() override {
    loopScope_.cancel();
    rootScope_.cancel();
    if (running_.valid()) running_.wait();
    StageFlow::TearDown();
  }

  base::ContextWithCancel rootScope_ = base::with_cancel(base::Context::background());
  base::ContextWithCancel loopScope_ = base::with_cancel(rootScope_.ctx);
  std::future<base::Status> running_;
};

TEST_F(StageShutdown, DrainLetsTheCardInHandFinish) {
  fake_.setScenario(answers(
      R"({"status": "done", "summary": "added sorting"})",
      {{{"sleep_ms", 1500}}, {{"write_file", {{"path", "sort.txt"}, {"content", "sort\n"}}}}}));
  StartLoop();
  loopScope_.cancel();  // the first signal
  auto st = Stopped();
  EXPECT_TRUE(st.has_value()) << st.error().message();

  const json card = Card("card-2");
  EXPECT_EQ(card["column_type"], "review");
  const json exec = TheExecution();
  EXPECT_EQ(exec["status"], "completed");
  EXPECT_EQ(fake_.records("invocation").size(), 1u) << "no new work after the drain";
  EXPECT_EQ(fake_.records("exit").size(), 1u);
}

TEST_F(StageShutdown, ForcedStopKillsTheAgentAndRecordsTheCard) {
  fake_.setScenario(longRun(120000));
  StartLoop();
  const int pid = fake_.invocation(1)["pid"].get<int>();
  loopScope_.cancel();  // the first signal: the card would go on
  rootScope_.cancel();  // the second: everything stops
  auto st = Stopped();
  EXPECT_TRUE(st.has_value()) << st.error().message();

  EXPECT_TRUE(fake_.records("exit").empty()) << "the agent ran to its end";
  EXPECT_EQ(::kill(pid, 0), -1) << "the agent still runs";
  EXPECT_EQ(errno, ESRCH);
  const json exec = TheExecution();
  EXPECT_EQ(exec["status"], "failed") << exec.dump(2);
  EXPECT_TRUE(exec.value("error_message", "")
                  .starts_with("implement failed: agent run cut short (context canceled): "))
      << exec;
  const json card = Card("card-2");
  EXPECT_FALSE(hasAgent(card, "agent-1")) << "a stopped card is not left claimed";
  EXPECT_EQ(card["column_type"], "backlog");
}

}  // namespace
}  // namespace harbinet::workloop

namespace harbinet::workloop {
namespace {

// A platform that records the hero by user answers 404 when the agent is taken off: the
// runner's user is taken off instead, but only where that user is the hero.
class HeroByUser : public StageFlow {
 protected:
  void SetUp() override {
    editSeed_ = [](json& seed) {
      seed["hero_by_user"] = true;
      seed["agents"][0]["user_id"] = "user-ada";
      json& card = seed["workspaces"][0]["boards"][0]["cards"][0];
      card["participants"] = json::array();
      card["column_type"] = "backlog";
    };
    StageFlow::SetUp();
  }

  std::vector<std::string> adaRoles() {
    std::vector<std::string> roles;
    const json card = Card("card-1");
    for (const json& p : card["participants"]) {
      if (p.value("user_id", "") == "user-ada") roles.push_back(p.value("role", ""));
    }
    return roles;
  }
};

TEST_F(HeroByUser, AFailedCardIsNotLeftClaimedByTheUser) {
  fake_.setScenario(failingRun());
  EXPECT_FALSE(Tick(Implement()).has_value());
  EXPECT_TRUE(adaRoles().empty()) << Card("card-1")["participants"];
}

// A documentation stage on its own branch: written documentation ends in a pull request and
// a shipped card; nothing to document finishes the card as documented, with no failure, on
// every pass.
class DocumentationStage : public StageFlow {
 protected:
  void Run(const json& scenario, int passes) {
    keldra::StageConfig stage = Implement();
    stage.llm.stage = "document";
    stage.on_success.add_label = "docs";
    fake_.setScenario(scenario);
    for (int pass = 0; pass < passes; ++pass) {
      auto st = Tick(stage);
      ASSERT_TRUE(st.has_value()) << st.error().message();
    }
    const json card = Card("card-1");
    EXPECT_TRUE(hasLabel(card, "documented")) << card.dump(2);
    EXPECT_FALSE(hasLabel(card, "blocked")) << card.dump(2);
    const json state = sandbox_->state();
    for (const json& exec : state["executions"]) {
      EXPECT_EQ(exec["status"], "completed") << exec.dump(2);
    }
    EXPECT_EQ(loop_->CardFailureCount("card-1"), 0);
  }
};

TEST_F(DocumentationStage, WrittenDocumentationIsShipped) {
  Run(answers(R"({"status": "done", "summary": "documented search"})",
              {{{"write_file", {{"path", "DOCS.md"}, {"content", "# Search\n"}}}}}),
      1);
  EXPECT_EQ(Card("card-1")["column_type"], "review");
  ASSERT_EQ(Pulls().size(), 1u);
  EXPECT_EQ(Git(tmp_.path().string(), {"--git-dir=" + bare_, "show", "runner/add-search:DOCS.md"}),
            "# Search");
}

TEST_F(DocumentationStage, NothingToDocumentIsNoFailure) {
  Run(answers(R"({"status": "skipped", "summary": "docs already cover search"})"), 2);
  EXPECT_EQ(Card("card-1")["column_type"], "active");
  EXPECT_TRUE(Pulls().empty());
}

}  // namespace
}  // namespace harbinet::workloop

namespace harbinet::workloop {
namespace {

// The parks that end the runner's part in a card: a no-change implement of a card whose Done
// condition is a runtime observation, and one the agent suspects of duplicating another card.
class TerminalPark : public StageFlow {
 protected:
  void ParksAs(const std::string& description, const std::string& answer,
               const std::string& label, const std::string& column, const std::string& note) {
    ASSERT_TRUE(client_
                    ->UpdateCard(ctx_, "acme", "board-1", "card-1",
                                 base::json::Value{{"description", description}})
                    .has_value());
    fake_.setScenario(answers(answer));
    auto st = Tick(Implement());
    ASSERT_TRUE(st.has_value()) << st.error().message();
    const json card = Card("card-1");
    EXPECT_TRUE(hasLabel(card, label)) << card.dump(2);
    EXPECT_EQ(card["column_type"], column);
    EXPECT_FALSE(hasAgent(card, "agent-1"));
    EXPECT_EQ(TheExecution()["status"], "aborted");
    auto titles = NoteTitles();
    EXPECT_NE(std::ranges::find(titles, note), titles.end()) << ::testing::PrintToString(titles);
    EXPECT_EQ(loop_->CardFailureCount("card-1"), 0);
  }
};

TEST_F(TerminalPark, RuntimeProofByTheDescriptionMarker) {
  ParksAs("Start the server.\n  Acceptance:  Runtime-Proof \n",
          R"({"status": "done", "summary": "nothing to change; run it and look"})", "blocked",
          "blocked", "Runtime-proof card parked for human verification");
}

TEST_F(TerminalPark, ReconcileASuspectedDuplicate) {
  ParksAs("Add search.",
          R"({"status": "done", "resolution": "needs_reconcile", "summary": "card-9 did it"})",
          "needs-reconcile", "active", "Card parked for board reconciliation");
}

}  // namespace
}  // namespace harbinet::workloop
