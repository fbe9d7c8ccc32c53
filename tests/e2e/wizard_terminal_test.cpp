// The setup wizard in a real terminal: the built program started bare in a tmux pane, driven
// with keys the way an operator types them, against the sandbox platform. Each test reads
// the screen as tmux draws it, and checks that the terminal is handed back as it was.
//
// With HARBINET_WIZARD_CAPTURES set to a directory, every screen the walk passes is written
// there as text (scripts/wizard-screens.sh keeps them under docs/wizard/).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/look_path.h"
#include "base/process.h"
#include "profile/profile.h"
#include "testing/fake_agent.h"
#include "testing/fake_gh.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"
#include "version/version.h"

namespace harbinet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kBinary = HARBINET_BINARY_DIR "/harbinet-runner";
// Generous: the runner is a sanitizer build on a busy machine.
constexpr auto kPatience = 60s;

// One workspace with a pipeline, two boards, and the agent whose key the operator has.
json seed() {
  json stages = json::array({{
      {"role", "implement"},
      {"discover", {{"strategy", "unassigned_or_rework"}, {"column_type", "backlog"}}},
      {"claim", {{"participant_role", "hero"}, {"execution_action", "implement_card"}}},
      {"git", {{"action", "create_branch"}, {"create_pr", true}}},
      {"llm", {{"enabled", true}, {"stage", "implement"}}},
      {"on_success", {{"move_to_column_type", "review"}}},
      {"on_failure", {{"stay_in_column", true}}},
  }});
  const json columns = {"backlog", "active", "review", "done", "blocked"};
  return {
      {"users", json::array({{{"id", "user-ada"}, {"name", "Ada"}}})},
      {"workspaces", json::array({{
                                      {"id", "ws-acme"},
                                      {"slug", "acme"},
                                      {"name", "Acme"},
                                      {"workspace_config",
                                       {{"pipeline_config", {{"version", 1}, {"stages", stages}}}}},
                                      {"boards", json::array({{{"id", "board-1"},
                                                               {"slug", "widgets"},
                                                               {"name", "Widgets"},
                                                               {"columns", columns}},
                                                              {{"id", "board-2"},
                                                               {"slug", "gadgets"},
                                                               {"name", "Gadgets"},
                                                               {"columns", columns}}})},
                                  },
                                  // A second workspace, so that the operator picks one.
                                  {{"id", "ws-beta"}, {"slug", "beta"}, {"name", "Beta"}}})},
      {"agents", json::array({{{"id", "agent-1"},
                               {"api_key", "agent-key"},
                               {"name", "builder"},
                               {"agent_type", "claude_code"},
                               {"allowed_workspaces", {"acme", "beta"}},
                               {"team_roles", {"implement"}},
                               {"board_id", "board-1"}}})},
  };
}

// Every line with its trailing blanks cut, and the blank lines at the end dropped.
std::string trimScreen(const std::string& raw) {
  std::istringstream in(raw);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// The flag lines of `stty -a` as a set ("icanon", "-ixon", ...): the lines that hold no
// "name = value" settings and no speed or size.
std::set<std::string> sttyFlags(const std::string& text) {
  std::set<std::string> flags;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find('=') != std::string::npos || line.starts_with("speed")) continue;
    std::istringstream words(line);
    for (std::string w; words >> w;) flags.insert(w);
  }
  return flags;
}

// A tmux server of the test's own (its socket in the test's directory, no user
// configuration) with one session running sh.
class Tmux {
 public:
  Tmux(std::string socket, std::vector<std::string> env)
      : socket_(std::move(socket)), env_(std::move(env)) {}
  ~Tmux() {
    if (started_) (void)run({"kill-server"});
  }

  base::ProcessOutcome run(std::vector<std::string> args) const {
    std::vector<std::string> all = {"-S", socket_, "-f", "/dev/null"};
    all.insert(all.end(), args.begin(), args.end());
    auto ctx = base::with_timeout(base::Context::background(), 30s);
    return base::run_process(ctx.ctx, {.program = "tmux", .args = all, .env = env_});
  }

  bool start(int width, int height) {
    auto out = run({"new-session", "-d", "-s", "w", "-x", std::to_string(width), "-y",
                    std::to_string(height), "/bin/sh"});
    started_ = out.ok();
    if (!started_) ADD_FAILURE() << "tmux new-session: " << out.stderr_tail;
    return started_;
  }

  // Types text literally, then presses the named keys ("Enter", "Down", ...).
  void type(const std::string& text) const { (void)run({"send-keys", "-t", "w", "-l", text}); }
  void press(const std::string& key) const { (void)run({"send-keys", "-t", "w", key}); }

  std::string screen() const {
    auto out = run({"capture-pane", "-p", "-t", "w"});
    return out.ok() ? trimScreen(out.stdout_data) : "";
  }

