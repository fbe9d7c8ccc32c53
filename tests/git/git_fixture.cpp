/*
 * Builds real git repositories in a temporary directory for each test and runs plain git in them,
 * so that the manager's results can be compared with what git itself reports. SetUp redirects the
 * environment, checks the location, then creates the remote and the seed clone, each step relying
 * on the one before. The helpers send their commands through GitRaw, which hands a failure to the
 * caller, while Git turns it into a test failure. LogCapture stands apart: it swaps the logger for
 * one scope and then puts the old one back.
 */
#include "git_fixture.h"

#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "git/env.h"
#include "telemetry/capture_sink.h"
#include "telemetry/text_handler.h"

namespace harbinet::git {

using harbinet::testing::ReadFile;
using harbinet::testing::WriteFile;

// Both members are initialised before the LogCapture constructor body runs, so previous holds the
// logger from before the swap.
struct LogCapture::Impl {
  telemetry::Capture capture;
  telemetry::Logger previous = log::logger();
};

LogCapture::LogCapture() : impl_(std::make_unique<Impl>()) {
  log::setLogger(telemetry::Logger(
      std::make_shared<telemetry::TextHandler>(impl_->capture.writer, telemetry::Level::Debug)));
}

LogCapture::~LogCapture() { log::setLogger(impl_->previous); }

std::vector<std::string> LogCapture::lines() const { return impl_->capture.sink->writes(); }

bool LogCapture::contains(std::string_view text) const {
  for (const auto& line : lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

void GitFixture::SetUp() {
  home_ = path("home");
  std::filesystem::create_directories(home_);
  WriteFile(home_ + "/.gitconfig",
            "[user]\n\tname = Harbinet Test\n\temail = test@example.invalid\n"
            "[init]\n\tdefaultBranch = main\n"
            "[gc]\n\tauto = 0\n"
            "[maintenance]\n\tauto = false\n"
            "[advice]\n\tdetachedHead = false\n");
  // Both are in place before the first git command below, which would otherwise pick up the real
  // user's identity and settings.
  homeEnv_.emplace("HOME", home_);
  xdgEnv_.emplace("XDG_CONFIG_HOME", std::nullopt);

  // The tests reset, clean and remove directories: they must never run inside a worktree.
  auto inside = GitRaw(tmp_.path().string(), {"rev-parse", "--is-inside-work-tree"});
  ASSERT_FALSE(inside.ok()) << "temporary directory " << tmp_.path() << " is inside a worktree";

  remote_ = path("remote.git");
  seed_ = path("seed");
  base_ = path("repos");
  Git(tmp_.path().string(), {"init", "--bare", "-q", remote_});
  Git(tmp_.path().string(), {"clone", "-q", "--", remote_, seed_});
  // The clone is of an empty repository, so this commit creates main; pushing it gives the remote
  // its first branch and the seed its origin/main.
  CommitFile(seed_, "README.md", "hello\n");
  Git(seed_, {"push", "-q", "-u", "origin", "main"});
  mgr_ = Manager{.BaseDir = base_, .DefaultRemote = "", .BranchPrefix = "runner/"};
}

void GitFixture::TearDown() {
  xdgEnv_.reset();
  homeEnv_.reset();
}

base::ProcessOutcome GitFixture::GitRaw(const std::string& dir,
                                        std::vector<std::string> args) const {
  base::Command cmd{.program = "git", .args = std::move(args)};
  // A plain git, as a person would run it: without the settings the runner hands its own
  // children, so that what a checkout plants really runs here (and the tests can fail).
  std::vector<std::string> env = SubprocessEnv("");
  std::erase_if(env, [](const std::string& kv) { return kv.starts_with("GIT_CONFIG_"); });
  cmd.env = std::move(env);
  cmd.dir = dir;
  return base::run_process(base::Context::background(), cmd);
}

std::string GitFixture::Git(const std::string& dir, std::vector<std::string> args) const {
  std::string shown = base::format_list(args);
  auto out = GitRaw(dir, std::move(args));
  EXPECT_TRUE(out.ok()) << "git " << shown << " in " << dir << ": "
                        << (out.error ? out.error->message() : "") << "\n"
                        << out.stderr_tail;
  return std::string(base::trim_space(out.stdout_data));
}

std::string GitFixture::RemoteRev(const std::string& branch) const {
  // GitRaw rather than Git, since a missing branch is an answer here and not a test failure.
  auto out = GitRaw(remote_, {"rev-parse", "--verify", "-q", "refs/heads/" + branch});
  return out.ok() ? std::string(base::trim_space(out.stdout_data)) : "";
}

std::string GitFixture::CommitFile(const std::string& dir, const std::string& file,
                                   const std::string& content) {
  WriteFile(dir + "/" + file, content);
  Git(dir, {"add", "--", file});
  Git(dir, {"commit", "-q", "-m", "change " + file});
  return Rev(dir, "HEAD");
}

std::string GitFixture::PushFromSeed(const std::string& branch, const std::string& file,
                                     const std::string& content) {
  Git(seed_, {"fetch", "-q", "origin"});
  // A branch that only origin has is created here by git from its remote-tracking ref; the
  // fallback starts one at origin/main when neither side has it. An existing local branch is not
  // moved to what was fetched.
  if (!GitRaw(seed_, {"checkout", "-q", branch, "--"}).ok()) {
    Git(seed_, {"checkout", "-q", "-b", branch, "origin/main", "--"});
  }
  std::string rev = CommitFile(seed_, file, content);
  Git(seed_, {"push", "-q", "origin", branch});
  return rev;
}

std::string GitFixture::Checkout() {
  auto dir = mgr_.CloneOrOpen(ctx_, remote_, "repo");
  EXPECT_TRUE(dir.has_value()) << dir.error().message();
  return dir.value_or("");
}

void GitFixture::AddGlobalConfig(const std::string& text) {
  // Appending keeps the identity that SetUp wrote, and a later single-valued setting overrides an
  // earlier one.
  std::ofstream(home_ + "/.gitconfig", std::ios::app) << text;
}

}  // namespace harbinet::git
