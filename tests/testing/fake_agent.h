// The scripted fake of the coding-agent programs (sandbox/fake_agent) for tests: installs it
// under the names it plays in a fresh bin directory, writes its scenario and reads its log.
//
//   testing::FakeAgent fake;                  // bin/claude -> fake-agent; PATH, log, scenario
//   fake.setScenario({{"steps", {{{"assistant", "hi"}}, {{"result", json::object()}}}}});
//   ... run the provider with ClaudeBin = "claude" ...
//   nlohmann::json run = fake.invocation(1);  // argv, cwd, env (secrets masked), prompt, ...
//
// By default the environment of this process is pointed at it for the fixture's lifetime
// (PATH gets the bin directory first); with inProcess = false nothing changes here and env()
// gives the variables for a child process instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

namespace harbinet::testing {

class FakeAgent {
 public:
  explicit FakeAgent(std::vector<std::string> names = {"claude"}, bool inProcess = true);

  // The built fake-agent program.
  static std::string binary();

  // Adds bin/<name> as a link to target (another program the test needs on PATH).
  void install(const std::string& name, const std::string& target) const;

  // Writes the scenario file that every following run reads.
  void setScenario(const nlohmann::json& scenario) const;

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string binDir() const { return dir_.sub("bin"); }
  std::string logPath() const { return dir_.sub("agent-log.jsonl"); }
  std::string scenarioPath() const { return dir_.sub("scenario.json"); }

  // FAKE_AGENT_LOG and FAKE_AGENT_SCENARIO for a child; PATH is left to the caller.
  std::vector<std::pair<std::string, std::string>> env() const;

  // Every record of the log, or those of one event ("invocation", "spawned", "refused",
  // "exit"), in order.
  std::vector<nlohmann::json> records(std::string_view event = "") const;
  // The invocation record of run n (counted from 1); null when there is none.
  nlohmann::json invocation(int run = 1) const;

 private:
  TempDir dir_;
  std::optional<ScopedEnv> path_;
  std::optional<ScopedEnv> log_;
  std::optional<ScopedEnv> scenario_;
};

}  // namespace harbinet::testing
