// The scripted GitHub CLI (sandbox/fake_gh) installed as `gh` for one test: first on PATH,
// with its scenario, state and call log in a directory of the test's own.
//
//   testing::FakeGh gh(tmp.sub("gh"));
//   gh.setScenario({{"repo", "acme/widgets"}, {"remote", bare}});
//   ... run the code under test ...
//   auto creates = gh.callsStartingWith({"pr", "create"});
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

namespace harbinet::testing {

// The program built with the tests.
std::string DefaultFakeGhBinary();

// One recorded call of the scripted gh.
struct GhCall {
  std::vector<std::string> args;
  std::string dir;
  std::string stdinText;
  bool tokenSet = false;
  std::string token;
};

class FakeGh {
 public:
  // Puts a `gh` that runs the scripted gh first on PATH, with its files in `dir`.
  explicit FakeGh(const std::string& dir);
  FakeGh(const FakeGh&) = delete;
  FakeGh& operator=(const FakeGh&) = delete;

  void setScenario(const nlohmann::json& scenario);
  std::vector<GhCall> calls() const;
  // Calls whose arguments begin with `prefix`.
  std::vector<GhCall> callsStartingWith(const std::vector<std::string>& prefix) const;
  nlohmann::json state() const;

 private:
  std::string dir_;
  std::optional<ScopedEnv> path_;
  std::optional<ScopedEnv> fakeDir_;
};

}  // namespace harbinet::testing
