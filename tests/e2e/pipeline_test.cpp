// Pipeline mode of the built program against the sandbox: how it starts, wakes and stops.
// Each test runs the runner as the operator would and talks to it with signals, the health
// server and the platform.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_program.h"
#include "testing/fake_agent.h"
#include "testing/otlp/collector.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace harbinet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kBinary = HARBINET_BINARY_DIR "/harbinet-runner";

// One workspace with an implement stage on one board; the card, when there is one, names a
// bare repository the test makes.
json seed(const std::string& repoURL, bool withCard, const std::string& agentKey) {
  json stages = json::array({{
      {"role", "implement"},
      {"discover", {{"strategy", "unassigned_or_rework"}, {"column_type", "backlog"}}},
      {"claim", {{"participant_role", "hero"}, {"execution_action", "implement_card"}}},
      {"git", {{"action", "create_branch"}, {"create_pr", true}}},
      {"llm", {{"enabled", true}, {"stage", "implement"}}},
      {"on_success", {{"move_to_column_type", "review"}}},
      {"on_failure", {{"stay_in_column", true}}},
  }});
  json cards = json::array();
  if (withCard) {
    cards.push_back({{"id", "card-1"},
                     {"column_type", "backlog"},
                     {"title", "Add a greeting"},
                     {"description", "Add greeting.txt."},
                     {"git_repo_slug", "widgets"}});
  }
  return {
      {"users", json::array({{{"id", "user-ada"}, {"name", "Ada"}}})},
      {"workspaces",
       json::array({{
           {"id", "ws-acme"},
           {"slug", "acme"},
           {"workspace_config", {{"pipeline_config", {{"version", 1}, {"stages", stages}}}}},
           {"prompt_configs", json::array({{{"id", "prompt-implement"},
                                            {"slug", "implement"},
                                            {"stage", "implement"},
                                            {"agent_type", "claude_code"},
                                            {"team_role", "implement"},
                                            {"version", 1},
                                            {"content", "IMPLEMENT card {{.CardID}}"}}})},
           {"boards", json::array({{
                          {"id", "board-1"},
                          {"slug", "widgets"},
                          {"columns", {"backlog", "active", "review", "done", "blocked"}},
                          {"repos", json::array({{{"id", "repo-widgets"},
                                                  {"slug", "widgets"},
                                                  {"name", "widgets"},
                                                  {"url", repoURL},
                                                  {"provider", "gitea"}}})},
                          {"cards", cards},
                      }})},
       }})},
      {"agents", json::array({{{"id", "agent-1"},
                               {"api_key", agentKey},
                               {"name", "builder"},
                               {"agent_type", "claude_code"},
                               {"allowed_workspaces", {"acme"}},
                               {"team_roles", {"implement"}},
                               {"board_id", "board-1"}}})},
  };
}

// A port nothing listens on now; the health server binds it a moment later.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

struct Settings {
  bool withCard = false;
  std::string pollInterval = "1s";
  std::string drainTimeout = "30s";
  int healthPort = 0;
  bool eventStream = true;
  // A scenario step of the fake agent; by default the agent works for a minute.
  json agentSteps = json::array({{{"system_init", json::object()}}, {{"sleep_ms", 60000}}});
  std::string agentKey = "agent-key";
  std::string forgeToken = "gitea-token";
  // Appended to the configuration file, and added to the runner's environment.
  std::string extraConfig = "";
  std::map<std::string, std::string> extraEnv = {};
};

