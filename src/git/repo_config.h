// A checkout's own configuration (.git/config) can name programs that git runs: an ssh
// command, credential helpers, a gpg program, filter drivers, an external diff, a pager, URL
// rewrites that send a push elsewhere, includes of other files. An agent works in the
// checkout and can write them; the runner's git (and the git that gh starts) must never
// obey them. The runner never sets such keys in a checkout itself, so they are taken out
// of the file before each command the runner runs in it.
//
//   if (auto st = git::ScrubRepoConfig(ctx, dir, env); !st) ...   // before git or gh runs
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace harbinet::git {

// Whether a configuration key, as `git config --list --name-only` prints it (section and
// variable in lower case), names a program or redirects the runner's git.
bool IsUnsafeRepoConfigKey(std::string_view key);

// Removes every unsafe key from the local configuration of the repository at dir. A
// directory that is not a repository (or has no local configuration) is left alone and is
// no error. `env` is the hardened environment of the runner's git children.
[[nodiscard]] base::Status ScrubRepoConfig(const base::Context& ctx, std::string_view dir,
                                           const std::vector<std::string>& env);

}  // namespace harbinet::git
