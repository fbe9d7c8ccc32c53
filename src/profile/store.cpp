// The profile store on disk: listing, reading, writing, deleting, matching and naming
// profiles, and the one-time move of a legacy single-set layout into profiles/default.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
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
// Far above any real configuration or credentials file; a file past it (or a link to a
// device) is skipped like an unreadable one instead of being copied until memory runs out.
constexpr size_t kMaxLegacyFileBytes = 16 << 20;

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

// Only a store that has never had a profiles directory is migrated: once profiles/ exists
// (made by this migration or by any save), the operator's deletions are final, and a
// removed "default" is not brought back from the root-level files left in place.
base::Status Store::migrateLegacy() const {
  struct stat st {};
  if (::lstat(profilesDir().c_str(), &st) == 0) return {};
  if (errno != ENOENT) {
    // Reported the way a listing reports it.
    auto names = listNames();
    if (!names) return base::fail(names.error());
    return {};
  }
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
    auto bytes = base::read_file(base::join(root_, f.file), kMaxLegacyFileBytes);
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

base::Status Store::writeProfile(std::string_view name, std::string_view credText,
                                 std::string_view runnerYAML, std::string_view mcpJSON) const {
  if (auto st = base::mkdir_all(Dir(name), kDirMode); !st) return st;
  if (auto st = base::write_file_atomic(ConfigPath(name), runnerYAML, {.mode = 0644}); !st) {
    return st;
  }
  if (auto st =
          base::write_file_atomic(CredentialsPath(name), credText, {.mode = 0600, .force = true});
      !st) {
    return st;
  }
  return base::write_file_atomic(MCPConfigPath(name), mcpJSON, {.mode = 0600, .force = true});
}

base::Status Store::Save(std::string_view name, const Credentials& creds,
                         std::string_view runnerYAML, std::string_view mcpJSON) const {
  if (auto st = checkName(name); !st) return st;
  // Rendered before anything is created, so a refused value leaves no empty profile
  // directory behind to block the next attempt.
  auto credText = RenderCredentials(creds);
  if (!credText) return base::fail(credText.error());
  if (auto st = base::mkdir_all(profilesDir(), kDirMode); !st) return st;
  // Creating the directory is the existence test, so two savers cannot both win.
  const std::string dir = Dir(name);
  if (::mkdir(dir.c_str(), kDirMode) != 0) {
    if (errno == EEXIST) return base::fail(named(ErrProfileExists, name));
    return base::fail(base::os_error("mkdir", dir, errno));
  }
  return writeProfile(name, *credText, runnerYAML, mcpJSON);
}

base::Status Store::SaveOverwrite(std::string_view name, const Credentials& creds,
                                  std::string_view runnerYAML, std::string_view mcpJSON) const {
  if (auto st = checkName(name); !st) return st;
  auto credText = RenderCredentials(creds);
  if (!credText) return base::fail(credText.error());
  return writeProfile(name, *credText, runnerYAML, mcpJSON);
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

}  // namespace harbinet::profile