class PipelineMode : public ::testing::Test {
 protected:
  // `beforeLaunch` runs once the platform is up, before the runner starts.
  void start(const Settings& s, const std::function<void()>& beforeLaunch = {}) {
    const std::string bare = dir_.sub("repos/acme/widgets.git");
    makeRepository(bare);
    auto started =
        testing::Sandbox::Start({.seed_json = seed(bare, s.withCard, s.agentKey).dump()});
    ASSERT_TRUE(started.has_value()) << started.error().message();
    sandbox_.emplace(std::move(*started));

    agent_.install("git", gitPath());
    agent_.setScenario({{"steps", s.agentSteps}});
    ::harbinet::testing::WriteFile(dir_.sub("mcp.json"), R"({"mcpServers": {}})");
    std::string config =
        "keldra:\n  api_url: " + sandbox_->url() + "\n  api_key: " + s.agentKey +
        "\n  workspace_slug: acme\n"
        "llm:\n  provider: claude-cli\n  mcp_config_path: " +
        dir_.sub("mcp.json") + "\ngit:\n  base_dir: " + dir_.sub("checkouts") +
        "\n  forge: gitea\n  forge_base_url: " + sandbox_->url() +
        "\n  forge_token: " + s.forgeToken + "\nwork_loop:\n  poll_interval: " + s.pollInterval +
        "\n  idle_sleep: " + s.pollInterval + "\ndaemon:\n  drain_timeout: " + s.drainTimeout +
        "\n  health_port: " + std::to_string(s.healthPort) +
        "\nwebsocket:\n  enabled: " + (s.eventStream ? "true" : "false") + "\n" + s.extraConfig;
    ::harbinet::testing::WriteFile(dir_.sub("runner.yaml"), config);

    std::map<std::string, std::string> env = {{"HOME", dir_.sub("home")},
                                              {"XDG_CONFIG_HOME", dir_.sub("xdg")},
                                              {"PATH", agent_.binDir() + ":/usr/bin:/bin"},
                                              {"IS_SANDBOX", "1"}};
    for (const auto& [name, value] : agent_.env()) env[name] = value;
    for (const auto& [name, value] : s.extraEnv) env[name] = value;
    if (beforeLaunch) beforeLaunch();
    runner_.emplace(
        testing::ProgramRun{
            .path = kBinary, .args = {"-config", dir_.sub("runner.yaml")}, .env = env},
        dir_.path() / "runner.err");
    ASSERT_TRUE(runner_->started());
  }

  static std::string gitPath() {
    for (const char* dir : {"/usr/bin/git", "/bin/git", "/usr/local/bin/git"}) {
      if (access(dir, X_OK) == 0) return dir;
    }
    return "git";
  }

  void makeRepository(const std::string& bare) {
    const std::string work = dir_.sub("seed-work");
    const std::string script = "set -e; git init -q --bare -b main '" + bare +
                               "'; git init -q -b main '" + work + "'; cd '" + work +
                               "'; echo hi > README; git add README; git -c user.name=T -c "
                               "user.email=t@example.invalid commit -q -m init; git push -q '" +
                               bare + "' main";
    ASSERT_EQ(std::system(("sh -c \"" + script + "\" >/dev/null 2>&1").c_str()), 0);
  }

  json execution() {
    json state = sandbox_->state();
    for (const json& e : state["executions"]) {
      if (e.value("card_id", "") == "card-1") return e;
    }
    return nullptr;
  }

  // Whether the platform saw a call of method and path since its log was last cleared.
  bool sawCall(const std::string& method, const std::string& path) {
    for (const json& r : sandbox_->requests()) {
      if (r.value("method", "") == method && r.value("path", "") == path) return true;
    }
    return false;
  }

