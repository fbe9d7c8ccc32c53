// harbinet-runner -loop through the built program: the board's loop run with the fake agent
// playing claude against keldra-sandbox, every rail recorded on the platform, parks ended by
// a signal, keep-alive woken by the event stream, a signal in the middle of an iteration, and
// the MCP probe's warning.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "run_program.h"
#include "testing/eventually.h"
#include "testing/fake_agent.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace harbinet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Drives the built program through whole loop runs and takes the sandbox's stored state as
// evidence, next to the log and the agent's records. Each test sets the board's loop and the
// agent's scenario, then starts the program. Where the runner ends by itself the test blocks in
// RunProgram; where it has to be interrupted or woken, RunningProgram keeps it in the background
// and the test waits for a log line, a connection or an agent launch before it acts. env() reads
// the sandbox's address on each call, so the command must be built after any restartSandbox().
const std::string kBinary = HARBINET_BINARY_DIR "/harbinet-runner";
// Started through the command in mcp.json; the names after --tools are the tools it serves.
const std::string kFakeMCP = HARBINET_BINARY_DIR "/sandbox/fake-mcp-server";

// b1 holds a ready card (actionable); b2 only a blocked one (never actionable).
const char* const kSeed = R"({
  "users": [{"id": "user-ada", "name": "Ada"}],
  "workspaces": [{"id": "ws-acme", "slug": "acme", "boards": [
    {"id": "b1", "columns": ["backlog", "done"],
     "cards": [{"id": "ready", "column_type": "backlog", "title": "Ready"}]},
    {"id": "b2", "columns": ["backlog", "blocked"],
     "cards": [{"id": "held", "column_type": "blocked", "title": "Held"}]}]}],
  "agents": [{"id": "agent-1", "api_key": "kld_agent_loop_0123456789", "name": "Looper",
              "is_active": true, "allowed_workspaces": ["acme"]}]
})";

// The default cost matters to the budget case, whose expected total is two runs of 0.05.
json agentAnswer(const std::string& outcome, const std::string& summary, double cost = 0.05) {
  return {{"steps",
           {{{"system_init", json::object()}},
            {{"assistant", "Looked at the board."}},
            {{"result",
              {{"structured_output", {{"outcome", outcome}, {"summary", summary}}},
               {"total_cost_usd", cost}}}}}}};
}

class LoopModeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    restartSandbox();
    agent_.install("gh", "/bin/true");
    mcpConfig({"--mode", "serve", "--tools", "search_cards,set_board_loop"});
    writeConfig("");
  }

  // A fresh platform: a loop's history counts every iteration its board ever recorded.
  void restartSandbox() {
    sandbox_.reset();
    auto started = testing::Sandbox::Start({.seed_json = kSeed});
    ASSERT_TRUE(started.has_value()) << started.error().message();
    sandbox_.emplace(std::move(*started));
  }

  void mcpConfig(const json& args) {
    testing::WriteFile(
        dir_.sub("etc/mcp.json"),
        json{{"mcpServers", {{"keldra", {{"command", kFakeMCP}, {"args", args}}}}}}.dump());
  }
  void writeConfig(const std::string& more) {
    testing::WriteFile(dir_.sub("etc/runner.yaml"),
                       "keldra:\n  api_key: kld_agent_loop_0123456789\n  workspace_slug: acme\n"
                       "llm:\n  mcp_config_path: mcp.json\n  model: sonnet\n"
                       "git:\n  base_dir: " +
                           dir_.sub("work") + "\n" + more);
  }
  // The defaults are wide enough that no rail trips by accident: a test narrows just the one it is
  // about, and keys in more replace those given here. enabled is true unless overridden, so a
  // second call can switch a loop back on.
  void setLoop(const std::string& board, json more) {
    json loop = {{"enabled", true},
                 {"loop_prompt", "Move board {{.BoardID}} forward (iteration {{.Iteration}})."},
                 {"max_iterations", 100},
                 {"budget_usd", 50.0},
                 {"max_consecutive_failures", 100},
                 {"iteration_timeout_seconds", 120},
                 {"starvation_policy", "always_run"}};
    // An argument written as {} becomes a JSON null, and update() throws for anything but an
    // object.
    if (more.is_object()) loop.update(more);
    ASSERT_FALSE(sandbox_->setLoop(board, loop).is_null());
  }

  std::map<std::string, std::string> env() {
    // The agent's directory comes first in PATH, so the fake claude and gh win over installed
    // ones.
    std::map<std::string, std::string> e{{"HOME", dir_.sub("home")},
                                         {"XDG_CONFIG_HOME", dir_.sub("xdg")},
                                         {"KELDRA_API_URL", sandbox_->url()},
                                         {"KELDRA_NO_SUPERVISOR", "1"},
                                         {"PATH", agent_.binDir() + ":/usr/bin:/bin"},
                                         {"IS_SANDBOX", "1"}};
    for (const auto& [k, v] : agent_.env()) e[k] = v;
    return e;
  }
  testing::ProgramRun program(std::vector<std::string> args) {
    args.insert(args.begin(), {"-loop", "-config", dir_.sub("etc/runner.yaml")});
    return {.path = kBinary, .args = args, .env = env()};
  }

  json loopOf(const std::string& board) {
    const json whole = sandbox_->state();
    for (const json& b : whole["boards"]) {
      if (b["id"] == board) return b["loop"];
    }
    return nullptr;
  }
  std::vector<json> executions() {
    std::vector<json> out;
    const json whole = sandbox_->state();
    for (const json& e : whole["executions"]) out.push_back(e);
    return out;
  }

  testing::TempDir dir_;
  testing::FakeAgent agent_{{"claude"}, false};
  std::optional<testing::Sandbox> sandbox_;
};

