// The doctor's vocabulary: one check's result, the outside world it looks at (program
// look-up, command runner, identity on the platform), and the few fixed texts more than one
// check uses.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tui/layout.h"

namespace harbinet::doctor {

// The doctor uses three states: Passed (ok), Warning and Failed.
struct checkResult {
  std::string Label{};
  std::string Detail{};
  std::string Fix{};
  tui::CheckState State = tui::CheckState::Passed;
};

// Program name in, full path or error out.
using LookPathFunc = std::function<base::Result<std::string>(std::string_view name)>;

// What a command printed (standard output and standard error together) and how it ended.
struct CommandResult {
  std::string Output{};
  base::Status Status{};
};
using CommandRunner = std::function<CommandResult(
    const base::Context& ctx, std::string_view program, const std::vector<std::string>& args)>;

// Runs the program through base::process with a 15-second limit.
CommandResult runCommand(const base::Context& ctx, std::string_view program,
                         const std::vector<std::string>& args);

// Who the key belongs to on the platform.
struct BackendIdentity {
  std::string UserID{};
  std::string AgentName{};
  bool IsAgent = false;
  bool AgentActive = false;
  // "$4.50 of $10.00 remaining", "$1.20 spent", or "".
  std::string Budget{};
};

// "no API key resolved": the identity was not checked.
extern const base::Error errSkippedNoAPIKey;

// The platform's agent keys start with this.
inline constexpr std::string_view kAgentKeyPrefix = "kld_agent_";

// The MCP configuration file the doctor writes and suggests.
inline constexpr std::string_view kMCPConfigName = "mcp-config.json";
inline constexpr std::string_view kMCPExampleName = "mcp-config.example.json";

// The fix for a missing or unusable MCP configuration.
std::string mcpConfigFix();

// Trimmed, cut at the first line feed, trimmed again.
std::string firstLine(std::string_view text);

}  // namespace harbinet::doctor
