// Suggesting a free profile name from the credentials: the workspace and the first label
// of the platform's host, numbered when that name is taken.
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "base/os_error.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/url.h"
#include "profile/profile.h"

namespace harbinet::profile {

base::Result<std::string> Store::SuggestName(const Credentials& creds) const {
  // The host as any URL reader finds it; "" when the URL has none or does not parse.
  auto url = base::parse_url(creds.APIURL);
  const std::string host = url ? url->hostname() : "";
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
