// Choosing a run's configuration from the -config and -profile flags, and loading a
// profile's credentials for a run with a warning for each environment value it overrides.
#include <cstdlib>

#include "base/text.h"
#include "config/locations.h"
#include "profile/profile.h"

namespace harbinet::profile {

// Turns command-line choices into a configuration path or a loaded profile. Both profile routes go
// through Store::Load, so a bad name or missing profile fails the same way in each, and a legacy
// layout is migrated before the lookup.
std::string DefaultRoot() { return config::ConfigHome(); }

base::Result<std::string> ResolveProfileConfigPath(std::string_view root, std::string_view name) {
  Store store{std::string(root)};
  // Loaded only to validate the name and prove that the profile exists; its contents are not used.
  auto p = store.Load(name);
  if (!p) return base::fail(p.error());
  return store.ConfigPath(name);
}

base::Result<std::string> ResolveRunConfigPath(std::string_view root, std::string_view configFlag,
                                               std::string_view profileFlag) {
  if (!configFlag.empty() && !profileFlag.empty()) return base::fail(ErrConflictingFlags);
  if (!profileFlag.empty()) return ResolveProfileConfigPath(root, profileFlag);
  return std::string(configFlag);
}

base::Result<RunProfile> LoadForRun(std::string_view root, std::string_view name) {
  auto p = Store{std::string(root)}.Load(name);
  if (!p) return base::fail(p.error());
  RunProfile run{std::move(*p), {}};
  // These pointers refer into run, so the array is built after the profile has been moved there.
  const std::pair<const char*, const std::string*> pinned[] = {
      {"KELDRA_API_KEY", &run.Profile.Credentials.APIKey},
      {"KELDRA_API_URL", &run.Profile.Credentials.APIURL},
      {"KELDRA_WORKSPACE", &run.Profile.Credentials.Workspace},
  };
  for (const auto& [variable, value] : pinned) {
    const char* env = std::getenv(variable);
    // Warns only on a real conflict: "a" in the environment against "b" in the profile warns,
    // while equal values, or an empty one on either side, do not.
    if (env == nullptr || *env == '\0' || value->empty() || *value == env) continue;
    run.Warnings.push_back("ignoring " + std::string(variable) + " from the environment: profile " +
                           base::quote(run.Profile.Name) + " pins a different value");
  }
  return run;
}

}  // namespace harbinet::profile