  bool alternateScreen() const {
    auto out = run({"display-message", "-p", "-t", "w", "#{alternate_on}"});
    return out.ok() && out.stdout_data.starts_with("1");
  }

  // Polls the screen until pred holds on two captures in a row that are the same: a
  // capture can fall in the middle of a redraw, with the title drawn and the rows not yet.
  // The last screen goes to `last` when it never does.
  std::optional<std::string> waitFor(const std::function<bool(const std::string&)>& pred,
                                     std::string* last = nullptr) const {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::string s, previous;
    while (std::chrono::steady_clock::now() < deadline) {
      s = screen();
      if (pred(s) && s == previous) return s;
      previous = s;
      std::this_thread::sleep_for(30ms);
    }
    if (last) *last = s;
    return std::nullopt;
  }

 private:
  std::string socket_;
  std::vector<std::string> env_;
  bool started_ = false;
};

bool contains(const std::string& s, std::string_view text) {
  return s.find(text) != std::string::npos;
}

class WizardTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!base::look_path("tmux")) GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh)";
    auto started = testing::Sandbox::Start({.seed_json = seed().dump()});
    ASSERT_TRUE(started.has_value()) << started.error().message();
    sandbox_.emplace(std::move(*started));
    agent_.install("gh", testing::DefaultFakeGhBinary());
    agent_.install("git", "/usr/bin/git");
    // The MCP screen offers to write a configuration that runs the server with uvx; the
    // agent here is the fake and never starts it.
    agent_.install("uvx", "/bin/true");
    agent_.setScenario(
        {{"steps", json::array({{{"system_init", json::object()}}, {{"sleep_ms", 60000}}})}});

    std::vector<std::string> env = {"HOME=" + dir_.sub("home"),
                                    "XDG_CONFIG_HOME=" + dir_.sub("xdg"),
                                    "PATH=" + agent_.binDir() + ":/usr/bin:/bin",
                                    "SHELL=/bin/sh",
                                    "TERM=xterm-256color",
                                    "LANG=C.UTF-8",
                                    "IS_SANDBOX=1",
                                    "KELDRA_API_URL=" + sandbox_->url(),
                                    "KELDRA_API_KEY=agent-key"};
    for (const auto& [name, value] : agent_.env()) env.push_back(name + "=" + value);
    std::filesystem::create_directories(dir_.sub("home"));
    std::filesystem::create_directories(dir_.sub("xdg"));
    tmux_.emplace(dir_.sub("tmux.sock"), env);
    ASSERT_TRUE(tmux_->start(100, 36));
    if (const char* d = std::getenv("HARBINET_WIZARD_CAPTURES")) captures_ = d;
  }

  // Records the pane's terminal settings, then starts the runner with no arguments; once it
  // ends, the shell records its exit status and the settings again.
  void launch() {
    const std::string cmd = "stty -a > " + dir_.sub("stty-before") + "; cd " + dir_.sub("home") +
                            " && sh -c 'echo $$ > " + dir_.sub("pid") + "; exec " + kBinary +
                            "'; st=$?; stty -a > " + dir_.sub("stty-after") + "; echo $st > " +
                            dir_.sub("status");
    tmux_->type(cmd);
    tmux_->press("Enter");
  }

  // Waits for a screen that shows text, saves it under name when captures are asked for.
  std::string expectScreen(std::string_view text, const std::string& name = "") {
    std::string last;
    auto s = tmux_->waitFor([&](const std::string& sc) { return contains(sc, text); }, &last);
    if (!s) {
      ADD_FAILURE() << "no screen showed \"" << text << "\"; the last one:\n" << last;
      return "";
    }
    if (!name.empty()) save(name, *s);
    return *s;
  }

  void save(const std::string& name, const std::string& s) const {
    if (captures_.empty()) return;
    std::filesystem::create_directories(captures_);
    std::ofstream(captures_ + "/" + name + ".txt") << s;
  }

  pid_t runnerPid() {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while ((text = testing::ReadFile(dir_.sub("pid"))).empty() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return text.empty() ? -1 : std::stoi(text);
  }

  // The runner's exit status as the shell saw it once it ended; -1 if it never did.
  int waitForEnd() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::string text;
    while ((text = testing::ReadFile(dir_.sub("status"))).empty() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(30ms);
    }
    return text.empty() ? -1 : std::stoi(text);
  }

  // The terminal is back in the state the shell left it in: the normal screen, and every
  // flag as before (line editing, echo and signal keys on).
  void expectTerminalRestored() {
    EXPECT_FALSE(tmux_->alternateScreen()) << tmux_->screen();
    const auto before = sttyFlags(testing::ReadFile(dir_.sub("stty-before")));
    const auto after = sttyFlags(testing::ReadFile(dir_.sub("stty-after")));
    for (const char* flag : {"icanon", "echo", "isig"}) {
      EXPECT_TRUE(after.contains(flag)) << flag << " is off after the runner ended";
    }
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(before, after);
  }

  testing::TempDir dir_;
  std::optional<testing::Sandbox> sandbox_;
  testing::FakeAgent agent_{{"claude"}, false};
  std::optional<Tmux> tmux_;
  std::string captures_;
};

