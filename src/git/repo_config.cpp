// Taking the keys that run programs out of a checkout's local configuration.
#include "git/repo_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>
#include <map>
#include <mutex>
#include <tuple>

#include "base/process.h"
#include "base/text.h"
#include "git/env.h"
#include "telemetry/logger.h"

namespace harbinet::git {

namespace {

// Whole keys.
constexpr std::array<std::string_view, 16> kUnsafeKeys = {
    "core.sshcommand", "core.pager",      "core.editor",       "core.askpass",
    "core.gitproxy",   "core.hookspath",  "core.fsmonitor",    "core.alternaterefscommand",
    "sequence.editor", "gpg.program",     "commit.gpgsign",    "tag.gpgsign",
    "push.gpgsign",    "diff.external",   "credential.helper", "include.path"};

// Sections whose every key is unsafe (filter drivers, includes by condition).
constexpr std::array<std::string_view, 2> kUnsafeSections = {"filter.", "includeif."};

// Variables that are unsafe in any subsection: section.<anything>.variable.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kUnsafeSubKeys = {{
    {"url.", ".insteadof"},
    {"url.", ".pushinsteadof"},
    {"credential.", ".helper"},
    {"gpg.", ".program"},
    {"diff.", ".command"},
    {"diff.", ".textconv"},
    {"merge.", ".driver"},
    {"remote.", ".uploadpack"},
    {"remote.", ".receivepack"},
}};

// The local configuration file's identity at its last scrub, by checkout: an unchanged file
// needs no second look.
struct Seen {
  std::mutex mu;
  std::map<std::string, std::tuple<ino_t, off_t, int64_t>> files;
};

Seen& seen() {
  static Seen s;
  return s;
}

std::optional<std::tuple<ino_t, off_t, int64_t>> identityOf(const std::string& file) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return std::nullopt;
  const int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  return std::make_tuple(st.st_ino, st.st_size, mtime);
}

base::Result<std::string> gitIn(const base::Context& ctx, std::string_view dir,
                                const std::vector<std::string>& env,
                                std::vector<std::string> args) {
  base::Command cmd{.program = "git", .args = HardenedGitArgs()};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = env;
  cmd.dir = std::string(dir);
  base::ProcessOutcome out = base::run_process(ctx, cmd);
  if (out.error) {
    std::string shown = "git";
    for (const std::string& a : args) shown += " " + a;
    return base::fail(base::Error::withCause(shown + ": stderr: " + out.stderr_tail, *out.error));
  }
  return std::move(out.stdout_data);
}

}  // namespace

bool IsUnsafeRepoConfigKey(std::string_view key) {
  const std::string lower = base::to_lower(key);
  for (std::string_view k : kUnsafeKeys) {
    if (lower == k) return true;
  }
  for (std::string_view section : kUnsafeSections) {
    if (lower.starts_with(section)) return true;
  }
  for (const auto& [section, variable] : kUnsafeSubKeys) {
    if (lower.size() > section.size() + variable.size() && lower.starts_with(section) &&
        lower.ends_with(variable)) {
      return true;
    }
  }
  return false;
}

base::Status ScrubRepoConfig(const base::Context& ctx, std::string_view dir,
                             const std::vector<std::string>& env) {
  if (dir.empty()) return {};
  const std::string file = std::string(dir) + "/.git/config";
  auto identity = identityOf(file);
  if (!identity) return {};  // not a checkout of the runner's (or none yet)
  {
    std::lock_guard lock(seen().mu);
    auto it = seen().files.find(file);
    if (it != seen().files.end() && it->second == *identity) return {};
  }
  auto listed = gitIn(ctx, dir, env, {"config", "--local", "--list", "--name-only"});
  if (!listed) return base::fail(base::wrap("reading the checkout's configuration", listed.error()));
  std::vector<std::string> unsafe;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = base::trim_space(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && IsUnsafeRepoConfigKey(line) &&
        std::find(unsafe.begin(), unsafe.end(), line) == unsafe.end()) {
      unsafe.emplace_back(line);
    }
  }
  for (const std::string& key : unsafe) {
    log::warn("removing a setting that runs a program from the checkout's git configuration",
              {{"dir", dir}, {"key", key}});
    auto removed = gitIn(ctx, dir, env, {"config", "--local", "--unset-all", key});
    if (!removed) {
      return base::fail(base::wrap("removing " + base::quote(key) + " from the checkout's configuration",
                                   removed.error()));
    }
  }
  if (auto after = identityOf(file)) {
    std::lock_guard lock(seen().mu);
    seen().files[file] = *after;
  }
  return {};
}

}  // namespace harbinet::git
