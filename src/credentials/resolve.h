// Which platform host, agent key and workspace the operator means before any configuration
// is validated, and where each came from: the environment first, then the credentials file
// in the configuration home, then the runner configuration files. The wizard prefills its
// fields from this and the doctor reports it.
//
//   auto creds = credentials::resolveCredentials(home, config::configCandidatePaths(home, cwd));
//   if (creds.APIKey.empty()) ...   // nothing found anywhere
//   credSourceText(creds.APIKeySource);   // "environment"
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "credentials/source.h"

namespace harbinet::credentials {

struct Credentials {
  std::string APIKey{};
  std::string APIURL{};
  std::string Workspace{};
  credSource APIKeySource = credSource::NotSet;
  credSource APIURLSource = credSource::NotSet;
  credSource WorkspaceSource = credSource::NotSet;
  // The first configuration file that supplied a value; empty when none did.
  std::string ConfigPath{};
  // An MCP configuration found beside a candidate configuration file; empty when none.
  std::string MCPConfigPath{};
};

// The MCP configuration file names, in order of preference.
inline constexpr std::string_view mcpConfigFilenames[] = {"mcp-config.json",
                                                          "mcp-config.example.json"};

// Reads one variable of the runner's environment; nullopt when unset.
using GetenvFunc = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> processEnv(std::string_view name);

// The trimmed text, or "" for an unexpanded placeholder such as "${KELDRA_API_KEY}" (what
// the wizard writes instead of the key).
std::string usableCredential(std::string_view value);

struct FileCredentials {
  std::string APIKey{};
  std::string APIURL{};
  std::string Workspace{};
  // Whether the file could be read and parsed.
  bool OK = false;
};

// The keldra section's api_key, api_url and workspace_slug of a runner configuration file,
// each through usableCredential.
FileCredentials readFileCredentials(std::string_view path);

// The first existing regular file named by mcpConfigFilenames in the directory of a
// candidate: candidates in order, and for each the names in order. "" when none exists.
std::string discoverMCPConfig(std::span<const std::string> candidates);

// Environment (KELDRA_API_KEY, KELDRA_API_URL, KELDRA_WORKSPACE, trimmed), then the
// credentials file of the configuration home for `homeDir`, then the candidate files in
// order (unreadable or unparsable ones skipped). A URL found nowhere is the default API URL
// with no source. Never fails: what is missing stays empty.
Credentials resolveCredentials(std::string_view homeDir, std::span<const std::string> candidates,
                               const GetenvFunc& getenv = processEnv);

}  // namespace harbinet::credentials
