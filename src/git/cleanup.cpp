// Bringing a checkout back to a known state: wiping changes, the end-of-card clean-up, the
// default .gitignore and the removal of tool caches.
#include <filesystem>

#include "base/files.h"
#include "base/paths.h"
#include "git/manager.h"
#include "telemetry/logger.h"

namespace harbinet::git {

namespace {

// Tool caches that an agent's test runs leave behind; removed at the top of the checkout.
constexpr std::string_view kArtifactDirs[] = {"__pycache__", ".pytest_cache", ".mypy_cache",
                                              ".ruff_cache", "node_modules"};
// The same, searched for anywhere below the top (node_modules is left where it is nested).
constexpr std::string_view kNestedArtifactDirs[] = {"__pycache__", ".pytest_cache", ".mypy_cache",
                                                    ".ruff_cache"};

std::string gitignoreText() {
  std::string text;
  for (std::string_view line : kArtifactPatterns) {
    text += line;
    text += '\n';
  }
  return text;
}

}  // namespace

base::Status Manager::WipeToHead(const base::Context& ctx, std::string_view repoDir) const {
  if (auto st = checkRepoDir(repoDir); !st) return st;
  if (auto r = git(ctx, repoDir, {"reset", "--hard", "HEAD", "--"}); !r) {
    return base::fail(base::wrap("wipe: reset --hard HEAD", r.error()));
  }
  if (auto r = git(ctx, repoDir, {"clean", "-fd"}); !r) {
    return base::fail(base::wrap("wipe: clean -fd", r.error()));
  }
  return {};
}

void Manager::Cleanup(const base::Context& ctx, std::string_view repoDir, std::string_view feature,
                      std::string_view defaultBranch) const {
  if (auto st = checkRepoDir(repoDir); !st) {
    log::warn("cleanup: refused", {{"dir", std::string(repoDir)}, {"error", st.error()}});
    return;
  }
  if (auto r = git(ctx, repoDir, {"checkout", "--", "."}); !r) {
    log::warn("cleanup: discard tracked changes failed", {{"error", r.error()}});
  }
  if (auto r = git(ctx, repoDir, {"clean", "-fd"}); !r) {
    log::warn("cleanup: remove untracked files failed", {{"error", r.error()}});
  }
  base::Status checkedOut = checkRef(ctx, defaultBranch);
  if (checkedOut) {
    if (auto r = git(ctx, repoDir, {"checkout", std::string(defaultBranch), "--"}); !r) {
      checkedOut = base::fail(r.error());
    }
  }
  if (!checkedOut) {
    log::warn("cleanup: checkout default branch failed",
              {{"branch", defaultBranch}, {"error", checkedOut.error()}});
  }
  if (feature.empty() || feature == defaultBranch) return;
  base::Status deleted = checkRef(ctx, feature);
  if (deleted) {
    if (auto r = git(ctx, repoDir, {"branch", "-D", "--", std::string(feature)}); !r) {
      deleted = base::fail(r.error());
    }
  }
  if (!deleted) {
    log::warn("cleanup: delete branch failed", {{"branch", feature}, {"error", deleted.error()}});
  }
}

void Manager::ensureGitignore(std::string_view repoDir) const {
  std::string path = base::join(repoDir, ".gitignore");
  std::error_code ec;
  // Any kind of entry counts, a dangling link included: it is the project's own.
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
    return;
  }
  std::string dir(repoDir);
  auto st = base::write_file_atomic(path, gitignoreText(), {.mode = 0644, .force = true});
  if (!st) {
    log::warn("failed to create .gitignore", {{"dir", dir}, {"error", st.error()}});
    return;
  }
  log::info("created .gitignore with artifact exclusions", {{"dir", dir}});
}

void Manager::cleanArtifacts(const base::Context& ctx, std::string_view repoDir) const {
  for (std::string_view name : kArtifactDirs) {
    std::string path = base::join(repoDir, name);
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) continue;
    // A link to a directory goes as a link: remove_all never follows it, so what it points
    // to (perhaps outside the checkout) stays.
    std::filesystem::remove_all(path, ec);
    if (ec) {
      log::warn("cleanArtifacts: failed to remove", {{"dir", name}, {"error", ec.message()}});
    } else {
      log::debug("cleanArtifacts: removed", {{"dir", name}});
    }
  }
  for (std::string_view pattern : kNestedArtifactDirs) {
    auto r = Run(ctx, repoDir, "find",
                 {".", "-path", "./.git", "-prune", "-o", "-name", std::string(pattern), "-type",
                  "d", "-exec", "rm", "-rf", "{}", "+"});
    if (!r) log::debug("cleanArtifacts: find+rm skipped", {{"pattern", pattern}});
  }
}

}  // namespace harbinet::git
