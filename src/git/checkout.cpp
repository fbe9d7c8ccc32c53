// Getting a checkout and bringing it to the remote's default branch: clone or reopen,
// fetch and hard reset, pull.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/os_error.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "git/manager.h"
#include "git/url_mask.h"
#include "telemetry/logger.h"

namespace harbinet::git {

namespace {

// The name becomes one path component below BaseDir, so anything that could lead elsewhere is
// refused: "a/b" and ".." would leave that level, and a NUL byte would cut the path short at
// c_str(). The first test that hits gives the reason.
base::Status checkRepoName(std::string_view name) {
  std::string why;
  if (name.empty()) {
    why = "empty";
  } else if (name == "." || name == "..") {
    why = "not a directory name";
  } else if (name.find('/') != std::string_view::npos) {
    why = "holds \"/\"";
  } else if (name.find('\0') != std::string_view::npos) {
    why = "holds a NUL byte";
  }
  if (why.empty()) return {};
  return base::fail("invalid repository name " + base::quote(name) + ": " + why);
}

enum class Probe { kAbsent, kNotRepo, kRepo };

// What is at dir: nothing, something that is provably no usable checkout, or a checkout.
// Anything that stops the question from being answered (git not started, killed,
// cancelled) is an error, so that a checkout is never taken for junk and removed.
base::Result<Probe> probeCheckout(const Manager& m, const base::Context& ctx,
                                  const std::string& dir) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return Probe::kAbsent;
    return base::fail(base::os_error("lstat", dir, errno));
  }
  // A .git that is a file or a link points elsewhere; such a checkout is not reused.
  std::string gitDir = base::join(dir, ".git");
  if (lstat(gitDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Probe::kNotRepo;
  auto out = m.Run(ctx, dir, "git", {"rev-parse", "--git-dir"});
  // At the top of an intact checkout git prints ".git". When dir/.git is a directory git cannot
  // use, git goes on to search the parents and may succeed there with another path, so success
  // alone does not prove that dir is the repository.
  if (out) return base::trim_space(*out) == ".git" ? Probe::kRepo : Probe::kNotRepo;
  const auto* exit = base::as<base::ExitError>(out.error());
  // An ExitError without a signal means that git ran and ended by itself with a failure, which is
  // an answer. A cancelled run gives none, even if it looks like a plain exit.
  if (exit != nullptr && exit->signal == 0 && !base::is_canceled(out.error())) {
    return Probe::kNotRepo;
  }
  return base::fail(out.error());
}

}  // namespace

base::Status Manager::moveAside(const std::string& dir, std::string_view name) const {
  // Kept, not deleted: it may hold work. The name says what it was and when it moved.
  const std::string asideDir = base::join(BaseDir, kAsideDir);
  std::error_code ec;
  std::filesystem::create_directories(asideDir, ec);
  const std::string stamp = base::format_rfc3339(std::chrono::system_clock::now());
  std::string target = base::join(asideDir, std::string(name) + "-" + stamp);
  for (int n = 2; std::filesystem::exists(target); ++n) {
    target = base::join(asideDir, std::string(name) + "-" + stamp + "-" + std::to_string(n));
  }
  // ec still holds the result of create_directories here: a failure there skips the rename and is
  // reported by the same branch below.
  if (!ec) std::filesystem::rename(dir, target, ec);
  if (ec) {
    return base::fail(base::wrap("moving " + std::string(name) + " aside before clone",
                                 base::os_error("rename", dir, ec.value())));
  }
  log::warn("old checkout moved aside", {{"dir", dir}, {"moved_to", target}});
  return {};
}

// A usable checkout is fetched and reused, an unusable one is moved aside and cloned again, an
// absent one is cloned. Reuse leaves the working tree as it was, so a caller that needs the
// default branch's latest state must call one of the reset methods afterwards.
base::Result<std::string> Manager::CloneOrOpen(const base::Context& ctx, std::string_view url,
                                               std::string_view name) const {
  if (auto st = checkRepoName(name); !st) return base::fail(st.error());
  if (url.empty()) return base::fail("cloning " + std::string(name) + ": empty clone URL");
  std::string dir = base::join(BaseDir, name);
  if (auto st = checkRepoDir(dir); !st) return base::fail(st.error());

  auto probe = probeCheckout(*this, ctx, dir);
  if (!probe) return base::fail(base::wrap("checking existing checkout " + dir, probe.error()));
  if (*probe == Probe::kRepo) {
    log::debug("repo already exists, fetching", {{"dir", dir}});
    auto fetched = git(ctx, dir, {"fetch", "--prune", "--", remote()});
    if (fetched) return dir;
    // This has to come before the origin lookup: with a finished context that lookup would fail
    // too, ours would be false, and a good checkout would be moved aside.
    if (ctx.done()) return base::fail(*ctx.err());
    auto origin = git(ctx, dir, {"config", "--get", "remote." + remote() + ".url"});
    // The comparison is by exact text, so the same repository written once with and once without
    // ".git" counts as another one.
    const bool ours = origin && base::trim_space(*origin) == url;
    if (ours) {
      // The checkout may hold work kept on purpose; a failed fetch of the right repository
      // (a network fault, say) proves nothing about it.
      log::warn("fetch failed on existing repo, keeping it",
                {{"dir", dir}, {"error", fetched.error()}});
      return base::fail(
          base::wrap("fetching existing repo " + std::string(name), fetched.error()));
    }
    // Another repository (moved or renamed) or no usable remote: it never heals by itself.
    log::warn("checkout cannot serve the card's repository, moving it aside and cloning afresh",
              {{"dir", dir},
               {"remote", origin ? MaskURLUserInfo(base::trim_space(*origin)) : std::string()},
               {"error", fetched.error()}});
    if (auto st = moveAside(dir, name); !st) return base::fail(st.error());
  } else if (*probe == Probe::kNotRepo) {
    log::warn("stale non-repo dir at clone target, moving it aside before clone", {{"dir", dir}});
    if (auto st = moveAside(dir, name); !st) return base::fail(st.error());
  }

  std::string shownURL = MaskURLUserInfo(url);
  log::info("cloning repo", {{"remote", shownURL}, {"dir", dir}});
  // By now dir was either absent or has just been moved, so it cannot serve as the working
  // directory and is passed as the clone target instead.
  auto cloned = git(ctx, "", {"clone", "--", std::string(url), dir});
  if (!cloned) return base::fail(base::wrap("cloning " + shownURL, cloned.error()));
  return dir;
}

// Expects repoDir and defaultBranch to have passed checkRepoDir and checkRef, as the public
// methods below see to. With remote "origin" and branch "main", tracking is "origin/main".
base::Status Manager::fetchAndResetDefault(const base::Context& ctx, std::string_view repoDir,
                                           std::string_view defaultBranch) const {
  const std::string def(defaultBranch);
  const std::string tracking = remote() + "/" + def;
  // The full name "refs/heads/main" picks the branch even where a tag is also called "main". The
  // reset below relies on this fetch moving the tracking ref as well, which git does when the
  // remote's configured refspec covers the branch.
  if (auto r = git(ctx, repoDir, {"fetch", "--", remote(), "refs/heads/" + def}); !r) {
    return base::fail(base::wrap("fetching " + tracking, r.error()));
  }
  if (auto r = git(ctx, repoDir, {"checkout", def, "--"}); !r) {
    return base::fail(base::wrap("checkout " + def, r.error()));
  }
  auto local =
      git(ctx, repoDir, {"rev-list", "--count", "--end-of-options", tracking + ".." + def, "--"});
  // The count serves the warning alone, so a failed count does not stop the reset. If local main
  // has two commits that origin/main lacks, git prints "2" and they are reported before the branch
  // drops them.
  if (local) {
    std::string_view n = base::trim_space(*local);
    if (!n.empty() && n != "0") {
      log::warn("FetchAndResetDefault discarding local commits on default branch",
                {{"branch", def}, {"discarded_commits", n}});
    }
  }
  // Needs the checkout above, because reset moves whichever branch is checked out. Untracked files
  // survive it.
  if (auto r = git(ctx, repoDir, {"reset", "--hard", tracking, "--"}); !r) {
    return base::fail(base::wrap("reset --hard " + tracking, r.error()));
  }
  return {};
}

base::Status Manager::FetchAndResetDefault(const base::Context& ctx, std::string_view repoDir,
                                           std::string_view defaultBranch) const {
  if (auto st = checkRepoDir(repoDir); !st) return st;
  if (auto st = checkRef(ctx, defaultBranch); !st) return st;
  return fetchAndResetDefault(ctx, repoDir, defaultBranch);
}

base::Status Manager::CheckoutIntegrationHead(const base::Context& ctx, std::string_view repoDir,
                                              std::string_view defaultBranch) const {
  if (auto st = checkRepoDir(repoDir); !st) return st;
  if (auto st = checkRef(ctx, defaultBranch); !st) return st;
  cleanArtifacts(ctx, repoDir);
  return fetchAndResetDefault(ctx, repoDir, defaultBranch);
}

// Pulls where fetchAndResetDefault resets hard, so local commits on the branch are not thrown
// away. If the histories have diverged, git's own settings decide whether the pull merges, rebases
// or fails.
base::Status Manager::ResetToDefault(const base::Context& ctx, std::string_view repoDir,
                                     std::string_view defaultBranch) const {
  if (auto st = checkRepoDir(repoDir); !st) return st;
  if (auto st = checkRef(ctx, defaultBranch); !st) return st;
  const std::string def(defaultBranch);
  cleanArtifacts(ctx, repoDir);
  if (auto r = git(ctx, repoDir, {"checkout", def, "--"}); !r) {
    return base::fail(base::wrap("checking out " + def, r.error()));
  }
  if (auto r = git(ctx, repoDir, {"pull", "--", remote(), "refs/heads/" + def}); !r) {
    return base::fail(base::wrap("pulling " + def, r.error()));
  }
  return {};
}

}  // namespace harbinet::git
