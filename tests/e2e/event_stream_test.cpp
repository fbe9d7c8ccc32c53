// The runner's pipeline mode on the platform's event stream: an operator's poll request
// wakes the idle loop long before its poll interval, heartbeats travel over the stream
// while it is up, and a restart request drains the runner, which closes the stream and
// ends cleanly.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>

#include "base/context.h"
#include "run_program.h"
#include "testing/eventually.h"
#include "testing/fake_agent.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace harbinet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kBinary = HARBINET_BINARY_DIR "/harbinet-runner";

// One stage on an empty board: the loop builds, finds nothing and waits for its next poll.
const char* const kSeed = R"({
  "users": [{"id": "user-ada", "name": "Ada"}],
  "workspaces": [{
    "id": "ws-acme", "slug": "acme",
    "workspace_config": {"pipeline_config": {"version": 1, "stages": [
      {"role": "implement",
       "discover": {"strategy": "unassigned_or_rework", "column_type": "backlog"},
       "claim": {"participant_role": "hero", "execution_action": "implement_card"},
       "llm": {"enabled": true, "stage": "implement"},
       "on_success": {"move_to_column_type": "done"},
       "on_failure": {"stay_in_column": true}}]}},
    "prompt_configs": [{"id": "p-impl", "slug": "implement", "stage": "implement",
                        "agent_type": "claude_code", "team_role": "implement", "version": 1,
                        "content": "IMPLEMENT {{.CardID}}"}],
    "boards": [{"id": "board-1", "columns": ["backlog", "done"]}]
  }],
  "agents": [{"id": "agent-1", "api_key": "kld_agent_one_0123456789", "name": "Builder",
              "is_active": true, "agent_type": "claude_code", "allowed_workspaces": ["acme"],
              "team_roles": ["implement"]}]
})";

using testing::Eventually;

class EventStreamRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::Sandbox::Start({.seed_json = kSeed});
    ASSERT_TRUE(started.has_value()) << started.error().message();
    sandbox_.emplace(std::move(*started));
    tools_.install("gh", "/bin/true");
    // An hour between polls: whatever polls sooner was woken.
    testing::WriteFile(dir_.sub("runner.yaml"),
                       "keldra:\n  api_key: kld_agent_one_0123456789\n  workspace_slug: acme\n"
                       "llm:\n  mcp_config_path: mcp.json\n"
                       "work_loop:\n  poll_interval: 1h\n  idle_sleep: 1h\n"
                       "  max_idle_interval: 1h\n");
  }

  void TearDown() override {
    // A runner a failed check left behind is ended here, so that no test outlives its
    // bounds.
    if (run_.valid()) {
      if (run_.wait_for(0s) != std::future_status::ready && pid_ > 0) kill(pid_, SIGKILL);
      (void)run_.get();
    }
  }

  void startRunner() {
    std::map<std::string, std::string> env{{"HOME", dir_.sub("home")},
                                           {"XDG_CONFIG_HOME", dir_.sub("xdg")},
                                           {"KELDRA_API_URL", sandbox_->url()},
                                           {"KELDRA_NO_SUPERVISOR", "1"},
                                           {"PATH", tools_.binDir()}};
    run_ = std::async(std::launch::async, [this, env, cfg = dir_.sub("runner.yaml")] {
      return testing::RunProgram(
          {.path = kBinary, .args = {"-config", cfg}, .env = env, .onStart = [this](int pid) {
             pid_ = pid;
           }});
    });
    ASSERT_TRUE(Eventually([&] { return pid_ > 0; }));
  }

  // The runner's end, within a bound.
  testing::ProgramResult finished() {
    if (run_.wait_for(60s) != std::future_status::ready) return {};
    return run_.get();
  }

  static void expectLines(const testing::ProgramResult& r,
                          std::initializer_list<const char*> lines) {
    for (const char* line : lines) {
      EXPECT_NE(r.err.find(line), std::string::npos) << "missing " << line << "\n" << r.err;
    }
  }

  // The stream connection of agent-1, or null while there is none.
  json connection() {
    const json stream = sandbox_->stream();
    for (const json& c : stream["connections"]) {
      if (c.value("agent_id", "") == "agent-1" && !c["subscriptions"].empty()) return c;
    }
    return nullptr;
  }

  int64_t streamHeartbeats() {
    json c = connection();
    return c.is_null() ? -1 : c["heartbeats"].get<int64_t>();
  }

  size_t restHeartbeats() {
    size_t n = 0;
    for (const json& r : sandbox_->requests()) {
      if (r["method"] == "POST" && r["path"] == "/api/agents/me/heartbeat") ++n;
    }
    return n;
  }

  void emit(const std::string& event, const std::string& target) {
    sandbox_->emitEvent({{"event", event}, {"payload", {{"target_agent_id", target}}}});
  }

  testing::TempDir dir_;
  testing::FakeAgent tools_{{"claude"}, false};
  std::optional<testing::Sandbox> sandbox_;
  std::atomic<int> pid_ = 0;
  std::future<testing::ProgramResult> run_;
};

