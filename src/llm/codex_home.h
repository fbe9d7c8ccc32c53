// The per-run Codex home: codex reads its MCP servers from $CODEX_HOME/config.toml, so a run
// that narrows the platform's MCP server to its allowlist gets a home of its own:
//
//   <state>/homes/codex-home-Ab3xYz/          0700, removed with the run
//     config.toml                             0600: the operator's config.toml (when there is
//                                             one) with the runner's [mcp_servers.keldra]
//     auth.json -> <operator home>/auth.json  the operator's login (a link, left as it was)
//     sessions  -> <state>/sessions           0700, kept: `codex exec resume ID` finds the
//                                             conversations of earlier runs there
//
//   auto home = llm::codexMCPHome(cfg.LLM.MCPConfigPath, opts.AllowedTools,
//                                 {.stateDir = dir, .operatorHome = llm::operatorCodexHome(env)});
//   if (!home) return base::wrap("codex: mcp-config materialize", home.error());
//   env.push_back("CODEX_HOME=" + home->path());
//
// The state directory lies outside the system's temporary directory on purpose: codex warns
// on every run about a home below it (it cannot create its helper binaries there).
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

// A TOML basic string: the text in double quotes with backslash, double quote and every
// control character escaped (\b \t \n \f \r, others as \uXXXX).
std::string tomlString(std::string_view text);

// A TOML key: bare when it is made of ASCII letters, digits, "-" and "_" only, else quoted.
std::string tomlKey(std::string_view name);

// The table of the platform's MCP server:
//   [mcp_servers.keldra]
//   command = "uvx"
//   args = ["harbinet-mcp"]
//   default_tools_approval_mode = "approve"      (only with approveTools)
//
//   [mcp_servers.keldra.env]                     (only with a non-empty environment)
//   KELDRA_API_URL = "http://..."                (names in ascending byte order)
// approveTools lets codex call the server's tools without asking anyone, which `codex exec`
// cannot do: without it every MCP call of a run without bypassed approvals is refused.
std::string encodeKeldraMCPServerTOML(std::string_view command, std::span<const std::string> args,
                                      const std::map<std::string, std::string>& env,
                                      bool approveTools = false);

// The operator's codex home: codexHomeEnv (the value of CODEX_HOME) when set, else
// ~/.codex; empty when neither can be found.
std::string operatorCodexHome(std::string_view codexHomeEnv);

// Where the runner keeps codex state that outlives a run: ~/.harbinet-runner/codex.
[[nodiscard]] base::Result<std::string> defaultCodexStateDir();

struct CodexHomeSettings {
  // The persistent directory of sessions/ and homes/ (made, 0700, when missing).
  std::string stateDir{};
  // The operator's codex home (operatorCodexHome); empty: no login, no configuration.
  std::string operatorHome{};
  // Let codex call the platform's MCP tools unasked (see encodeKeldraMCPServerTOML).
  bool approveTools = false;
};

class CodexHome {
 public:
  const std::string& path() const { return dir_.path(); }

 private:
  friend base::Result<CodexHome> codexMCPHome(std::string_view, std::span<const std::string>,
                                              const CodexHomeSettings&);
  explicit CodexHome(PrivateDir dir) : dir_(std::move(dir)) {}
  PrivateDir dir_;
};

// Makes the per-run home for the MCP configuration at mcpConfigPath with the allowlist of
// allowedTools. Errors: those of ReadKeldraMCPServerTemplate unchanged, "read codex config
// PATH: %w" (the operator's file cannot be read or parsed), "create codex home: %w",
// "write codex config.toml: %w". A link that cannot be made is left out (codex then runs
// without the operator's login, or without the earlier sessions).
[[nodiscard]] base::Result<CodexHome> codexMCPHome(std::string_view mcpConfigPath,
                                                   std::span<const std::string> allowedTools,
                                                   const CodexHomeSettings& settings);

}  // namespace harbinet::llm
