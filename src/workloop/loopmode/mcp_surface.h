// The MCP tool-surface probe: starts the MCP server the agents are given, asks it over
// standard input and output which tools it serves, and warns when the loop's off switch
// (set_board_loop) is not among them. The probe only ever warns.
//
//   workloop::warnUnservedOffSwitch(ctx, cfg.LLM.MCPConfigPath, boardID);
//
//   auto tools = workloop::mcpServedTools(ctx, "/etc/harbinet/mcp.json");
//   if (tools && !workloop::offSwitchInCatalog(*tools)) ...
//
// No server can hold the probe up: the whole exchange is bounded in time (the server's
// process group is killed when it ends), every line and the whole output in size.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace harbinet::workloop {

inline constexpr std::string_view kOffSwitchTool = "mcp__keldra__set_board_loop";

// How to start the "keldra" server of an MCP configuration file.
struct MCPServerCommand {
  std::string program{};
  std::vector<std::string> args{};
  // The runner's environment followed by the file's "env" entries ("NAME=value"); a name
  // given twice keeps its last value, so the file wins.
  std::vector<std::string> env{};
};

// The "keldra" entry's command, its text arguments (other elements are skipped) and its
// text environment entries. Errors: those of reading the file, and "mcp template has no
// command for mcpServers.keldra".
[[nodiscard]] base::Result<MCPServerCommand> readMCPServerCommand(std::string_view path);

struct MCPProbeLimits {
  base::Duration timeout = std::chrono::seconds(10);
  size_t maxLine = size_t{8} << 20;
  size_t maxTotal = size_t{16} << 20;
};

// Reads a server's output line by line until one answer's result carries a "tools" list.
// Lines that are no JSON object, and answers without such a list, are skipped.
class ToolsListScanner {
 public:
  explicit ToolsListScanner(size_t maxTotal) : maxTotal_(maxTotal) {}

  // Takes one line (without its line feed). True once the scan is over: the answer was
  // found (tools()) or the output grew past the total limit (overflowed()).
  bool feed(std::string_view line);

  const std::optional<std::vector<std::string>>& tools() const { return tools_; }
  bool overflowed() const { return overflowed_; }
  // The error for a scan whose output ended without the answer.
  base::Error unanswered() const;

 private:
  size_t maxTotal_;
  size_t seen_ = 0;
  bool overflowed_ = false;
  std::optional<std::vector<std::string>> tools_{};
};

// Starts the configured server, sends initialize, notifications/initialized and
// tools/list, and gives the served tool names in the server's order. The server is killed
// (its whole process group) once the answer is read, and in any case when the time limit
// ends. Errors: those of readMCPServerCommand, "spawn mcp server: %w", "read mcp response:
// %w", "mcp server closed without answering tools/list".
[[nodiscard]] base::Result<std::vector<std::string>> mcpServedTools(
    const base::Context& ctx, std::string_view configPath, const MCPProbeLimits& limits = {});

// Whether the served names hold set_board_loop, bare or with the "mcp__keldra__" prefix.
bool offSwitchInCatalog(const std::vector<std::string>& tools);

// Runs the probe when mcpConfigPath is set: Debug "loop mode: MCP tool-surface probe
// inconclusive" when it fails, Warn when the server does not serve the off switch.
void warnUnservedOffSwitch(const base::Context& ctx, std::string_view mcpConfigPath,
                           std::string_view boardID, const MCPProbeLimits& limits = {});

}  // namespace harbinet::workloop
