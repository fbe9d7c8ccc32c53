// Named profiles: each one a directory under <configuration home>/profiles holding a
// runner configuration, the platform credentials and an MCP configuration, so that one
// machine can serve several workspaces or platform instances.
//
//   profile::Store store(profile::DefaultRoot());
//   auto p = store.Load("acme@api");
//   if (!p && base::is(p.error(), profile::ErrProfileNotFound)) ...
//   auto path = profile::ResolveRunConfigPath(root, configFlag, profileFlag);
//   if (!path && base::is(path.error(), profile::ErrConflictingFlags)) ...  // exit 2
//
// Files that hold a secret (credentials, mcp-config.json) are written owner-only through a
// temporary file and a rename, so they are never readable by others and never half-written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace harbinet::profile {

// Marker errors, compared by identity with base::is. The first three are returned wrapped
// as "<text>: <quoted name>"; ErrConflictingFlags is returned bare.
extern const base::Error ErrInvalidName;       // "invalid profile name"
extern const base::Error ErrProfileNotFound;   // "profile not found"
extern const base::Error ErrProfileExists;     // "profile already exists"
extern const base::Error ErrConflictingFlags;  // "-config and -profile are mutually exclusive"

struct Credentials {
  std::string APIKey;
  std::string APIURL;
  std::string Workspace;

  bool operator==(const Credentials&) const = default;
};

struct Profile {
  std::string Name;
  std::string Dir;  // the profile's directory
  profile::Credentials Credentials;
};

// A profile name is non-empty, does not start with '.', and holds neither '/', '\' nor a
// NUL byte.
bool ValidName(std::string_view name);

class Store {
 public:
  explicit Store(std::string root) : root_(std::move(root)) {}
  const std::string& Root() const { return root_; }

  // Every profile, ordered by name. Migrates a legacy layout first.
  [[nodiscard]] base::Result<std::vector<Profile>> List() const;
  // One profile by name. Migrates a legacy layout first.
  [[nodiscard]] base::Result<Profile> Load(std::string_view name) const;
  // Creates a new profile; refuses one that exists (ErrProfileExists).
  [[nodiscard]] base::Status Save(std::string_view name, const Credentials& creds,
                                  std::string_view runnerYAML, std::string_view mcpJSON) const;
  // Creates a profile or replaces an existing profile's three files.
  [[nodiscard]] base::Status SaveOverwrite(std::string_view name, const Credentials& creds,
                                           std::string_view runnerYAML,
                                           std::string_view mcpJSON) const;
  // Removes the profile directory and everything in it; a missing profile is no error.
  [[nodiscard]] base::Status Delete(std::string_view name) const;
  // The first profile (in List order) whose credentials equal `creds` exactly.
  [[nodiscard]] base::Result<std::optional<Profile>> Match(const Credentials& creds) const;
  // A name that no file or directory under profiles/ uses yet: "<workspace>@<first host
  // label>" (or "<workspace>" without a host), then with "-2", "-3", ... appended.
  [[nodiscard]] base::Result<std::string> SuggestName(const Credentials& creds) const;

  std::string Dir(std::string_view name) const;
  std::string ConfigPath(std::string_view name) const;
  std::string CredentialsPath(std::string_view name) const;
  std::string MCPConfigPath(std::string_view name) const;

 private:
  std::string profilesDir() const;
  base::Result<std::vector<std::string>> listNames() const;
  base::Status migrateLegacy() const;
  base::Result<Profile> readProfile(std::string_view name) const;
  // Writes the three files; the credentials come rendered, so that a refused value is
  // caught before anything is created.
  base::Status writeProfile(std::string_view name, std::string_view credText,
                            std::string_view runnerYAML, std::string_view mcpJSON) const;

  std::string root_;
};

// The configuration home ($XDG_CONFIG_HOME/harbinet or ~/.config/harbinet); "" when the
// home directory is unknown, so that paths become relative to the working directory.
std::string DefaultRoot();

// The runner.yaml path of an existing profile (the name validated, the profile loaded).
// Whether the file itself exists is not checked.
[[nodiscard]] base::Result<std::string> ResolveProfileConfigPath(std::string_view root,
                                                                 std::string_view name);

// The configuration path for a run from the -config and -profile flags: both set is
// ErrConflictingFlags (nothing on disk is touched), -profile alone resolves the profile,
// otherwise the -config text as it stands (possibly empty).
[[nodiscard]] base::Result<std::string> ResolveRunConfigPath(std::string_view root,
                                                             std::string_view configFlag,
                                                             std::string_view profileFlag);

struct RunProfile {
  profile::Profile Profile;
  // One line per KELDRA_API_KEY / KELDRA_API_URL / KELDRA_WORKSPACE variable whose
  // non-empty value the profile's non-empty value overrides.
  std::vector<std::string> Warnings;
};

// Loads a profile for -profile and says which environment credentials it overrides.
[[nodiscard]] base::Result<RunProfile> LoadForRun(std::string_view root, std::string_view name);

}  // namespace harbinet::profile
