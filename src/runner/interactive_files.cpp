// The files and checks of the interactive launch.
#include "runner/interactive_files.h"

#include <cerrno>

#include "base/files.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "base/text.h"
#include "profile/profile.h"
#include "tui/config_file.h"
#include "tui/mcp_file.h"

namespace harbinet::runner {

namespace {

// Turns the wizard's answer into a run configuration and the files saved from it, and holds the
// checks that gate a launch. applyWizardMCP settles the MCP path in the credentials, and
// interactiveConfig copies that path, so a file the wizard is to write has to be dealt with first.
// saveWizardConfig and applyWizardProfile take the finished configuration and put it on disk. The
// validate functions refuse with a message that tells the operator what to change. Nothing is kept
// here between calls: results travel through arguments, return values and files.
constexpr std::string_view kMCPFile = "mcp-config.json";
constexpr std::string_view kMCPExample = "mcp-config.example.json";

// Compares the last path component only: in "configs/mcp-config.example.json" the slash is at 7,
// so the text from 8 on is compared. Without a slash the whole string is the name.
bool isExample(std::string_view path) {
  const size_t slash = path.rfind('/');
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1) == kMCPExample;
}

}  // namespace

void applyWizardMCP(const wizard::Result& r, credentials::Credentials& creds, std::ostream& err) {
  // No path in the answer leaves whatever path the credentials already hold.
  if (r.MCPConfigPath.empty()) return;
  if (!r.MCPWrite) {
    creds.MCPConfigPath = r.MCPConfigPath;
    return;
  }
  // The URL and key come from the merged credentials, not from the result, so a value resolved
  // outside the wizard reaches the file too.
  tui::MCPSeed seed{.Command = r.MCPLaunch.Command,
                    .Args = r.MCPLaunch.Args,
                    .APIURL = creds.APIURL,
                    .APIKey = creds.APIKey};
  auto st = tui::WriteMCPConfig(r.MCPConfigPath, seed);
  if (st) {
    creds.MCPConfigPath = r.MCPConfigPath;
  } else if (base::is(st.error(), tui::ErrMCPConfigExists)) {
    err << "note: " << r.MCPConfigPath << " already exists and was left untouched — using it\n";
    creds.MCPConfigPath = r.MCPConfigPath;
  } else {
    // The credentials' path stays as it was, so a failed write never points the run at this file;
    // if that path is empty, interactiveConfig refuses the launch.
    err << "warning: could not write " << r.MCPConfigPath << ": " << st.error().message() << "\n";
  }
}

config::Config profileRunBaseConfig(std::string_view profileRoot, std::string_view profileName) {
  config::Config cfg = config::defaults();
  if (profileName.empty()) return cfg;
  profile::Store store{std::string(profileRoot)};
  auto text = base::read_file(store.ConfigPath(profileName));
  if (!text) return cfg;
  // Decoded into a copy, so a file that fails halfway cannot leave some of its values in the
  // defaults returned below.
  config::Config decoded = cfg;
  if (auto st = config::Decode(*text, decoded); !st) return cfg;
  return decoded;
}

base::Result<config::Config> interactiveConfig(const wizard::Result& r,
                                               const credentials::Credentials& creds,
                                               std::string_view profileRoot) {
  config::Config base = profileRunBaseConfig(profileRoot, r.LoadedProfileName);
  config::Config cfg = r.Apply(&base);
  // Set after Apply so that the merged credentials win over what the profile or the result put in
  // these fields.
  cfg.Keldra.APIKey = creds.APIKey;
  cfg.Keldra.APIURL = creds.APIURL;
  cfg.Keldra.WorkspaceSlug = creds.Workspace;
  cfg.LLM.MCPConfigPath = creds.MCPConfigPath;
  if (cfg.LLM.MCPConfigPath.empty()) {
    return base::fail(base::Error(
        "no MCP server config found — the runner reaches the platform through MCP tools. "
        "Create " +
        std::string(kMCPFile) + " (see configs/" + std::string(kMCPExample) + ") and rerun"));
  }
  // A separate refusal from the empty path: the template exists and would pass as a configured
  // file, then fail only once the run is under way.
  if (isExample(cfg.LLM.MCPConfigPath)) {
    return base::fail(base::Error(
        cfg.LLM.MCPConfigPath +
        " is the shipped template, not a working MCP config — the runner would fail on its "
        "first platform call. Copy it to " +
        std::string(kMCPFile) + ", fill in the command and key, and rerun"));
  }
  if (auto st = config::ValidateBaseDir(cfg.Git.BaseDir); !st) return base::fail(st.error());
  return cfg;
}