TEST_F(EventStreamRun, PollRequestsWakeTheLoopAndRestartDrainsIt) {
  startRunner();
  ASSERT_TRUE(Eventually([&] { return !connection().is_null(); })) << sandbox_->stream().dump();

  // Each poll request is one more poll cycle, whose heartbeat goes over the stream. The
  // first round may meet a cycle already under way; the later ones can only be woken.
  int64_t before = -1;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    before = streamHeartbeats();
    ASSERT_GE(before, 0);
    emit("agent.poll_requested", "agent-1");
    ASSERT_TRUE(Eventually([&] { return streamHeartbeats() > before; }))
        << sandbox_->stream().dump();
  }
  // With the stream up, the REST heartbeat is left alone.
  const size_t rest = restHeartbeats();
  before = streamHeartbeats();
  emit("agent.poll_requested", "agent-1");
  ASSERT_TRUE(Eventually([&] { return streamHeartbeats() > before; }));
  EXPECT_EQ(restHeartbeats(), rest);

  emit("agent.restart_requested", "agent-1");
  testing::ProgramResult r = finished();
  EXPECT_EQ(r.status, 0) << r.err;
  expectLines(r, {"msg=\"websocket client started\"", "msg=\"websocket connected\"",
                  "msg=\"restart requested by operator — draining after the in-flight card\"",
                  "msg=\"restart requested, draining\"", "msg=\"clean shutdown complete\""});
  EXPECT_EQ(r.err.find("websocket client exited"), std::string::npos) << r.err;
  EXPECT_TRUE(Eventually([&] { return sandbox_->stream()["connections"].empty(); }));
}

// Requests for another agent leave this one alone: the terminating signal, not the
// restart request sent before it, is what ends the run.
TEST_F(EventStreamRun, SignalEndsTheRunAndClosesTheStream) {
  startRunner();
  ASSERT_TRUE(Eventually([&] { return !connection().is_null(); })) << sandbox_->stream().dump();
  emit("agent.restart_requested", "agent-2");
  // Routed in order: once this poll request's cycle shows, the request before it is handled.
  const int64_t before = streamHeartbeats();
  emit("agent.poll_requested", "agent-1");
  ASSERT_TRUE(Eventually([&] { return streamHeartbeats() > before; }));
  ASSERT_EQ(run_.wait_for(0s), std::future_status::timeout);

  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  testing::ProgramResult r = finished();
  EXPECT_EQ(r.status, 0) << r.err;
  expectLines(r, {"msg=\"received signal, draining\"", "msg=\"clean shutdown complete\""});
  EXPECT_EQ(r.err.find("restart requested"), std::string::npos) << r.err;
  EXPECT_TRUE(Eventually([&] { return sandbox_->stream()["connections"].empty(); }));
}

TEST_F(EventStreamRun, StreamOffLeavesHeartbeatsToRest) {
  testing::WriteFile(dir_.sub("runner.yaml"),
                     "keldra:\n  api_key: kld_agent_one_0123456789\n  workspace_slug: acme\n"
                     "llm:\n  mcp_config_path: mcp.json\n"
                     "work_loop:\n  poll_interval: 1h\n  idle_sleep: 1h\n"
                     "  max_idle_interval: 1h\nwebsocket:\n  enabled: false\n");
  startRunner();
  // Start-up and the first poll cycle heartbeat over REST; no stream connection is made.
  ASSERT_TRUE(Eventually([&] { return restHeartbeats() >= 2; }));
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  testing::ProgramResult r = finished();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sandbox_->stream()["accepted"], 0);
  EXPECT_EQ(r.err.find("websocket"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace harbinet
