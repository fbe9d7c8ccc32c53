// The MCP configuration the wizard and the doctor's repair write: one "keldra" server with
// its launch command, arguments and the platform URL and agent key in its environment. The
// file holds the key, so it is created owner-only and never replaces an existing file.
//
//   tui::MCPSeed seed{.Command = "uvx", .Args = {"harbinet-mcp"}, .APIURL = url, .APIKey = key};
//   auto st = tui::WriteMCPConfig(dir + "/mcp-config.json", seed);
//   if (!st && base::is(st.error(), tui::ErrMCPConfigExists)) ...   // left untouched
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace harbinet::tui {

// "mcp config file already exists"
extern const base::Error ErrMCPConfigExists;

// How to start the platform's MCP server.
struct MCPLaunch {
  std::string Command{};
  std::vector<std::string> Args{};
};

struct MCPSeed {
  std::string Command{};
  std::vector<std::string> Args{};
  std::string APIURL{};
  std::string APIKey{};
  // Optional.
  std::string AgentEmail{};
};

// The file's text: {"mcpServers": {"keldra": {"command", "args", "env"}}} indented by two
// spaces, ending with a line feed. Refuses an empty command, URL or key
// ("marshaling mcp config: launch command is empty", ...).
[[nodiscard]] base::Result<std::string> MarshalMCPConfig(const MCPSeed& seed);

// Creates the file (owner read and write only, parent directories 0700). The test for an
// existing file and the creation are one step, so two writers can never both write: an
// existing path fails with "mcp config file already exists: <path>" (ErrMCPConfigExists).
[[nodiscard]] base::Status WriteMCPConfig(std::string_view path, const MCPSeed& seed);

// Whether the program `uvx` is found on the search path.
bool UvxAvailable();

}  // namespace harbinet::tui