TEST_F(LoopModeRun, RailsSwitchTheLoopOffAndExitCleanly) {
  struct Case {
    std::string name;
    json loop;
    json scenario;
    size_t runs;
    std::string reason;
    std::string code;
  };
  // In the budget case the first run brings the spend to 0.05, still under 0.08, so a second run
  // starts and ends at 0.10: spend is compared between iterations and may pass the limit. The last
  // two cases end on what the agent reported; their reason quotes its summary and their
  // reason_code is empty.
  const Case cases[] = {
      {"iteration limit",
       {{"max_iterations", 2}},
       agentAnswer("worked", "moved a card"),
       2,
       "max_iterations reached (2)",
       "max_iterations_reached"},
      {"budget",
       {{"budget_usd", 0.08}},
       agentAnswer("worked", "moved a card"),
       2,
       "budget_usd exhausted ($0.10 of $0.08)",
       "budget_exhausted"},
      {"consecutive failures",
       {{"max_consecutive_failures", 2}},
       {{"steps", {{{"result", {{"is_error", true}, {"text", "Not logged in"}}}}}},
        {"exit_code", 1}},
       2,
       "2 consecutive failed iterations",
       "consecutive_failures"},
      {"blocked on a human",
       {{"max_blocked_on_human", 1}},
       agentAnswer("blocked_on_human", "needs the staging password"),
       1,
       "1 consecutive iterations reported blocked_on_human: needs the staging password",
       ""},
      {"objective complete",
       {},
       agentAnswer("objective_complete", "everything shipped"),
       1,
       "run complete (reported by iteration 1): everything shipped",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restartSandbox();
    setLoop("b1", c.loop);
    agent_.setScenario(c.scenario);
    // The agent's records survive restartSandbox(), so each case counts only the runs added since
    // this point.
    const size_t before = agent_.records("invocation").size();
    testing::ProgramResult r = testing::RunProgram(program({"-loop-board", "b1"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("msg=\"loop mode clean shutdown complete\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("msg=\"loop spend recap\""), std::string::npos) << r.err;
    EXPECT_EQ(agent_.records("invocation").size() - before, c.runs);
    json loop = loopOf("b1");
    EXPECT_EQ(loop["enabled"], false);
    EXPECT_EQ(loop["disabled_reason"], c.reason);
    EXPECT_EQ(loop["reason_code"], c.code);
  }

  // What the agent was given: the rendered prompt with the tool manifest, the outcome schema,
  // the board's tools, the board's working directory.
  json run = agent_.invocation(1);
  ASSERT_FALSE(run.is_null());
  // This is iteration 1 of the first case, since records build up across the cases. Only the start
  // is compared; the tool manifest follows.
  EXPECT_TRUE(run["prompt"].get<std::string>().starts_with(
      "Move board b1 forward (iteration 1).\n\n## Tools available\n"))
      << run["prompt"];
  EXPECT_EQ(run["cwd"], dir_.sub("work") + "/loop/b1");
  bool schema = false;
  for (const json& arg : run["argv"]) schema = schema || arg == "--json-schema";
  EXPECT_TRUE(schema) << run["argv"];
  std::vector<json> execs = executions();
  // The sandbox was replaced for each case, so these are the iterations of the last one; without
  // this check an empty list would let the loop below pass.
  ASSERT_FALSE(execs.empty());
  for (const json& e : execs) {
    EXPECT_EQ(e["action"], "loop_iteration");
    EXPECT_EQ(e["status"], "completed");
  }
}

TEST_F(LoopModeRun, ParksWhileNothingIsActionableUntilASignal) {
  // The empty policy replaces setLoop's always_run, so a board with only a blocked card parks. The
  // short delay keeps the waits small enough for two parked cycles to fit into the 20 second
  // limit.
  setLoop("b2", {{"starvation_policy", ""}, {"iteration_delay_seconds", 1}});
  testing::RunningProgram runner(program({"-loop-board", "b2"}), dir_.sub("runner.err"));
  // The second cycle is awaited to show that the runner parks again after a probe instead of
  // ending.
  ASSERT_TRUE(runner.waitForErr("parked_cycles=2 next_probe_in=2s", 20s)) << runner.err();
  runner.signal(SIGTERM);
  EXPECT_EQ(runner.wait(20s), 0) << runner.err();
  const std::string err = runner.err();
  EXPECT_NE(err.find("msg=\"loop mode: parked — nothing actionable\" board_id=b2 blocked=1"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("msg=\"received signal, exiting loop mode\" signal=terminated"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("msg=\"loop mode clean shutdown complete\""), std::string::npos) << err;
  EXPECT_TRUE(agent_.records("invocation").empty());
  // A signal ends the program, not the loop: the board stays enabled for the next start.
  EXPECT_EQ(loopOf("b2")["enabled"], true);
}

TEST_F(LoopModeRun, KeepAliveWakesWhenTheLoopIsSwitchedOn) {
  setLoop(
      "b1",
      {{"enabled", false}, {"disabled_reason", "paused for the release"}, {"max_iterations", 1}});
  agent_.setScenario(agentAnswer("worked", "ok"));
  testing::RunningProgram runner(program({"-loop-board", "b1", "-keep-alive"}),
                                 dir_.sub("runner.err"));
  ASSERT_TRUE(
      runner.waitForErr("msg=\"loop mode: idle — waiting for the loop to be re-enabled\"", 20s))
      << runner.err();
  // Switching the loop on before the stream is connected could lose the event, and the runner
  // would then sleep out its idle wait.
  ASSERT_TRUE(testing::Eventually([&] {
    const json whole = sandbox_->stream();
    for (const json& c : whole["connections"]) {
      if (c.value("agent_id", "") == "agent-1") return true;
    }
    return false;
  }));
  // The idle wait lasts 30 seconds; the event of the loop switched on ends it long before.
  setLoop("b1", {{"max_iterations", 1}});
  // The limit stays below the 30 second idle wait, so an exit in time shows that the event did the
  // waking. One iteration reaches max_iterations, and that ends the program despite -keep-alive.
  EXPECT_EQ(runner.wait(25s), 0) << runner.err();
  EXPECT_EQ(agent_.records("invocation").size(), 1u);
  EXPECT_EQ(loopOf("b1")["disabled_reason"], "max_iterations reached (1)");
  EXPECT_NE(runner.err().find("msg=\"websocket client started for loop wake\" board_id=b1"),
            std::string::npos);
}

TEST_F(LoopModeRun, ASignalInTheMiddleOfAnIterationEndsIt) {
  setLoop("b1", {});
  // The agent sleeps for 60 seconds and the iteration may last 120, both beyond the 20 second wait
  // below, so only the signal can end the run in time.
  agent_.setScenario({{"steps", {{{"system_init", json::object()}}, {{"sleep_ms", 60000}}}}});
  testing::RunningProgram runner(program({"-loop-board", "b1"}), dir_.sub("runner.err"));
  // The signal has to arrive once the agent is running; sent earlier, it would test an exit
  // outside an iteration.
  ASSERT_TRUE(testing::Eventually([&] { return !agent_.records("invocation").empty(); }))
      << runner.err();
  runner.signal(SIGINT);
  EXPECT_EQ(runner.wait(20s), 0) << runner.err();
  EXPECT_NE(runner.err().find("msg=\"loop mode clean shutdown complete\""), std::string::npos);
  // The cut-short iteration is recorded as failed, not left running; the loop stays on.
  std::vector<json> execs = executions();
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(execs[0]["status"], "failed");
  EXPECT_EQ(loopOf("b1")["enabled"], true);
}

TEST_F(LoopModeRun, WarnsWhenTheMCPServerLacksTheOffSwitch) {
  // Replaces the server from SetUp by one with three tools, none of them set_board_loop, while the
  // loop below still allows that tool.
  mcpConfig({"--mode", "serve", "--tools", "search_cards,add_note,get_card"});
  setLoop("b1", {{"max_iterations", 1},
                 {"tools", {"mcp__keldra__search_cards", "mcp__keldra__set_board_loop"}}});
  agent_.setScenario(agentAnswer("worked", "ok"));
  testing::ProgramResult r = testing::RunProgram(program({"-loop-board", "b1"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("level=WARN msg=\"loop mode: mcp__keldra__set_board_loop is allowlisted "
                       "and callable but the configured MCP server does NOT serve it"),
            std::string::npos)
      << r.err;
  // The count matches the three names given to --tools, so the warning rests on a list the server
  // really returned.
  EXPECT_NE(r.err.find("served_tools=3"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace harbinet