  bool waitForCall(const std::string& method, const std::string& path,
                   std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!sawCall(method, path)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  ::harbinet::testing::TempDir dir_;
  ::harbinet::testing::FakeAgent agent_{{"claude"}, false};
  std::optional<testing::Sandbox> sandbox_;
  std::optional<testing::RunningProgram> runner_;
};

constexpr auto kStart = 30s;
const std::string kNextAssignment = "/api/workspaces/acme/agents/agent-1/next-assignment";

// With nothing to do, one signal drains and the program ends cleanly.
TEST_F(PipelineMode, OneSignalDrainsAndExitsZero) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  ASSERT_TRUE(runner_->waitForErr("msg=\"harbinet-runner starting\"", kStart)) << runner_->err();
  runner_->signal(SIGTERM);
  EXPECT_EQ(runner_->wait(20s), 0) << runner_->err();
  const std::string err = runner_->err();
  EXPECT_NE(err.find("msg=\"received signal, draining\" signal=terminated"), std::string::npos)
      << err;
  // The event stream's task may still log its own connecting as the program ends.
  EXPECT_NE(err.find("level=INFO msg=\"clean shutdown complete\"\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("level=ERROR"), std::string::npos) << err;
}

// A signal while start-up waits on the platform ends the program there: no mode starts.
TEST_F(PipelineMode, SignalDuringStartUpEndsIt) {
  const auto holdThePlatform = [&] {
    sandbox_->addFault(
        {{"path", "/api/**"}, {"action", "delay"}, {"delay_ms", 20000}, {"times", 50}});
  };
  ASSERT_NO_FATAL_FAILURE(start({}, holdThePlatform));
  ASSERT_TRUE(waitForCall("GET", "/api/me", kStart)) << runner_->err();
  runner_->signal(SIGINT);
  EXPECT_EQ(runner_->wait(10s), 1) << runner_->err();
  const std::string err = runner_->err();
  EXPECT_NE(err.find("msg=\"start-up interrupted\" signal=interrupt"), std::string::npos) << err;
  EXPECT_EQ(err.find("harbinet-runner starting"), std::string::npos) << err;
}

// /pollnow on the health server wakes a loop that would otherwise sleep for ten minutes. The
// event stream is off so that nothing else can wake it.
TEST_F(PipelineMode, PollNowWakesTheLoop) {
  const int port = freePort();
  ASSERT_GT(port, 0);
  ASSERT_NO_FATAL_FAILURE(start({.pollInterval = "10m", .healthPort = port, .eventStream = false}));
  ASSERT_TRUE(runner_->waitForErr("msg=\"health server started\"", kStart)) << runner_->err();
  // Each cycle ends by asking for work; once the first has asked, the next request for work
  // comes from a later cycle. (The heartbeat may go over the event stream, so it is not the
  // mark of a cycle here.)
  ASSERT_TRUE(waitForCall("POST", kNextAssignment, kStart)) << runner_->err();
  sandbox_->clearRequests();
  ASSERT_EQ(std::system(("curl -fsS -X POST http://127.0.0.1:" + std::to_string(port) +
                         "/pollnow >/dev/null")
                            .c_str()),
            0);
  EXPECT_TRUE(waitForCall("POST", kNextAssignment, 15s)) << sandbox_->requests().dump(1);
  runner_->signal(SIGTERM);
  EXPECT_EQ(runner_->wait(20s), 0) << runner_->err();
}

struct StopCase {
  std::string name;
  std::string drainTimeout;
  bool secondSignal;
  bool platformHangs;
  std::string forcedLine;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ForcedStop : public PipelineMode, public ::testing::WithParamInterface<StopCase> {};

// A card in the middle of its agent run: a drain waits for it, a force ends it. Whatever the
// platform does meanwhile, the program ends within the drain time-out and a short grace, and
// the card's execution is left in a recorded state.
TEST_P(ForcedStop, EndsInTimeAndRecordsTheCard) {
  const StopCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start({.withCard = true, .drainTimeout = c.drainTimeout}));
  ASSERT_TRUE(runner_->waitForErr("msg=\"harbinet-runner starting\"", kStart)) << runner_->err();
  const auto deadline = std::chrono::steady_clock::now() + kStart;
  while (agent_.records("invocation").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(agent_.records("invocation").empty()) << runner_->err();
  if (c.platformHangs) {
    sandbox_->addFault(
        {{"path", "/api/**"}, {"action", "delay"}, {"delay_ms", 60000}, {"times", 100}});
  }
  const auto signalled = std::chrono::steady_clock::now();
  runner_->signal(SIGTERM);
  ASSERT_TRUE(runner_->waitForErr("msg=\"received signal, draining\"", 10s)) << runner_->err();
  if (c.secondSignal) runner_->signal(SIGINT);
  const int status = runner_->wait(60s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_NE(status, -1) << runner_->err();
  EXPECT_NE(runner_->err().find(c.forcedLine), std::string::npos) << runner_->err();
  const auto bound = c.secondSignal ? 5s : std::chrono::seconds(std::stoi(c.drainTimeout)) + 5s;
  EXPECT_LT(took, bound + 2s) << "ended after "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                              << " ms\n"
                              << runner_->err();
  if (!c.platformHangs) {
    json exec = execution();
    ASSERT_FALSE(exec.is_null());
    EXPECT_NE(exec.value("status", ""), "started") << exec.dump();
    EXPECT_FALSE(exec.value("error_message", "").empty()) << exec.dump();
  }
}

std::string telemetryTo(const std::string& endpoint) {
  return "telemetry:\n  enabled: true\n  exporter: otlp\n  endpoint: " + endpoint +
         "\n  sample_rate: 1\n";
}

// With tracing on, a card's tick and its agent run reach an OTLP collector as a parent and
// its child, with the run's usage, and the resource from the environment; the spans still
// queued at the end are flushed before the program exits.
TEST_F(PipelineMode, ExportsTheTickAndTheAgentRunAsSpans) {
  auto collector = testing::OTLPCollector::Start();
  ASSERT_TRUE(collector);
  ASSERT_NO_FATAL_FAILURE(
      start({.withCard = true,
             .agentSteps = json::array({{{"system_init", json::object()}},
                                        {{"result", {{"text", "nothing to change"}}}}}),
             .extraConfig = telemetryTo(collector->endpoint()),
             .extraEnv = {{"OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=e2e"}}}));
  ASSERT_TRUE(runner_->waitForErr("msg=\"llm cost\"", kStart)) << runner_->err();
  runner_->signal(SIGTERM);
  EXPECT_EQ(runner_->wait(30s), 0) << runner_->err();
  EXPECT_NE(runner_->err().find("msg=\"telemetry initialized\" exporter=otlp"), std::string::npos)
      << runner_->err();

  const std::vector<testing::CollectedSpan> spans = collector->spans();
  const testing::CollectedSpan* run = nullptr;
  for (const auto& s : spans) {
    if (s.span.name() == "gen_ai.chat") run = &s;
  }
  ASSERT_NE(run, nullptr) << spans.size() << " span(s)";
  const testing::CollectedSpan* tick = nullptr;
  for (const auto& s : spans) {
    if (s.span.name() == "invoke_agent" && s.span.span_id() == run->span.parent_span_id()) {
      tick = &s;
    }
  }
  ASSERT_NE(tick, nullptr) << "the agent span's parent was not exported";
  EXPECT_EQ(tick->span.trace_id(), run->span.trace_id());
  EXPECT_EQ(testing::AttributeText(*testing::FindAttribute(tick->span, "gen_ai.agent.role")),
            "implement");
  // The fake agent's usage: input 1200, output 250, cache creation 300, cache read 4000.
  EXPECT_EQ(testing::AttributeText(*testing::FindAttribute(run->span, "gen_ai.usage.input_tokens")),
            "1200");
  EXPECT_EQ(testing::AttributeText(
                *testing::FindAttribute(run->span, "gen_ai.usage.cache_read.input_tokens")),
            "4000");
  EXPECT_EQ(testing::AttributeKind(*testing::FindAttribute(run->span, "gen_ai.usage.cost_usd")),
            "double");
  EXPECT_FALSE(
      testing::AttributeText(*testing::FindAttribute(run->span, "gen_ai.request.model")).empty());
  EXPECT_EQ(run->resource.at("deployment.environment"), "e2e");
  EXPECT_EQ(run->resource.at("service.name"), "harbinet-runner");
}

// A collector that takes exports and never answers: the runner's exit waits a few seconds
// for it at most.
TEST_F(PipelineMode, CollectorThatNeverAnswersDelaysTheExitOnlyBriefly) {
  auto collector = testing::OTLPCollector::Start(testing::OTLPCollector::Behaviour::Hang);
  ASSERT_TRUE(collector);
  ASSERT_NO_FATAL_FAILURE(start({.extraConfig = telemetryTo(collector->endpoint())}));
  ASSERT_TRUE(runner_->waitForErr("msg=\"harbinet-runner starting\"", kStart)) << runner_->err();
  // Idle ticks make spans; the first export is sent on the five-second schedule and hangs.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (collector->requests() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(collector->requests(), 1u) << runner_->err();
  const auto signalled = std::chrono::steady_clock::now();
  runner_->signal(SIGTERM);
  EXPECT_EQ(runner_->wait(30s), 0) << runner_->err();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 12s) << runner_->err();
}

// Every file under dir (recursively) that holds one of the markers and is readable by
// others than its owner.
std::vector<std::string> exposedFiles(const std::filesystem::path& dir,
                                      const std::vector<std::string>& markers) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec || !it->is_regular_file(ec)) continue;
    const auto perms = it->status(ec).permissions();
    if ((perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all)) ==
        std::filesystem::perms::none) {
      continue;
    }
    std::ifstream in(it->path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    for (const std::string& m : markers) {
      if (text.find(m) != std::string::npos) out.push_back(it->path().string() + " holds " + m);
    }
  }
  return out;
}

