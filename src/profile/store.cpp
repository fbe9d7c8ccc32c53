// The profile store on disk: listing, reading, writing, deleting, matching and naming
// profiles, and the one-time move of a legacy single-set layout into profiles/default.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "base/files.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "base/text.h"
#include "profile/credentials.h"
#include "profile/profile.h"

namespace harbinet::profile {

const base::Error ErrInvalidName("invalid profile name");
const base::Error ErrProfileNotFound("profile not found");
const base::Error ErrProfileExists("profile already exists");
const base::Error ErrConflictingFlags("-config and -profile are mutually exclusive");

namespace {

constexpr std::string_view kProfilesDir = "profiles";
constexpr std::string_view kConfigFile = "runner.yaml";
constexpr std::string_view kCredentialsFile = "credentials";
constexpr std::string_view kMCPConfigFile = "mcp-config.json";
constexpr std::string_view kLegacyProfile = "default";
constexpr unsigned kDirMode = 0700;

// "<marker>: <quoted name>" with the marker reachable through base::is.
base::Error named(const base::Error& marker, std::string_view name) {
  return base::Error::withCause(marker.message() + ": " + base::quote(name), marker);
}

base::Status checkName(std::string_view name) {
  if (!ValidName(name)) return base::fail(named(ErrInvalidName, name));
  return {};
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The host of an absolute URL without its port, or "" when the URL has no host or would
// not parse (control characters, a port that is not a number, an unclosed bracket).
std::string urlHost(std::string_view url) {
  for (char ch : url) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return "";
  }
  if (size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(url[0]))) {
    return "";
  }
  for (char ch : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') {
      return "";
    }
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return "";
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  auto validPort = [](std::string_view port) {
    return std::all_of(port.begin(), port.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  };
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return "";
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !(after.front() == ':' && validPort(after.substr(1)))) return "";
    return std::string(authority.substr(1, close - 1));
  }
  if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    if (!validPort(authority.substr(c + 1))) return "";
    authority = authority.substr(0, c);
  }
  if (authority.find(' ') != std::string_view::npos) return "";
  return std::string(authority);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

bool ValidName(std::string_view name) {
  return !name.empty() && name.front() != '.' &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string Store::profilesDir() const { return base::join(root_, kProfilesDir); }
std::string Store::Dir(std::string_view name) const {
  return base::join(root_, kProfilesDir, name);
}
std::string Store::ConfigPath(std::string_view name) const {
  return base::join(Dir(name), kConfigFile);
}
std::string Store::CredentialsPath(std::string_view name) const {
  return base::join(Dir(name), kCredentialsFile);
}
std::string Store::MCPConfigPath(std::string_view name) const {
  return base::join(Dir(name), kMCPConfigFile);
}

base::Result<std::vector<std::string>> Store::listNames() const {
  const std::string dir = profilesDir();
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return base::fail(base::os_error("open", dir, errno));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    // Entries that are not directories (a stray file, a dangling link, a loop of links)
    // are not profiles; reading them by name still reports why.
    if (ValidName(name) && isDirectory(base::join(dir, name))) names.push_back(std::move(name));
    errno = 0;
  }
  if (errno != 0) return base::fail(base::os_error("read", dir, errno));
  std::sort(names.begin(), names.end());
  return names;
}

base::Status Store::migrateLegacy() const {
  auto names = listNames();
  if (!names) return base::fail(names.error());
  if (!names->empty()) return {};
  struct Legacy {
    std::string_view file;
    base::WriteOptions options;
  };
  const Legacy files[] = {
      {kCredentialsFile, {.mode = 0600, .force = true}},
      {kConfigFile, {.mode = 0644, .force = false}},
      {kMCPConfigFile, {.mode = 0600, .force = true}},
  };
  bool made = false;
  for (const Legacy& f : files) {
    auto bytes = base::read_file(base::join(root_, f.file));
    if (!bytes) continue;
    if (!made) {
      if (auto st = base::mkdir_all(Dir(kLegacyProfile), kDirMode); !st) return st;
      made = true;
    }
    const std::string copy = base::join(Dir(kLegacyProfile), f.file);
    if (auto st = base::write_file_atomic(copy, *bytes, f.options); !st) return st;
  }
  return {};
}

