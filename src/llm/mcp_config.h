// The agents' MCP configuration: the configured file that says how to start the platform's
// MCP server ("mcpServers"."keldra": command, args, env), and the per-run copy that narrows
// the server's tools to the run's allowlist.
//
//   auto copy = llm::writeDynamicMCPConfig(cfg.LLM.MCPConfigPath, opts.AllowedTools);
//   if (!copy) return base::wrap("mcp-config materialize", copy.error());
//   args.push_back(copy->path());   // removed with its directory when `copy` goes
//
// The copy holds the platform key, so it is created owner-only (0600) inside a directory of
// its own that only the owner may enter (0700), and both are removed when the object is
// destroyed, on every way out of the run.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "llm/private_dir.h"

namespace harbinet::llm {

// The "keldra" server entry as the file holds it. A member that is not a text (a number,
// an object, ...) is nullopt, so each reader can apply its own rule to it.
struct KeldraMCPServer {
  std::optional<std::string> command;
  // Empty when "args" is missing or not a list.
  std::vector<std::optional<std::string>> args;
  // Empty when "env" is missing or not an object.
  std::map<std::string, std::optional<std::string>> env;
};

// Reads the configuration file and its "keldra" entry. Errors: "read mcp template: %w",
// "parse mcp template: %w", "mcp template missing mcpServers",
// "mcp template missing mcpServers.keldra".
[[nodiscard]] base::Result<KeldraMCPServer> ReadKeldraMCPServerTemplate(std::string_view path);

// The value of KELDRA_MCP_ALLOWLIST for a run: the allowed tools that begin with
// "mcp__keldra__", without that prefix, in order, joined by commas; "__none__" when there
// is none.
std::string keldraAllowlist(std::span<const std::string> allowedTools);

// A per-run copy of the MCP configuration; the file and its directory go with the object.
class DynamicMCPConfig {
 public:
  const std::string& path() const { return path_; }

 private:
  friend base::Result<DynamicMCPConfig> writeDynamicMCPConfig(std::string_view,
                                                              std::span<const std::string>);
  DynamicMCPConfig(PrivateDir dir, std::string path)
      : dir_(std::move(dir)), path_(std::move(path)) {}

  PrivateDir dir_;
  std::string path_;
};

// Writes the configuration with "env"."KELDRA_MCP_ALLOWLIST" of the keldra entry set from
// the allowed tools (an "env" that is missing or not an object is replaced), indented by two
// spaces with keys in ascending order, into
// <temporary directory>/keldra-mcp-<random>/keldra-mcp-config-<random>.json.
// Errors: those of ReadKeldraMCPServerTemplate unchanged, "encode dynamic mcp config: %w",
// "create temp mcp config: %w", "write temp mcp config: %w", "close temp mcp config: %w".
[[nodiscard]] base::Result<DynamicMCPConfig> writeDynamicMCPConfig(
    std::string_view path, std::span<const std::string> allowedTools);

}  // namespace harbinet::llm
