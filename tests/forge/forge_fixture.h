// A playground for the forge drivers: a temporary HOME with a git identity, a bare
// repository at acme/widgets.git with one commit on main as the remote, and the manager's
// checkout of it under repos/widgets. The GitHub tests then point the checkout's remote
// URL at the forge's address, so the driver sees the repository's identity while the test
// pushes to the bare repository by path; the Gitea tests keep the path, whose last two
// parts name the repository.
//
// FakeGh (testing/fake_gh.h) installs the scripted gh as `gh` on PATH for the test.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/process.h"
#include "git/manager.h"
#include "testing/fake_gh.h"
#include "testing/temp_dir.h"

namespace harbinet::forge {

using harbinet::testing::FakeGh;
using harbinet::testing::GhCall;

class ForgeFixture : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  std::string path(const std::string& rel) const { return tmp_.sub(rel); }
  // Runs git in dir with a plain environment; a failure fails the test. Output trimmed.
  std::string Git(const std::string& dir, std::vector<std::string> args) const;
  base::ProcessOutcome GitRaw(const std::string& dir, std::vector<std::string> args) const;

  // Makes the checkout (once), its remote URL then set to remoteURL.
  void MakeCheckout(const std::string& remoteURL);
  // Creates `branch` in the checkout from main, commits file=content on it and pushes it to
  // the bare repository; the branch stays checked out.
  void PushBranch(const std::string& branch, const std::string& file, const std::string& content);
  // Commits file=content on main of the bare repository (through a scratch clone).
  void PushToMain(const std::string& file, const std::string& content);

  // The commit a branch of the bare repository points at, "" when it has none.
  std::string RemoteRev(const std::string& branch) const;

  harbinet::testing::TempDir tmp_;
  std::string remote_;    // the bare repository
  std::string checkout_;  // repos/widgets
  git::Manager mgr_;
  base::Context ctx_ = base::Context::background();

 private:
  std::optional<harbinet::testing::ScopedEnv> homeEnv_;
  std::optional<harbinet::testing::ScopedEnv> xdgEnv_;
  std::optional<harbinet::testing::ScopedEnv> tokenEnv_;
};

}  // namespace harbinet::forge
