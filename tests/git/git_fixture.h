// A real-git playground for the manager's tests: a temporary directory under /tmp (checked
// to lie outside every git worktree), a HOME of its own whose .gitconfig gives the
// identity, a bare repository as the remote with one commit on main, a "seed" clone that
// plays the other people who push to it, and a manager whose base directory is `repos/`.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "git/manager.h"
#include "telemetry/logger.h"
#include "testing/temp_dir.h"

namespace harbinet::git {

// Installs a Debug-level logger whose lines the test can read, for one scope.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // Whether any line contains `text`.
  bool contains(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class GitFixture : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  std::string path(const std::string& rel) const { return tmp_.sub(rel); }

  // Runs git in dir with a clean environment and returns the outcome.
  base::ProcessOutcome GitRaw(const std::string& dir, std::vector<std::string> args) const;
  // Runs git in dir; a failure fails the test. Standard output, trimmed.
  std::string Git(const std::string& dir, std::vector<std::string> args) const;
  // The commit a ref names in dir.
  std::string Rev(const std::string& dir, const std::string& ref) const {
    return Git(dir, {"rev-parse", "--verify", ref + "^{commit}"});
  }
  // The commit a branch points at on the remote, or "" when it has none.
  std::string RemoteRev(const std::string& branch) const;

  // Commits `file` with `content` on `branch` of the seed clone (created from origin/main
  // when missing) and pushes it; returns the new commit.
  std::string PushFromSeed(const std::string& branch, const std::string& file,
                           const std::string& content);
  // Writes a file in dir and commits it there; returns the new commit.
  std::string CommitFile(const std::string& dir, const std::string& file,
                         const std::string& content);

  // The manager's checkout of the remote under the name "repo" (cloned on first use).
  std::string Checkout();
  // Adds lines to the temporary HOME's .gitconfig.
  void AddGlobalConfig(const std::string& text);

  harbinet::testing::TempDir tmp_;
  std::string home_;
  std::string remote_;  // the bare repository
  std::string seed_;    // another clone of it
  std::string base_;    // the manager's base directory
  Manager mgr_;
  base::Context ctx_ = base::Context::background();

 private:
  std::optional<harbinet::testing::ScopedEnv> homeEnv_;
  std::optional<harbinet::testing::ScopedEnv> xdgEnv_;
};

}  // namespace harbinet::git
