// Work branches: creating them (with the recovery of branches that exist already),
// checking them out, committing, pushing, squashing and rebasing.
#include <chrono>

#include "base/text.h"
#include "git/count.h"
#include "git/manager.h"
#include "telemetry/logger.h"

namespace harbinet::git {

namespace {

// The full ref name keeps a branch from being confused with a tag of the same name.
std::string headsRef(std::string_view branch) { return "refs/heads/" + std::string(branch); }

// "refs/heads/x:refs/heads/x": a full refspec, so that a name can never be read as a
// pattern or with a leading "+" as a forced update.
std::string pushRefspec(std::string_view branch) {
  return headsRef(branch) + ":" + headsRef(branch);
}

// How long the abort of a failed rebase may take.
constexpr auto kAbortTimeout = std::chrono::seconds(30);

// Exact names only: "main-fix" is not protected. ForceWithLeasePush and SquashOnto use this before
// they rewrite history.
bool isProtected(std::string_view branch) { return branch == "main" || branch == "master"; }

// Whether ls-remote output lists exactly this ref (its patterns match any ending).
bool listsRef(std::string_view lsRemote, std::string_view ref) {
  // Each line is a commit id, a tab and a ref. When looking for "refs/heads/x", a line ending in
  // "refs/heads/a/refs/heads/x" is passed over, because the whole text after the tab must be
  // equal. A last line without a newline is still examined.
  while (!lsRemote.empty()) {
    size_t nl = lsRemote.find('\n');
    std::string_view line = lsRemote.substr(0, nl);
    size_t tab = line.find('\t');
    if (tab != std::string_view::npos && base::trim_space(line.substr(tab + 1)) == ref) return true;
    if (nl == std::string_view::npos) break;
    lsRemote.remove_prefix(nl + 1);
  }
  return false;
}

}  // namespace

// Creates the prefixed branch from a refreshed base, or recovers one that exists locally or on the
// remote. The flag in the result is true when an existing branch was found, even if it held no
// work of its own or its recovery left the tree at base.
base::Result<CreatedBranch> Manager::CreateBranch(const base::Context& ctx,
                                                  std::string_view repoDir, std::string_view name,
                                                  std::string_view baseBranch) const {
  if (auto st = checkRepoDir(repoDir); !st) return base::fail(st.error());
  const std::string branch = PrefixedBranch(name);
  // From here on the local string hides nothing that matters: base::fail and the like still find
  // the namespace, since lookup before :: skips variables.
  const std::string base(baseBranch);
  if (auto st = checkRef(ctx, branch); !st) return base::fail(st.error());
  if (auto st = checkRef(ctx, base); !st) return base::fail(st.error());
  const std::string dir(repoDir);

  // Must come before the checkout below, which names no start point and so begins the branch at
  // whatever HEAD this step leaves.
  if (auto st = fetchAndResetDefault(ctx, repoDir, base); !st) {
    return base::fail(base::wrap("refreshing " + base + " before branch", st.error()));
  }
  auto created = git(ctx, repoDir, {"checkout", "-b", branch});
  if (!created) {
    // An existing branch is recognised by git's untranslated wording; other failures go back to
    // the caller.
    if (created.error().message().find("already exists") == std::string::npos) {
      return base::fail(base::wrap("creating branch " + branch, created.error()));
    }
    log::warn("branch already exists, recovering", {{"branch", branch}});
    // The closing "--" makes git read the name as a branch, not as a file path.
    if (auto r = git(ctx, repoDir, {"checkout", branch, "--"}); !r) {
      return base::fail(base::wrap("checking out existing branch " + branch, r.error()));
    }
    // Any failure to count (not only an unreadable count) keeps the branch: its commits
    // may be the only copy of earlier work.
    auto counted =
        git(ctx, repoDir, {"rev-list", "--count", "--end-of-options", base + "..HEAD", "--"});
    std::optional<int> ahead;
    // Counts commits on the branch that base lacks. Two commits of earlier work give "2" and the
    // branch is kept; a branch that is merely older than base gives "0" and may be reset.
    if (counted) ahead = ParseCount(base::trim_space(*counted));
    if (!ahead) {
      // The count is absent either because git failed or because its output did not parse; the
      // output may be read only in the second case.
      base::Error why =
          counted ? base::Error("unreadable count " + base::quote(*counted)) : counted.error();
      log::warn(
          "recovery: could not count commits ahead; preserving branch to avoid discarding work",
          {{"branch", branch}, {"error", why}});
      ahead = 1;
    }
    if (*ahead > 0) {
      log::info("recovered branch with prior commits — preserving",
                {{"branch", branch}, {"commits_ahead", *ahead}, {"dir", dir}});
    } else {
      // With a count of zero, base already contains the branch's commits, so moving the branch
      // drops none of them.
      if (auto r = git(ctx, repoDir, {"reset", "--hard", base, "--"}); !r) {
        return base::fail(base::wrap("resetting branch " + branch + " to " + base, r.error()));
      }
      log::info("recovered branch (no prior commits, reset to default)",
                {{"branch", branch}, {"dir", dir}});
    }
    return CreatedBranch{branch, true};
  }

  // The branch is new locally, but an earlier run in another checkout may have pushed it, so the
  // remote itself is asked, not the local tracking refs.
  auto listed = git(ctx, repoDir, {"ls-remote", "--heads", "--", remote(), headsRef(branch)});
  if (!listed || !listsRef(*listed, headsRef(branch))) {
    log::info("created branch", {{"branch", branch}, {"dir", dir}});
    return CreatedBranch{branch, false};
  }
  // Returns nothing: if recovery fails, the new branch stays at base and creation still succeeds.
  recoverRemoteBranch(ctx, repoDir, branch, base);
  return CreatedBranch{branch, true};
}

// Expects the freshly created branch to be checked out at base. Failures are logged rather than
// returned, and none of them undoes the branch.
void Manager::recoverRemoteBranch(const base::Context& ctx, std::string_view repoDir,
                                  const std::string& branch, std::string_view baseBranch) const {
  log::warn("remote branch already exists, recovering its work", {{"branch", branch}});
  // Leaves the remote commit in FETCH_HEAD, which the count and the reset below both read; another
  // fetch in between would replace it.
  if (auto r = git(ctx, repoDir, {"fetch", "--", remote(), headsRef(branch)}); !r) {
    log::warn("recovery: fetch of remote branch failed; tree stays at base",
              {{"branch", branch}, {"error", r.error()}});
    return;
  }
  // Starts at 1 so that a failed count leads to adopting the remote work.
  int remoteAhead = 1;
  auto counted = git(
      ctx, repoDir,
      {"rev-list", "--count", "--end-of-options", std::string(baseBranch) + "..FETCH_HEAD", "--"});
  if (!counted) {
    log::warn(
        "recovery: could not measure remote branch work; adopting it to avoid discarding a "
        "checkpoint",
        {{"branch", branch}, {"error", counted.error()}});
  } else {
    remoteAhead = ParseCount(base::trim_space(*counted)).value_or(0);
  }
  // The remote branch adds nothing to base, so the tree stays at the refreshed base instead of
  // moving to a possibly older commit.
  if (remoteAhead <= 0) return;
  // The local branch has no commits of its own yet, so the hard reset discards none.
  if (auto r = git(ctx, repoDir, {"reset", "--hard", "FETCH_HEAD", "--"}); !r) {
    log::warn("recovery: reset to remote WIP failed; tree stays at base",
              {{"branch", branch}, {"error", r.error()}});
    return;
  }
  log::info("recovered remote branch with prior work — adopted its HEAD",
            {{"branch", branch}, {"commits_ahead", remoteAhead}, {"dir", std::string(repoDir)}});
}

// Prefers the local branch and does not move it to the remote's commit; the remote is the starting
// point only when a local branch has to be made.
base::Status Manager::CheckoutBranch(const base::Context& ctx, std::string_view repoDir,
                                     std::string_view branch) const {
  if (auto st = checkRepoDir(repoDir); !st) return st;
  if (auto st = checkRef(ctx, branch); !st) return st;
  const std::string br(branch);
  if (auto r = git(ctx, repoDir, {"fetch", "--prune", "--", remote()}); !r) {
    return base::fail(base::wrap("fetching before checkout", r.error()));
  }
  cleanArtifacts(ctx, repoDir);
  if (!git(ctx, repoDir, {"checkout", br, "--"})) {
    // For "x" on remote "origin" this runs checkout -b x origin/x. If x exists locally and the
    // first checkout failed for another reason, -b fails as well, and that second error is the one
    // returned.
    auto r = git(ctx, repoDir, {"checkout", "-b", br, remote() + "/" + br, "--"});
    if (!r) return base::fail(base::wrap("checking out " + br, r.error()));
  }
  log::info("checked out branch", {{"branch", br}, {"dir", std::string(repoDir)}});
  return {};
}

base::Status Manager::CommitAll(const base::Context& ctx, std::string_view repoDir,
                                std::string_view message) const {
  if (auto st = checkRepoDir(repoDir); !st) return st;
  auto changed = hasChanges(ctx, repoDir);
  if (!changed) return base::fail(changed.error());
  // Passed on without added context, so that a caller can tell "nothing to commit" from a real
  // failure.
  if (!*changed) return base::fail(ErrNoChanges);
  // After the change test, so that what it writes cannot by itself cause a commit, and before add
  // -A, so that the ignore rules apply to the staging.
  ensureGitignore(repoDir);
  if (auto r = git(ctx, repoDir, {"add", "-A"}); !r) {
    return base::fail(base::wrap("staging changes", r.error()));
  }
  if (auto r = git(ctx, repoDir, {"commit", "-m", std::string(message)}); !r) {
    return base::fail(base::wrap("committing", r.error()));
  }
  log::info("committed", {{"message", message}, {"dir", std::string(repoDir)}});
  return {};
}

// Pushes whichever branch is checked out. Without a force option, git refuses the push when the
// remote branch holds commits the local one lacks.
base::Status Manager::Push(const base::Context& ctx, std::string_view repoDir) const {
  if (auto st = checkRepoDir(repoDir); !st) return st;
  auto branch = currentBranch(ctx, repoDir);
  if (!branch) return base::fail(branch.error());
  if (auto st = checkRef(ctx, *branch); !st) return st;
  if (auto r = git(ctx, repoDir, {"push", "-u", "--", remote(), pushRefspec(*branch)}); !r) {
    return base::fail(base::wrap("pushing " + *branch, r.error()));
  }
  log::info("pushed", {{"branch", *branch}, {"remote", remote()}});
  return {};
}

base::Status Manager::pushWithLease(const base::Context& ctx, std::string_view repoDir,
                                    const std::string& branch, bool setUpstream) const {
  // The lease is the remote-tracking commit, and --force-if-includes requires that commit
  // to be in the local branch's reflog: a fetch that brought someone else's commits into
  // the tracking ref does not make the lease pass.
  std::vector<std::string> args = {"push", "--force-with-lease=" + headsRef(branch),
                                   "--force-if-includes"};
  // Options have to precede the "--" added next; after it, git would take "-u" for a remote or
  // refspec.
  if (setUpstream) args.push_back("-u");
  args.insert(args.end(), {"--", remote(), pushRefspec(branch)});
  auto r = git(ctx, repoDir, std::move(args));
  // Returned unwrapped because both callers add their own context.
  if (!r) return base::fail(r.error());
  return {};
}

base::Status Manager::ForceWithLeasePush(const base::Context& ctx, std::string_view repoDir) const {
  if (auto st = checkRepoDir(repoDir); !st) return st;
  auto branch = currentBranch(ctx, repoDir);
  if (!branch) return base::fail(branch.error());
  // Tested apart from the prefix, so main and master stay refused even when BranchPrefix is empty.
  if (isProtected(*branch)) {
    return base::fail("refuse to force-push protected branch " + base::quote(*branch));
  }
  // With the prefix "bot/", "bot/x" passes and "x" is refused; an empty prefix turns this test
  // off.
  if (!BranchPrefix.empty() && !branch->starts_with(BranchPrefix)) {
    return base::fail("refuse to force-push branch " + base::quote(*branch) + " without prefix " +
                      base::quote(BranchPrefix));
  }
  if (auto st = checkRef(ctx, *branch); !st) return st;
  if (auto st = pushWithLease(ctx, repoDir, *branch, true); !st) {
    return base::fail(base::wrap("force-with-lease push " + *branch, st.error()));
  }
  log::info("force-with-lease pushed", {{"branch", *branch}, {"remote", remote()}});
  return {};
}

// Replaces the branch's commits since the merge base with one commit. It does not fetch, so the
// merge base is computed from the tracking ref as it stands, and it does not push.
base::Status Manager::SquashOnto(const base::Context& ctx, std::string_view repoDir,
                                 std::string_view baseBranch, std::string_view message) const {
  if (auto st = checkRepoDir(repoDir); !st) return st;
  if (auto st = checkRef(ctx, baseBranch); !st) return st;
  auto branch = currentBranch(ctx, repoDir);
  if (!branch) return base::fail(branch.error());
  if (isProtected(*branch)) {
    return base::fail("refuse to squash on protected branch " + base::quote(*branch));
  }
  // Squashing onto the base's current tip would turn every commit that reached the base
  // after the branch was made into a reverting change of the squash commit; the merge base
  // keeps them out of it.
  const std::string onto = "origin/" + std::string(baseBranch);
  auto mergeBase = git(ctx, repoDir, {"merge-base", "--end-of-options", "HEAD", onto});
  if (!mergeBase) {
    return base::fail(base::wrap("finding merge base with " + onto, mergeBase.error()));
  }
  std::string mb(base::trim_space(*mergeBase));
  // Moves only the branch; index and files keep the final content. With base A-B-D and a branch
  // B-C1-C2, the branch goes back to B while the changes of C1 and C2 remain staged, and D plays
  // no part.
  if (auto r = git(ctx, repoDir, {"reset", "--soft", mb, "--"}); !r) {
    return base::fail(base::wrap("reset --soft " + onto + " (merge base " + mb + ")", r.error()));
  }
  // Also takes in work that was not committed before the squash.
  if (auto r = git(ctx, repoDir, {"add", "-A"}); !r) {
    return base::fail(base::wrap("staging after reset", r.error()));
  }
  auto changed = hasChanges(ctx, repoDir);
  if (!changed) return base::fail(changed.error());
  // Reached when the commits cancel out, such as C2 undoing C1. The branch already points to the
  // merge base by then.
  if (!*changed) return base::fail("no changes after squash onto " + std::string(baseBranch));
  if (auto r = git(ctx, repoDir, {"commit", "-m", std::string(message)}); !r) {
    return base::fail(base::wrap("squash commit", r.error()));
  }
  log::info("squashed onto base",
            {{"base", baseBranch}, {"message", message}, {"dir", std::string(repoDir)}});
  return {};
}

// Fetches the base, replays the branch on it and force-pushes the result. A conflict is not
// resolved here: the rebase is aborted and the error returned.
base::Status Manager::RebaseOnBase(const base::Context& ctx, std::string_view repoDir,
                                   std::string_view branch, std::string_view baseBranch) const {
  if (auto st = checkRepoDir(repoDir); !st) return st;
  if (auto st = checkRef(ctx, branch); !st) return st;
  if (auto st = checkRef(ctx, baseBranch); !st) return st;
  const std::string br(branch);
  const std::string onto = remote() + "/" + std::string(baseBranch);
  // Under the usual fetch configuration this also updates the tracking ref that the rebase uses.
  // The work branch's own tracking ref is not fetched, so the later lease still stands for the
  // remote commit last seen.
  if (auto r = git(ctx, repoDir, {"fetch", "--", remote(), headsRef(baseBranch)}); !r) {
    return base::fail(base::wrap("fetch " + onto, r.error()));
  }
  if (auto r = git(ctx, repoDir, {"checkout", br, "--"}); !r) {
    return base::fail(base::wrap("checkout " + br, r.error()));
  }
  if (auto r = git(ctx, repoDir, {"rebase", "--end-of-options", onto}); !r) {
    // A rebase left stopped would hold the checkout in a state no later card can use. The
    // abort is local and short, and must run even when ctx ended the rebase.
    auto [abortCtx, cancelAbort] = base::with_timeout(base::Context::background(), kAbortTimeout);
    // Puts the branch back to its commit from before the rebase.
    auto aborted = git(abortCtx, repoDir, {"rebase", "--abort"});
    cancelAbort();
    // An abort failure is only logged, because the caller needs the rebase error that led here.
    if (!aborted) {
      log::warn("rebase abort failed",
                {{"branch", br}, {"dir", std::string(repoDir)}, {"error", aborted.error()}});
    }
    return base::fail(base::wrap("rebase " + onto, r.error()));
  }
  // Rebased commits have new ids, so an ordinary push would be rejected. The upstream setting is
  // left as it was, and a failed push leaves the local branch rebased.
  if (auto st = pushWithLease(ctx, repoDir, br, false); !st) {
    return base::fail(base::wrap("push --force-with-lease", st.error()));
  }
  return {};
}

}  // namespace harbinet::git