base::Result<Profile> Store::readProfile(std::string_view name) const {
  const std::string dir = Dir(name);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::fail(named(ErrProfileNotFound, name));
    return base::fail(base::os_error("stat", dir, errno));
  }
  // A stray file under profiles/ is not a profile.
  if (!S_ISDIR(st.st_mode)) return base::fail(named(ErrProfileNotFound, name));
  return Profile{std::string(name), dir, ReadCredentialsFile(CredentialsPath(name))};
}

base::Result<std::vector<Profile>> Store::List() const {
  if (auto st = migrateLegacy(); !st) return base::fail(st.error());
  auto names = listNames();
  if (!names) return base::fail(names.error());
  std::vector<Profile> profiles;
  for (const std::string& name : *names) {
    auto p = readProfile(name);
    if (!p) return base::fail(p.error());
    profiles.push_back(std::move(*p));
  }
  return profiles;
}

base::Result<Profile> Store::Load(std::string_view name) const {
  if (auto st = checkName(name); !st) return base::fail(st.error());
  if (auto st = migrateLegacy(); !st) return base::fail(st.error());
  return readProfile(name);
}

base::Status Store::writeProfile(std::string_view name, const Credentials& creds,
                                 std::string_view runnerYAML, std::string_view mcpJSON) const {
  // Rendered before anything is written, so a refused value leaves no half-made profile.
  auto credText = RenderCredentials(creds);
  if (!credText) return base::fail(credText.error());
  if (auto st = base::mkdir_all(Dir(name), kDirMode); !st) return st;
  if (auto st = base::write_file_atomic(ConfigPath(name), runnerYAML, {.mode = 0644}); !st) {
    return st;
  }
  if (auto st =
          base::write_file_atomic(CredentialsPath(name), *credText, {.mode = 0600, .force = true});
      !st) {
    return st;
  }
  return base::write_file_atomic(MCPConfigPath(name), mcpJSON, {.mode = 0600, .force = true});
}

base::Status Store::Save(std::string_view name, const Credentials& creds,
                         std::string_view runnerYAML, std::string_view mcpJSON) const {
  if (auto st = checkName(name); !st) return st;
  if (auto st = base::mkdir_all(profilesDir(), kDirMode); !st) return st;
  // Creating the directory is the existence test, so two savers cannot both win.
  const std::string dir = Dir(name);
  if (::mkdir(dir.c_str(), kDirMode) != 0) {
    if (errno == EEXIST) return base::fail(named(ErrProfileExists, name));
    return base::fail(base::os_error("mkdir", dir, errno));
  }
  return writeProfile(name, creds, runnerYAML, mcpJSON);
}

base::Status Store::SaveOverwrite(std::string_view name, const Credentials& creds,
                                  std::string_view runnerYAML, std::string_view mcpJSON) const {
  if (auto st = checkName(name); !st) return st;
  return writeProfile(name, creds, runnerYAML, mcpJSON);
}

base::Status Store::Delete(std::string_view name) const {
  if (auto st = checkName(name); !st) return st;
  const std::string dir = Dir(name);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return base::fail(base::os_error("remove", dir, ec.value()));
  return {};
}

base::Result<std::optional<Profile>> Store::Match(const Credentials& creds) const {
  auto profiles = List();
  if (!profiles) return base::fail(profiles.error());
  for (Profile& p : *profiles) {
    if (p.Credentials == creds) return std::optional<Profile>(std::move(p));
  }
  return std::optional<Profile>();
}

base::Result<std::string> Store::SuggestName(const Credentials& creds) const {
  const std::string host = urlHost(creds.APIURL);
  const std::string label = host.substr(0, host.find('.'));
  const std::string baseName = label.empty() ? creds.Workspace : creds.Workspace + "@" + label;
  // Far more than anyone keeps; the bound only guarantees that the search ends.
  constexpr int kMaxSuffix = 10000;
  for (int n = 1; n <= kMaxSuffix; ++n) {
    std::string candidate = n == 1 ? baseName : baseName + "-" + std::to_string(n);
    const std::string path = base::join(profilesDir(), candidate);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) continue;
    // ENOTDIR: profiles/ is not a directory, so nothing can be in the way of this name.
    if (errno == ENOENT || errno == ENOTDIR) return candidate;
    return base::fail(base::os_error("stat", path, errno));
  }
  return base::fail("no free profile name for " + base::quote(baseName));
}

}  // namespace harbinet::profile
