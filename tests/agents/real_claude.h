// Running the real `claude` program in tests: where it is installed, why a test is skipped
// without it, and the environment every run gets.
//
//   if (std::string why = agents::ClaudeMissing(); !why.empty()) GTEST_SKIP() << why;
//   agents::ClaudeEnv env(home);                  // until it goes away
//   env.set("ANTHROPIC_BASE_URL", service.baseURL());
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace harbinet::agents {

inline constexpr const char* kClaude = HARBINET_CLAUDE_BINARY;

// Why the tests of the real program cannot run; empty when it is installed.
std::string ClaudeMissing();

// The process environment of the runs, restored when the object goes away: a temporary
// HOME, no side traffic, no login or model choice taken from the caller's environment, and
// IS_SANDBOX=1 for root (bypassed permissions are refused to root without it).
class ClaudeEnv {
 public:
  explicit ClaudeEnv(const std::string& home);

  // Sets (or, with nullopt, removes) a variable until the object goes away.
  void set(const char* name, std::optional<std::string> value);

 private:
  std::vector<std::unique_ptr<::harbinet::testing::ScopedEnv>> env_;
};

}  // namespace harbinet::agents
