// The hardened environment and leading arguments of git children.
#include "git/env.h"

#include <algorithm>

#include "base/environ.h"
#include "base/paths.h"
#include "telemetry/logger.h"

namespace harbinet::git {

namespace {

// Whether the entry "KEY=VALUE" is for one of the names.
template <size_t N>
bool namesOneOf(std::string_view entry, const std::array<std::string_view, N>& names) {
  return std::ranges::any_of(names, [entry](std::string_view name) {
    // The size test makes the index valid, and the "=" test keeps a name from matching a longer
    // one: "GIT_DIR" matches "GIT_DIR=x" but not "GIT_DIRECTORY=x".
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  });
}

// Both kinds of test are needed: "GIT_CONFIG=x" lacks the underscore of the prefix "GIT_CONFIG_"
// and is caught by its full name, while the numbered GIT_CONFIG_KEY_n entries are caught by the
// prefix.
bool removed(std::string_view entry) {
  if (namesOneOf(entry, kGitContextVars) || namesOneOf(entry, kGitConfigVars)) return true;
  return std::ranges::any_of(
      kGitConfigPrefixes, [entry](std::string_view prefix) { return entry.starts_with(prefix); });
}

}  // namespace

std::vector<std::string> HardenedEnv(std::span<const std::string> inherited,
                                     std::string_view ceiling, std::string_view token) {
  std::vector<std::string> env;
  env.reserve(inherited.size() + 4);
  for (const std::string& entry : inherited) {
    if (!removed(entry)) env.push_back(entry);
  }
  if (!token.empty()) env.push_back("GH_TOKEN=" + std::string(token));
  if (base::is_absolute(ceiling)) {
    env.push_back("GIT_CEILING_DIRECTORIES=" + std::string(ceiling));
  } else if (!ceiling.empty()) {
    log::warn(
        "relative git ceiling leaves discovery uncontained; git ignores non-absolute "
        "GIT_CEILING_DIRECTORIES",
        {{"ceiling_dir", ceiling}});
  }
  // The git that other programs (gh) start in a checkout gets the runner's own leading
  // settings this way: no repository hooks, no fsmonitor command.
  env.push_back("GIT_CONFIG_COUNT=2");
  // Indexes start at 0 and must run up to GIT_CONFIG_COUNT minus one, so a third pair would be
  // number 2 and need a count of 3.
  env.push_back("GIT_CONFIG_KEY_0=core.hooksPath");
  env.push_back("GIT_CONFIG_VALUE_0=/dev/null");
  env.push_back("GIT_CONFIG_KEY_1=core.fsmonitor");
  env.push_back("GIT_CONFIG_VALUE_1=false");
  env.push_back("GIT_TERMINAL_PROMPT=0");
  env.push_back("GIT_ALLOW_PROTOCOL=" + std::string(kAllowedProtocols));
  // Needed because the filter lets some names through that are appended again: an inherited
  // GIT_TERMINAL_PROMPT=1 gives way to the later 0.
  return base::dedup_env(env);
}

std::vector<std::string> HardenedEnv(std::string_view ceiling, std::string_view token) {
  return HardenedEnv(base::current_environ(), ceiling, token);
}

std::vector<std::string> SubprocessEnv(std::string_view ceiling) {
  return HardenedEnv(ceiling, "");
}

// These are the same two settings that HardenedEnv passes as counted configuration; change both
// together.
const std::vector<std::string>& HardenedGitArgs() {
  static const std::vector<std::string> args = {"-c", "core.hooksPath=/dev/null", "-c",
                                                "core.fsmonitor=false"};
  return args;
}

}  // namespace harbinet::git