// A card worked with distinctive secrets: the agent key, the forge token and an Anthropic
// key in the environment. None of them may appear in the runner's log, in anything sent to
// the platform (but the key in its Authorization header), in an agent's arguments, or in a
// file others can read.
TEST_F(PipelineMode, SecretsStayOutOfLogsPlatformTextsAndArguments) {
  const std::string agentKey = "kld_agent_MARKER7k2q9agentkey";
  const std::string forgeToken = "MARKER3v8forgetoken";
  const std::string anthropicKey = "sk-ant-MARKER5p1anthropic";
  ASSERT_NO_FATAL_FAILURE(
      start({.withCard = true,
             .agentSteps = json::array({{{"system_init", json::object()}},
                                        {{"result", {{"text", "nothing to change"}}}}}),
             .agentKey = agentKey,
             .forgeToken = forgeToken,
             .extraEnv = {{"ANTHROPIC_API_KEY", anthropicKey}}}));
  ASSERT_TRUE(runner_->waitForErr("msg=\"llm cost\"", kStart)) << runner_->err();
  // Let the card's failure be recorded on the platform before the stop.
  const auto deadline = std::chrono::steady_clock::now() + kStart;
  while (execution().value("status", "started") == "started" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  runner_->signal(SIGTERM);
  EXPECT_EQ(runner_->wait(30s), 0) << runner_->err();

  const std::vector<std::string> markers = {agentKey, forgeToken, anthropicKey};
  const std::string log = runner_->err();
  for (const std::string& m : markers) EXPECT_EQ(log.find(m), std::string::npos) << m;

  const json calls = sandbox_->requests();
  ASSERT_FALSE(calls.empty());
  for (const json& call : calls) {
    json shown = call;
    if (shown.contains("headers")) shown["headers"].erase("Authorization");
    const std::string text = shown.dump();
    for (const std::string& m : markers) {
      EXPECT_EQ(text.find(m), std::string::npos)
          << m << " sent in " << call.value("method", "") << " " << call.value("path", "");
    }
  }

  const auto invocations = agent_.records("invocation");
  ASSERT_FALSE(invocations.empty());
  for (const json& run : invocations) {
    const std::string argv = run["argv"].dump();
    for (const std::string& m : markers) EXPECT_EQ(argv.find(m), std::string::npos) << argv;
  }

  // The operator's own runner.yaml (written by this test) holds the key and token; every
  // other file is the runner's or its children's.
  std::vector<std::string> exposed;
  for (const std::string& f : exposedFiles(dir_.path(), markers)) {
    if (!f.starts_with(dir_.sub("runner.yaml") + " ")) exposed.push_back(f);
  }
  EXPECT_EQ(exposed, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Stops, ForcedStop,
    ::testing::Values(StopCase{"SecondSignal", "30s", true, false,
                               "msg=\"received second signal, forcing shutdown\" signal=interrupt"},
                      StopCase{"DrainTimeOut", "2s", false, false,
                               "msg=\"drain timeout expired, forcing shutdown\""},
                      StopCase{"PlatformHangs", "2s", false, true,
                               "msg=\"drain timeout expired, forcing shutdown\""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace harbinet
