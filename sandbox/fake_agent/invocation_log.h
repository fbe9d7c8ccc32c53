// The fake agent's log: one JSON object per line, appended under a lock to the file named
// by FAKE_AGENT_LOG, so that a test reads how each run was started (argument vector,
// working directory, environment with secret values masked, the MCP configuration it was
// given) and what it did (the processes it left behind).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace harbinet::fake_agent {

// The value of a variable whose name says it holds a secret (KEY, TOKEN, SECRET, PASSWORD,
// in any case) as "***" followed by its last four characters, or "***" alone when it is
// shorter than 12; other values unchanged.
std::string maskValue(std::string_view name, std::string_view value);

// Every "env" object of every server in an MCP configuration, masked as above.
void maskMcpConfig(nlohmann::json& doc);

// A TOML text with the value of every `name = "value"` line whose name says it holds a
// secret masked as above (the value's escapes are kept as written).
std::string maskToml(std::string_view text);

class InvocationLog {
 public:
  // Reads FAKE_AGENT_LOG; without it nothing is logged and every run is run 1.
  InvocationLog();

  // The number of this run, counted from 1 in the log (the runs already logged plus one).
  int runNumber() const { return run_; }

  // Appends a record; "run" is added to it.
  void append(nlohmann::json record) const;

 private:
  std::string path_;
  int run_ = 1;
};

}  // namespace harbinet::fake_agent
