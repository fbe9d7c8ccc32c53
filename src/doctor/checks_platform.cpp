// The checks of credentials, the platform and the MCP configuration.
#include "doctor/checks.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/utf8.h"

namespace harbinet::doctor {
namespace {

using tui::CheckState;

// Beyond any real MCP configuration; a larger file is not one.
constexpr size_t kMaxMCPBytes = 1024 * 1024;

// Judges the resolved credentials, the identity behind the key and the MCP configuration file.
// Nothing here contacts the platform: checkBackend reads an identity or error that its caller
// obtained, and only checkMCPConfig reads a file. The checks return at the first condition that is
// not met, so the order of the tests decides which problem is reported, and a result that reaches
// the end keeps its default Passed state. A key is shown only through maskKey.
std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Markers of the shipped example file and what each stands for.
struct Placeholder {
  // Owns its text because the agent key marker is put together at run time from kAgentKeyPrefix;
  // the name can be a view, since it refers to a literal.
  std::string marker;
  std::string_view name;
};

std::vector<Placeholder> mcpConfigPlaceholders() {
  return {{"/path/to/", "command path"},
          {std::string(kAgentKeyPrefix) + "your_agent_key_here", "agent key"}};
}

}  // namespace

std::string maskKey(std::string_view key) {
  // Counted in characters, so a multi-byte key is never cut inside a character.
  size_t bytes = 0;
  int chars = 0;
  while (bytes < key.size() && chars < 4) {
    // The width is in bytes, so four characters of two bytes each leave bytes at 8 and chars at 4.
    bytes += base::decode_rune(key.substr(bytes)).width;
    ++chars;
  }
  // A key used up by the loop would be shown whole, so "abcd" gives only "…" while "abcde" gives
  // "abcd…".
  if (bytes >= key.size()) return "…";
  return std::string(key.substr(0, bytes)) + "…";
}

checkResult checkCredentials(const credentials::Credentials& creds) {
  checkResult r{.Label = "credentials"};
  std::vector<std::string> missing;
  // The names collected are those of the environment variables, since the fix repeats them as what
  // to export. An empty URL is not counted as missing, because resolveCredentials falls back to
  // the default API URL.
  if (creds.APIKey.empty()) missing.push_back("KELDRA_API_KEY");
  if (creds.Workspace.empty()) missing.push_back("KELDRA_WORKSPACE");
  if (!missing.empty()) {
    std::string names;
    for (const std::string& m : missing) names += (names.empty() ? "" : ", ") + m;
    r.State = CheckState::Failed;
    r.Detail = "unresolved: " + names;
    r.Fix =
        "run `harbinet-runner -interactive` and enter them once (the key is saved to a 0600 "
        "credentials file, the rest to runner.yaml) — or export each of " +
        names +
        " yourself, remembering that a bare `VAR=value` is not inherited by the child "
        "process (e.g. `export KELDRA_API_KEY=" +
        std::string(kAgentKeyPrefix) + "...`)";
    return r;
  }
  using credentials::credSourceText;
  r.Detail = "key " + maskKey(creds.APIKey) + " (" +
             std::string(credSourceText(creds.APIKeySource)) + ") · workspace " + creds.Workspace +
             " (" + std::string(credSourceText(creds.WorkspaceSource)) + ") · url " + creds.APIURL +
             " (" + std::string(credSourceText(creds.APIURLSource)) + ")";
  return r;
}

checkResult checkBackend(const BackendIdentity& identity,
                         const std::optional<base::Error>& identityErr) {
  checkResult r{.Label = "backend"};
  // Has to come before the general error branch, which would otherwise report a key that was never
  // tried as a failed authentication.
  if (identityErr && base::is(*identityErr, errSkippedNoAPIKey)) {
    r.State = CheckState::Failed;
    r.Detail = "skipped — no API key to authenticate with";
    r.Fix = "resolve the credentials above, then rerun to verify the backend";
    return r;
  }
  if (identityErr) {
    r.State = CheckState::Failed;
    r.Detail = "could not authenticate: " + firstLine(identityErr->message());
    r.Fix = "check keldra.api_url reachability and that the API key is valid and not revoked";
    return r;
  }
  // Tested before AgentActive, which is false by default: a plain user key would otherwise be
  // reported as a deactivated agent with an empty name.
  if (!identity.IsAgent) {
    r.State = CheckState::Warning;
    r.Detail =
        "reachable, but the key resolved no agent — a plain user key cannot record executions";
    r.Fix = "mint an AGENT key on the platform and set it as keldra.api_key (KELDRA_API_KEY)";
    return r;
  }
  if (!identity.AgentActive) {
    r.State = CheckState::Failed;
    r.Detail = "agent " + base::quote(identity.AgentName) + " is deactivated on the platform";
    r.Fix = "reactivate the agent on the platform, or mint a new agent key";
    return r;
  }
  r.Detail = "agent " + identity.AgentName;
  if (!identity.Budget.empty()) r.Detail += " · " + identity.Budget;
  return r;
}

checkResult checkMCPConfig(std::string_view path) {
  checkResult r{.Label = "mcp config"};
  if (path.empty()) {
    r.State = CheckState::Failed;
    r.Detail = "no MCP server config found — the runner reaches the platform through MCP tools";
    r.Fix = mcpConfigFix();
    return r;
  }
  auto text = base::read_file(path, kMaxMCPBytes);
  if (!text) {
    r.State = CheckState::Failed;
    r.Detail = "cannot read " + std::string(path) + ": " + firstLine(text.error().message());
    r.Fix =
        "set llm.mcp_config_path to an ABSOLUTE path (a relative one resolves against the "
        "current directory, not the config's), or " +
        mcpConfigFix();
    return r;
  }
  // Tests the syntax only, without throwing on bad input; which servers the file sets up is not
  // looked at.
  if (!nlohmann::json::accept(*text)) {
    r.State = CheckState::Failed;
    r.Detail = std::string(path) + " is not valid JSON";
    r.Fix = "fix the JSON syntax — the coding agent parses this file verbatim";
    return r;
  }
  // The template is recognised by its file name alone, so a filled-in copy that keeps the name
  // still gets the warning. The markers only add to the detail.
  if (baseName(path) == kMCPExampleName) {
    r.State = CheckState::Warning;
    r.Detail = std::string(path) + " is the shipped template, not a configured MCP server";
    std::string held;
    for (const Placeholder& p : mcpConfigPlaceholders()) {
      if (text->find(p.marker) == std::string::npos) continue;
      held += (held.empty() ? "" : ", ") + std::string(p.name);
    }
    // With both markers present the detail gains " — still holds placeholder command path, agent
    // key"; with neither, this part is left out.
    if (!held.empty()) r.Detail += " — still holds placeholder " + held;
    r.Detail += "; a run would fail on its first platform call";
    r.Fix = mcpConfigFix();
    return r;
  }
  r.Detail = std::string(path);
  return r;
}

}  // namespace harbinet::doctor