TEST_F(WizardTerminal, WalksFromTheSplashToPipelineMode) {
  launch();
  // The splash: the full-screen state is taken, and the version is shown.
  auto splash = tmux_->waitFor([&](const std::string& s) {
    return contains(s, version::Version) && tmux_->alternateScreen();
  });
  ASSERT_TRUE(splash) << tmux_->screen();
  save("01-splash", *splash);

  const std::string creds = expectScreen("Which backend, and with which key?", "02-credentials");
  EXPECT_TRUE(contains(creds, sandbox_->url())) << creds;
  EXPECT_FALSE(contains(creds, "agent-key")) << "the key is shown unmasked:\n" << creds;
  tmux_->press("Enter");

  const std::string connected = expectScreen("Save them as a profile", "03-connected");
  EXPECT_TRUE(contains(connected, "connected")) << connected;
  EXPECT_TRUE(contains(connected, "builder")) << connected;
  tmux_->press("y");

  const std::string workspaces = expectScreen("Beta", "04-workspace");
  EXPECT_TRUE(contains(workspaces, "Which workspace?")) << workspaces;
  tmux_->type("acme");
  tmux_->press("Enter");
  expectScreen("What should this runner do?", "05-mode");
  tmux_->press("Down");
  tmux_->press("Enter");
  const std::string boards = expectScreen("Gadgets", "06-board");
  EXPECT_TRUE(contains(boards, "Which board?")) << boards;
  EXPECT_TRUE(contains(boards, "Widgets")) << boards;
  tmux_->press("Enter");
  const std::string workdir = expectScreen("Where should the runner work?", "07-workdir");
  EXPECT_TRUE(contains(workdir, dir_.sub("home") + "/harbinet-runner/repos")) << workdir;
  EXPECT_FALSE(contains(workdir, "~/harbinet-runner")) << workdir;
  tmux_->press("Enter");
  expectScreen("How should it run?", "08-provider");
  tmux_->press("Enter");
  expectScreen("How should the agent reach your board?", "09-mcp");
  tmux_->press("Enter");
  const std::string review = expectScreen("Ready to launch", "10-review");
  EXPECT_TRUE(contains(review, "pipeline")) << review;
  EXPECT_TRUE(contains(review, "Widgets")) << review;
  tmux_->press("Enter");

  // Launched: the normal screen is back and the pipeline (not the loop, whose start reads
  // "loop mode starting") starts in the same process.
  const std::string running = expectScreen("harbinet-runner starting", "11-launched");
  EXPECT_FALSE(contains(running, "loop mode")) << running;
  EXPECT_FALSE(tmux_->alternateScreen());
  EXPECT_FALSE(contains(running, "Ready to launch")) << running;

  // What the wizard wrote: the MCP configuration, runner.yaml and the profile.
  const std::string home = dir_.sub("xdg/harbinet");
  const std::string mcp = testing::ReadFile(home + "/mcp-config.json");
  EXPECT_TRUE(contains(mcp, "uvx")) << mcp;
  const std::string yaml = testing::ReadFile(home + "/runner.yaml");
  EXPECT_TRUE(contains(yaml, "acme")) << yaml;
  EXPECT_FALSE(contains(yaml, "agent-key")) << "a secret in runner.yaml:\n" << yaml;
  auto profiles = profile::Store(home).List();
  ASSERT_TRUE(profiles.has_value()) << profiles.error().message();
  ASSERT_EQ(profiles->size(), 1u);
  EXPECT_EQ((*profiles)[0].Credentials.Workspace, "acme");

  const pid_t pid = runnerPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitForEnd(), 0) << tmux_->screen();
  expectTerminalRestored();
}

TEST_F(WizardTerminal, SigtermMidWizardHandsTheTerminalBack) {
  // A saved profile: the splash leads to the profile picker.
  ASSERT_TRUE(profile::Store(dir_.sub("xdg/harbinet"))
                  .Save("staging", {"stage-key", sandbox_->url(), "acme"}, "", "{}\n"));
  launch();
  expectScreen("Which profile?", "00-profiles");
  tmux_->press("n");
  expectScreen("Which backend, and with which key?");
  tmux_->press("Enter");
  expectScreen("Save them as a profile");
  tmux_->press("n");
  expectScreen("Beta");
  tmux_->press("Enter");
  expectScreen("What should this runner do?");
  tmux_->press("Up");
  tmux_->press("Enter");
  expectScreen("verdict", "12-doctor");
  ASSERT_TRUE(tmux_->alternateScreen());

  const pid_t pid = runnerPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitForEnd(), 128 + SIGTERM) << tmux_->screen();
  expectTerminalRestored();
}

}  // namespace
}  // namespace harbinet
