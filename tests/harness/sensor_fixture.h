// Playground for the sensors' tests: a temporary directory with a HOME of its own (whose
// .gitconfig gives the commit identity), real git repositories made in it, and fake
// programs put first on PATH for the cases real programs cannot be made to show.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "testing/temp_dir.h"

namespace harbinet::harness {

class SensorFixture : public ::testing::Test {
 public:
  void SetUp() override;

  std::string path(const std::string& rel) const { return tmp_.sub(rel); }

  // Runs git in dir; a failure fails the test. Standard output, trimmed.
  std::string Git(const std::string& dir, std::vector<std::string> args) const;
  // A new repository at dir with one commit on main holding `file`.
  void InitRepo(const std::string& dir, const std::string& file = "README.md",
                const std::string& content = "hello\n") const;
  // Writes and commits files in dir (relative name, content).
  void Commit(const std::string& dir,
              const std::vector<std::pair<std::string, std::string>>& files) const;

  // An executable script `name` with the given body (after "#!/bin/sh"), found first on
  // PATH for the rest of the test.
  void FakeProgram(const std::string& name, const std::string& body);

  harbinet::testing::TempDir tmp_;
  base::Context ctx_ = base::Context::background();

 private:
  std::optional<harbinet::testing::ScopedEnv> home_;
  std::optional<harbinet::testing::ScopedEnv> xdg_;
  std::optional<harbinet::testing::ScopedEnv> pathEnv_;
};

}  // namespace harbinet::harness