base::Result<SaveOutcome> saveWizardConfig(std::string_view path, const wizard::Result& r,
                                           const config::Config& run) {
  auto existing = base::read_file(path);
  if (!existing) {
    // Only a missing file leads to creation. Another read error, such as denied permission, means
    // a file may be there, so it is reported instead of written over.
    if (!base::is_not_exist(existing.error())) return base::fail(existing.error());
    if (auto st = tui::SaveConfig(path, &run); !st) return base::fail(st.error());
    return SaveOutcome::Created;
  }
  // Decoding over the defaults gives keys absent from the file their default value.
  config::Config merged = config::defaults();
  if (auto st = config::Decode(*existing, merged); !st) {
    return base::fail(
        base::wrap("the existing file does not parse, so it was left as it is", st.error()));
  }
  // Checked before anything is written: the writer leaves these tokens out, so saving the merged
  // configuration would erase them from the operator's file.
  if (!merged.LLM.AnthropicAPIKey.empty() || !merged.Git.ForgeToken.empty() ||
      !merged.Git.Tokens.empty()) {
    return base::fail(base::Error(
        "it holds tokens this writer does not keep (anthropic_api_key, forge_token or git "
        "tokens), so it was left as it is — edit it by hand"));
  }
  // Applied to the file's own values rather than taken from `run`, whose base is the defaults or a
  // profile; settings the wizard did not ask about would otherwise be lost. Of `run`, only the
  // URL, workspace and MCP path are copied, not its API key.
  merged = r.Apply(&merged);
  merged.Keldra.APIURL = run.Keldra.APIURL;
  merged.Keldra.WorkspaceSlug = run.Keldra.WorkspaceSlug;
  merged.LLM.MCPConfigPath = run.LLM.MCPConfigPath;
  if (auto st = tui::SaveConfigOverwrite(path, &merged); !st) return base::fail(st.error());
  return SaveOutcome::Merged;
}

base::Status applyWizardProfile(std::string_view profileRoot, const wizard::Result& r,
                                const config::Config& cfg) {
  auto yaml = tui::MarshalConfigYAML(&cfg);
  if (!yaml) return base::fail(yaml.error());
  // Stays an empty JSON object when the result names no MCP file or the file cannot be read; the
  // profile is saved either way.
  std::string mcp = "{}\n";
  if (!r.MCPConfigPath.empty()) {
    if (auto bytes = base::read_file(r.MCPConfigPath)) mcp = *bytes;
  }
  profile::Store store{std::string(profileRoot)};
  const profile::Credentials creds{r.APIKey, r.APIURL, r.Workspace};
  if (r.ProfileOverwrite) return store.SaveOverwrite(r.ProfileName, creds, *yaml, mcp);
  return store.Save(r.ProfileName, creds, *yaml, mcp);
}

base::Status validateLaunchResult(const wizard::Result& r, std::string_view resolvedMCP) {
  // The result's path wins; the one resolved earlier counts only when the wizard gave none.
  const std::string path = r.MCPConfigPath.empty() ? std::string(resolvedMCP) : r.MCPConfigPath;
  if (path.empty()) {
    return base::fail(base::Error(
        "no MCP server config — the runner reaches the platform through MCP tools. Step back "
        "to the MCP screen and pick \"Write one for me\" or point at a checkout"));
  }
  if (isExample(path) && !r.MCPWrite) {
    return base::fail(base::Error(
        path +
        " is the shipped template, not a working MCP config — a run would fail on its first "
        "platform call. Step back to the MCP screen and have the wizard write a real one"));
  }
  // An empty work directory passes here because the base configuration supplies one, which
  // interactiveConfig checks after applying the result.
  if (!r.WorkDir.empty()) return config::ValidateBaseDir(r.WorkDir);
  return {};
}

base::Status validateMCPServerDir(std::string_view dir) {
  const std::string file = base::join(dir, "pyproject.toml");
  auto text = base::read_file(file);
  if (!text) {
    if (base::is_not_exist(text.error())) {
      return base::fail(base::Error(std::string(dir) +
                                    " has no pyproject.toml — point at the mcp-server directory "
                                    "of a harbinet checkout"));
    }
    return base::fail(base::wrap("reading " + file, text.error()));
  }
  // A plain text search, not a TOML parse, so the name counts wherever it appears in the file.
  if (text->find("keldra-mcp") == std::string::npos) {
    return base::fail(base::Error(std::string(dir) +
                                  " is not the harbinet mcp-server — its pyproject.toml does not "
                                  "define keldra-mcp"));
  }
  return {};
}

}  // namespace harbinet::runner
