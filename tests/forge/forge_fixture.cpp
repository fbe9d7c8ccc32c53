/*
 * Builds real git repositories in a temporary directory and offers the steps that tests are made
 * of: cloning, committing, pushing and reading a branch tip. Git commands pass through one runner,
 * and a checked variant on top of it records a failure at the step where it happens. Two working
 * copies feed the same bare repository: the manager's checkout carries feature branches, a scratch
 * clone carries main, so main can move without the checkout noticing. The checkout must be made
 * before a branch can be pushed from it.
 */
#include "forge_fixture.h"

#include <filesystem>
#include <fstream>

#include "base/environ.h"
#include "base/text.h"
#include "git/env.h"

namespace harbinet::forge {

using harbinet::testing::ReadFile;
using harbinet::testing::WriteFile;

void ForgeFixture::SetUp() {
  const std::string home = path("home");
  std::filesystem::create_directories(home);
  WriteFile(home + "/.gitconfig",
            "[user]\n\tname = Harbinet Test\n\temail = test@example.invalid\n"
            "[init]\n\tdefaultBranch = main\n"
            "[advice]\n\tdetachedHead = false\n");
  homeEnv_.emplace("HOME", home);
  xdgEnv_.emplace("XDG_CONFIG_HOME", std::nullopt);
  // The runner's own token must not reach gh in place of the role's.
  tokenEnv_.emplace("GH_TOKEN", "ghp_runner_own");

  // GitRaw, because failure is the wanted answer here: below a worktree, git could find the outer
  // repository.
  auto inside = GitRaw(tmp_.path().string(), {"rev-parse", "--is-inside-work-tree"});
  ASSERT_FALSE(inside.ok()) << "temporary directory " << tmp_.path() << " is inside a worktree";

  // The path ends in owner/name, as a Gitea remote's does.
  remote_ = path("acme/widgets.git");
  Git(tmp_.path().string(), {"init", "--bare", "-q", remote_});
  // Gives the bare repository its first commit; without it there is no main for PushBranch to
  // start from.
  PushToMain("README.md", "hello\n");
  mgr_ = git::Manager{.BaseDir = path("repos"), .RoleToken = "ghp_role"};
}

void ForgeFixture::TearDown() {
  tokenEnv_.reset();
  xdgEnv_.reset();
  homeEnv_.reset();
}

base::ProcessOutcome ForgeFixture::GitRaw(const std::string& dir,
                                          std::vector<std::string> args) const {
  base::Command cmd{.program = "git", .args = std::move(args)};
  cmd.env = git::SubprocessEnv("");
  cmd.dir = dir;
  return base::run_process(base::Context::background(), cmd);
}

std::string ForgeFixture::Git(const std::string& dir, std::vector<std::string> args) const {
  // Formatted before the move, after which args can no longer be relied on.
  std::string shown = base::format_list(args);
  auto out = GitRaw(dir, std::move(args));
  EXPECT_TRUE(out.ok()) << "git " << shown << " in " << dir << ": "
                        << (out.error ? out.error->message() : "") << "\n"
                        << out.stderr_tail;
  return std::string(base::trim_space(out.stdout_data));
}

void ForgeFixture::MakeCheckout(const std::string& remoteURL) {
  if (checkout_.empty()) {
    auto dir = mgr_.CloneOrOpen(ctx_, remote_, "widgets");
    ASSERT_TRUE(dir.has_value()) << dir.error().message();
    checkout_ = *dir;
  }
  Git(checkout_, {"remote", "set-url", "origin", remoteURL});
}

void ForgeFixture::PushBranch(const std::string& branch, const std::string& file,
                              const std::string& content) {
  // Starts from the checkout's own main, which PushToMain does not move, so a branch can fall
  // behind and conflict.
  Git(checkout_, {"checkout", "-q", "-B", branch, "main"});
  WriteFile(checkout_ + "/" + file, content);
  Git(checkout_, {"add", "--", file});
  Git(checkout_, {"commit", "-q", "-m", "change " + file});
  Git(checkout_, {"push", "-q", remote_, "refs/heads/" + branch + ":refs/heads/" + branch});
}

void ForgeFixture::PushToMain(const std::string& file, const std::string& content) {
  const std::string scratch = path("scratch");
  if (!std::filesystem::exists(scratch)) {
    Git(tmp_.path().string(), {"clone", "-q", "--", remote_, scratch});
  }
  Git(scratch, {"fetch", "-q", "origin"});
  // On the first call the remote has no main, and the commit goes on the clone's unborn branch;
  // later calls start from the fetched tip.
  if (!RemoteRev("main").empty()) Git(scratch, {"checkout", "-q", "-B", "main", "origin/main"});
  WriteFile(scratch + "/" + file, content);
  Git(scratch, {"add", "--", file});
  Git(scratch, {"commit", "-q", "-m", "change " + file});
  Git(scratch, {"push", "-q", "origin", "HEAD:refs/heads/main"});
}

std::string ForgeFixture::RemoteRev(const std::string& branch) const {
  auto out =
      GitRaw("/", {"--git-dir=" + remote_, "rev-parse", "--verify", "-q", "refs/heads/" + branch});
  return out.ok() ? std::string(base::trim_space(out.stdout_data)) : "";
}

}  // namespace harbinet::forge
