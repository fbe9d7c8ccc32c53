// Scenarios: what the fake agent does in one run, read from the JSON file named by
// FAKE_AGENT_SCENARIO (the format is described in README.md). Members keep the order they
// are written in, so that printed lines look like the real program's ("type" first).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/fake_agent/invocation_log.h"

namespace harbinet::fake_agent {

// What the scenario's conditions are matched against, and what shapes its lines.
struct RunFacts {
  std::string program{};  // "claude", "codex", ...
  int run = 1;
  std::string prompt{};
  std::vector<std::string> args{};
  bool resumed = false;
  std::string resumeID{};
  std::string model{};
  bool jsonSchema = false;  // the run asked for a structured answer
  bool mcpConfigured = false;
  std::string permissionMode{};
};

// The first scenario of the file whose "when" holds for the run; a scenario file that is
// one scenario (an object with "steps") always holds. Without FAKE_AGENT_SCENARIO: a run
// that answers "ok". The error is the text for standard error.
nlohmann::ordered_json selectScenario(const RunFacts& facts, std::string& error);

// Plays the steps and gives the exit status.
int playScenario(const nlohmann::ordered_json& scenario, const RunFacts& facts,
                 const InvocationLog& log);

}  // namespace harbinet::fake_agent
