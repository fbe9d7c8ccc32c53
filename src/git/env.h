// The environment and the fixed leading arguments of every git child the runner starts.
//
//   base::Command cmd{.program = "git", .args = git::HardenedGitArgs()};
//   cmd.args.insert(cmd.args.end(), {"merge-tree", "--write-tree", "main", "HEAD"});
//   cmd.env = git::SubprocessEnv(baseDir);   // no token: for checks that need no forge login
//
// The environment starts from the runner's own and takes away whatever could point git at
// another repository (as inside a hook), inject a command, a configuration or a preloaded
// library. It then appends, in this order: the role's token (GH_TOKEN, for `gh`), the
// ceiling that keeps repository discovery below the base directory, the settings of
// HardenedGitArgs as counted configuration (GIT_CONFIG_COUNT, for the git that gh starts),
// GIT_TERMINAL_PROMPT=0 (a child never waits for a password nobody will type) and the
// allowed transports, last.
// An appended entry replaces an inherited one of the same name.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harbinet::git {

// Repository context an enclosing git process (a hook) would hand down.
inline constexpr std::array<std::string_view, 5> kGitContextVars = {
    "GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_INDEX_FILE", "GIT_CEILING_DIRECTORIES"};

// Variables that name a command, a configuration, an object store or a preloaded library.
inline constexpr std::array<std::string_view, 13> kGitConfigVars = {
    "GIT_CONFIG",           "GIT_SSH",
    "GIT_SSH_COMMAND",      "GIT_ASKPASS",
    "GIT_EXTERNAL_DIFF",    "GIT_TEMPLATE_DIR",
    "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_NAMESPACE",        "GIT_PROXY_COMMAND",
    "GIT_EXEC_PATH",        "LD_PRELOAD",
    "DYLD_INSERT_LIBRARIES"};

// Every variable whose name begins so is removed: the counted configuration injections
// (GIT_CONFIG_COUNT, GIT_CONFIG_KEY_n, ...), GIT_CONFIG_PARAMETERS and the global and system
// configuration overrides.
inline constexpr std::array<std::string_view, 1> kGitConfigPrefixes = {"GIT_CONFIG_"};

// The transports git may use.
inline constexpr std::string_view kAllowedProtocols = "https:http:ssh:git:file";

// `inherited` without the variables above, then GH_TOKEN=token (when token is non-empty),
// GIT_CEILING_DIRECTORIES=ceiling (when ceiling is absolute; a relative one is logged at
// Warn and left out, an empty one left out silently), GIT_TERMINAL_PROMPT=0 and
// GIT_ALLOW_PROTOCOL. Each name occurs once in the result.
std::vector<std::string> HardenedEnv(std::span<const std::string> inherited,
                                     std::string_view ceiling, std::string_view token);

// HardenedEnv over the runner's own environment.
std::vector<std::string> HardenedEnv(std::string_view ceiling, std::string_view token);

// HardenedEnv(ceiling, no token): for the git commands other subsystems run themselves.
std::vector<std::string> SubprocessEnv(std::string_view ceiling);

// The arguments that go before the subcommand of every git command line the runner runs:
// repository hooks and an fsmonitor command are switched off, so that nothing written into
// a checkout's .git (by an agent, say) runs with the runner's rights. The hooks path is
// /dev/null, which holds no entries and needs nothing created.
const std::vector<std::string>& HardenedGitArgs();

}  // namespace harbinet::git
