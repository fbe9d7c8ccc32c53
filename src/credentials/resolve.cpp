// Resolving credentials from the environment, the credentials file and configuration files.
#include "credentials/resolve.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "config/config.h"
#include "credentials/file.h"

namespace harbinet::credentials {
namespace {

// Far above any real runner.yaml; a larger file is not what it claims to be.
constexpr size_t kMaxConfigBytes = 256 * 1024;

// /a/x.yaml gives /a, /x.yaml gives / and a bare x.yaml gives ".".
std::string dirOf(std::string_view path) {
  const std::string cleaned = base::clean(path);
  size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : cleaned.substr(0, slash);
}

// stat follows symbolic links, so a link to a regular file counts; a failed call counts as no
// file.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A missing key, a null, a list or a map reads as empty. The section must be a map, which
// readFileCredentials checks first.
std::string scalarAt(const YAML::Node& section, const char* key) {
  const YAML::Node node = section[key];
  if (!node || !node.IsScalar()) return "";
  return node.Scalar();
}

// Takes `value` with `source` when the slot is still empty and the value is not.
bool fill(std::string& slot, credSource& slotSource, std::string_view value, credSource source) {
  if (!slot.empty() || value.empty()) return false;
  slot = std::string(value);
  slotSource = source;
  return true;
}

}  // namespace

std::optional<std::string> processEnv(std::string_view name) {
  if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
  return std::nullopt;
}

// Dropping a placeholder leaves the slot empty for a weaker source to fill. Only the two ends are
// tested: "a${B}" is kept, while "${A}-${B}" is dropped.
std::string usableCredential(std::string_view value) {
  std::string_view trimmed = base::trim_space(value);
  if (trimmed.starts_with("${") && trimmed.ends_with("}")) return "";
  return std::string(trimmed);
}

// OK says that the file was read and parsed, not that it holds credentials: a YAML list gives OK
// with three empty values.
FileCredentials readFileCredentials(std::string_view path) {
  auto text = base::read_file(path, kMaxConfigBytes);
  if (!text) return {};
  try {
    const YAML::Node root = YAML::Load(*text);
    FileCredentials out{.OK = true};
    if (!root.IsMap()) return out;
    const YAML::Node keldra = root["keldra"];
    if (!keldra || !keldra.IsMap()) return out;
    out.APIKey = usableCredential(scalarAt(keldra, "api_key"));
    out.APIURL = usableCredential(scalarAt(keldra, "api_url"));
    out.Workspace = usableCredential(scalarAt(keldra, "workspace_slug"));
    return out;
  } catch (const YAML::Exception&) {
    return {};
  }
}

// Directories outrank names: any accepted name beside the first candidate wins over every name
// beside the second.
std::string discoverMCPConfig(std::span<const std::string> candidates) {
  for (const std::string& candidate : candidates) {
    const std::string dir = dirOf(candidate);
    for (std::string_view name : mcpConfigFilenames) {
      std::string path = base::join(dir, name);
      if (isRegularFile(path)) return path;
    }
  }
  return "";
}

// Sources are asked from strongest to weakest, and fill never overwrites, so the order of the
// blocks is the precedence. With a key in the environment and a key and URL in the credentials
// file, the key comes from the first and the URL from the second.
Credentials resolveCredentials(std::string_view homeDir, std::span<const std::string> candidates,
                               const GetenvFunc& getenv) {
  Credentials c;
  auto env = [&](std::string_view name) {
    // An empty function stands for an environment without variables; calling it would throw.
    auto v = getenv ? getenv(name) : std::nullopt;
    return v ? std::string(base::trim_space(*v)) : std::string();
  };
  fill(c.APIKey, c.APIKeySource, env("KELDRA_API_KEY"), credSource::Environment);
  fill(c.APIURL, c.APIURLSource, env("KELDRA_API_URL"), credSource::Environment);
  fill(c.Workspace, c.WorkspaceSource, env("KELDRA_WORKSPACE"), credSource::Environment);

  if (std::string path = credentialsFilePath(homeDir); !path.empty()) {
    const profile::Credentials file = readCredentialsFile(path);
    fill(c.APIKey, c.APIKeySource, file.APIKey, credSource::CredentialsFile);
    fill(c.APIURL, c.APIURLSource, file.APIURL, credSource::CredentialsFile);
    fill(c.Workspace, c.WorkspaceSource, file.Workspace, credSource::CredentialsFile);
  }

  for (const std::string& candidate : candidates) {
    // Once all three values are known, the remaining files are not even opened.
    if (!c.APIKey.empty() && !c.APIURL.empty() && !c.Workspace.empty()) break;
    const FileCredentials file = readFileCredentials(candidate);
    if (!file.OK) continue;
    bool supplied = fill(c.APIKey, c.APIKeySource, file.APIKey, credSource::ConfigFile);
    // Uses |= because || would skip the later fills after the first success.
    supplied |= fill(c.APIURL, c.APIURLSource, file.APIURL, credSource::ConfigFile);
    supplied |= fill(c.Workspace, c.WorkspaceSource, file.Workspace, credSource::ConfigFile);
    // Names the first file that supplied a value, even if later files add others.
    if (supplied && c.ConfigPath.empty()) c.ConfigPath = candidate;
  }

  // The default comes last, so that it cannot hide a configured URL, and it leaves APIURLSource
  // untouched.
  if (c.APIURL.empty()) c.APIURL = config::defaults().Keldra.APIURL;
  c.MCPConfigPath = discoverMCPConfig(candidates);
  return c;
}

}  // namespace harbinet::credentials
