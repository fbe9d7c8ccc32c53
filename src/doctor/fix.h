// The doctor's one repair (-doctor -fix): write a working mcp-config.json when none is
// configured. It never replaces a file, writes the key owner-only, says loudly when the
// file lands inside a git worktree (the key could be committed), and pins the MCP server's
// version when the configuration it replaces names one.
//
//   auto outcome = doctor::fixMCPConfig(creds, cwd, env.UvxAvailable);
//   if (!outcome.WrittenPath.empty()) creds.MCPConfigPath = outcome.WrittenPath;
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "credentials/resolve.h"
#include "doctor/check.h"

namespace harbinet::doctor {

struct fixOutcome {
  // Replaces the report's "mcp config" check.
  checkResult Check{};
  // The file written; "" when nothing was.
  std::string WrittenPath{};
  // One line for the operator; "" when nothing was attempted.
  std::string Note{};
};

// The launch arguments for the MCP server: "harbinet-mcp", or "harbinet-mcp@<version>" when
// the MCP configuration at `currentPath` already names a version of it (as
// "harbinet-mcp@1.2.3" or "harbinet-mcp==1.2.3", alone or after "--from").
std::vector<std::string> mcpLaunchArgs(std::string_view currentPath);

fixOutcome fixMCPConfig(const credentials::Credentials& creds, std::string_view workingDir,
                        const std::function<bool()>& uvxAvailable);

}  // namespace harbinet::doctor
