// Where the agent tests find the real program and how its runs are isolated from the machine.
#include "agents/real_claude.h"

#include <unistd.h>

#include <filesystem>

namespace harbinet::agents {

std::string ClaudeMissing() {
  if (std::filesystem::exists(kClaude)) return "";
  return std::string("the real claude program is not installed at ") + kClaude +
         " (`make test-agents` installs @anthropic-ai/claude-code@2.1.347 with npm;"
         " the install failed or was not run)";
}

ClaudeEnv::ClaudeEnv(const std::string& home) {
  set("HOME", home);
  set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  set("DISABLE_TELEMETRY", "1");
  set("IS_SANDBOX", geteuid() == 0 ? std::optional<std::string>("1") : std::nullopt);
  for (const char* name :
       {"CLAUDE_CONFIG_DIR", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL", "ANTHROPIC_API_KEY",
        "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX"}) {
    set(name, std::nullopt);
  }
}

void ClaudeEnv::set(const char* name, std::optional<std::string> value) {
  env_.push_back(std::make_unique<::harbinet::testing::ScopedEnv>(name, std::move(value)));
}

}  // namespace harbinet::agents
