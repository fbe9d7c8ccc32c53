// The loop-mode fixture: sandbox, client, scripted provider and wait recorder.
#include "workloop/loopmode/loop_mode_fixture.h"

namespace harbinet::workloop::testing {

using nlohmann::json;

namespace {

// b1 has one ready card labelled as the loop's goal (actionable), one blocked card and one
// shipped card; b2 holds only a blocked card (never actionable).
const char* const kSeed = R"({
  "users": [{"id": "user-ada", "name": "Ada"}],
  "workspaces": [{"id": "ws-acme", "slug": "acme", "boards": [
    {"id": "b1", "columns": ["backlog", "active", "review", "done", "blocked"],
     "cards": [
       {"id": "ready", "column_type": "backlog", "title": "Ready", "labels": ["goal"]},
       {"id": "stuck", "column_type": "blocked", "title": "Stuck"},
       {"id": "finished", "column_type": "done", "title": "Finished", "labels": ["shipped"]}]},
    {"id": "b2", "columns": ["backlog", "done", "blocked"],
     "cards": [{"id": "held", "column_type": "blocked", "title": "Held"}]}]}],
  "agents": [{"id": "agent-1", "api_key": "kld_agent_loop_0123456789", "name": "Looper",
              "is_active": true, "allowed_workspaces": ["acme"]}]
})";

}  // namespace

// Takes the next queued answer, or repeats the last one when the queue is empty: after pushing A
// and B, four calls give A, B, B, B.
llm::Execution LoopProvider::Execute(const base::Context& ctx, std::string_view prompt,
                                     const llm::Options& opts) const {
  Answer answer;
  {
    std::lock_guard lock(mu_);
    // The prompt is a view, so it is copied to outlast the call. Recording comes before the answer
    // runs, so failed runs are counted too.
    calls_.push_back({std::string(prompt), opts});
    if (!answers_.empty()) {
      last_ = answers_.front();
      answers_.pop_front();
    }
    answer = last_;
  }
  // Nothing was ever pushed, so there is no last answer to repeat.
  if (!answer) return failedRun(1);
  // Called without the lock, so a slow answer does not block push() or calls().
  return answer(ctx);
}

void LoopProvider::push(Answer answer) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(answer));
}

void LoopProvider::pushOutcome(std::string outcome, std::string summary, double cost) {
  // Captures by copy, because the answer runs after this function has returned and may run more
  // than once.
  push([=](const base::Context&) {
    llm::Result r{.Output = "done", .ExitCode = 0, .OutputTokens = 20, .CostUSD = cost};
    // An empty outcome gives a run that succeeds but carries no structured output.
    if (!outcome.empty()) {
      r.StructuredOutput = json{{"outcome", outcome}, {"summary", summary}}.dump();
    }
    return llm::Execution{.result = r, .error = std::nullopt};
  });
}

std::vector<LoopProvider::Call> LoopProvider::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

llm::Execution failedRun(int exitCode) {
  base::Error err("claude exited with code " + std::to_string(exitCode));
  llm::Result r{.ExitCode = exitCode};
  // The same error goes into the result and the execution, so a caller sees it in either place.
  r.Error = err;
  return {.result = r, .error = err};
}

void LoopModeTest::SetUp() { restartSandbox(); }

void LoopModeTest::restartSandbox() {
  // The old sandbox is destroyed before the new one starts, and its state goes with it. A LoopMode
  // made earlier still holds the old client, so call mode() again after a restart.
  sandbox_.reset();
  auto started = ::harbinet::testing::Sandbox::Start({.seed_json = kSeed});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  sandbox_.emplace(std::move(*started));
  client_ = std::make_shared<keldra::Client>(sandbox_->url(), "kld_agent_loop_0123456789");
  ASSERT_TRUE(client_->Init(base::Context::background()));
}

void LoopModeTest::setLoop(const json& loop) {
  ASSERT_FALSE(sandbox_->setLoop("b1", loop).is_null());
}

json LoopModeTest::loopState() {
  // A named copy keeps the boards alive while the loop refers into them.
  const json whole = sandbox_->state();
  for (const json& b : whole["boards"]) {
    if (b["id"] == "b1") return b["loop"];
  }
  // Becomes JSON null, so a test can compare the result without a special case.
  return nullptr;
}

json LoopModeTest::lastHealthReport() {
  const json whole = sandbox_->state();
  for (const json& a : whole["agents"]) {
    if (a["id"] == "agent-1") return a["last_health_report"];
  }
  return nullptr;
}

std::vector<json> LoopModeTest::executions() {
  std::vector<json> out;
  const json whole = sandbox_->state();
  for (const json& e : whole["executions"]) out.push_back(e);
  return out;
}

std::vector<std::string> LoopModeTest::calls() {
  std::vector<std::string> out;
  for (const json& e : sandbox_->requests()) {
    // Entries follow the order of requests(), so a test can check the sequence of calls as well as
    // their number.
    out.push_back(e["method"].get<std::string>() + " " + e["target"].get<std::string>());
  }
  return out;
}

LoopMode LoopModeTest::mode() {
  config::Config cfg;
  cfg.Keldra.WorkspaceSlug = "acme";
  cfg.LLM.Model = "sonnet";
  cfg.Git.BaseDir = dir_.sub("work");
  // A starting point that tests may change before run(). The named provider and the default are
  // the same object, so the scripted answers apply whichever of the two is chosen.
  return LoopMode{.client = client_,
                  .cfg = cfg,
                  .providers = {{"claude-cli", provider_}},
                  .defaultProvider = provider_,
                  .workspaceSlug = "acme",
                  .boardID = "b1",
                  .agentID = "agent-1",
                  .keepAlive = false,
                  .wake = nullptr,
                  .after = {}};
}

base::Status LoopModeTest::run(LoopMode m) {
  // Replaces any wait function the caller set. No real time passes, and since m is a copy, the
  // caller's LoopMode stays as it was.
  m.after = [this](const base::Context&, base::Duration d, base::Wakeup* wake) {
    // Recorded before the decision, so the wait that cancels is in the list too.
    waits_.push_back({d, wake != nullptr});
    // Zero means no limit. With a limit of 2, the second wait returns Canceled and onWait_ is not
    // asked about it.
    if (maxWaits_ > 0 && waits_.size() >= maxWaits_) return LoopWaitEnd::Canceled;
    // The count passed on starts at 1. Without a hook, each wait counts as elapsed at once.
    return onWait_ ? onWait_(waits_.size(), d) : LoopWaitEnd::Elapsed;
  };
  return m.Run(base::Context::background());
}

}  // namespace harbinet::workloop::testing
