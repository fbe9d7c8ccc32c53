// The git manager: the only code that touches local git repositories. It clones or reopens
// a card's repository under one base directory, makes and checks out work branches,
// commits, pushes, squashes, rebases and cleans up, always by running `git` as a child
// process (argument vectors, the hardened environment of git/env.h, hooks switched off),
// tied to the caller's context so that cancelling it kills a hung git with its whole
// process group. Pull requests on GitHub go through the same runner, as `gh` children
// (git/gh.h).
//
//   git::Manager m{.BaseDir = "/srv/harbinet/repos", .BranchPrefix = "runner/"};
//   auto dir = m.CloneOrOpen(ctx, card.RepoURL, card.RepoName);
//   if (!dir) return base::fail(base::wrap("clone", dir.error()));
//   auto br = m.CreateBranch(ctx, *dir, "add-search-page", "main");   // runner/add-search-page
//   ... the agent works in *dir ...
//   if (auto st = m.CommitAll(ctx, *dir, "feat: search page"); !st) ...
//   if (auto st = m.Push(ctx, *dir); !st) ...
//
// What it guarantees whatever the platform, the forge or a card sends:
// - A repository name is one path segment; the checkout stays under BaseDir, symbolic links
//   resolved, and every operation refuses a directory that is not below BaseDir (but
//   ListOpenPRs, which only reads). Nothing outside BaseDir is created, changed or removed.
// - Branch names and refs pass `git check-ref-format --branch` and never begin with "-";
//   positional values follow "--" (or --end-of-options) where git takes it, so no value
//   can become an option.
// - User-info in a clone URL (https://user:token@host/...) is masked in every log line and
//   error text.
// - A fetch that fails or is cancelled never deletes an existing checkout.
//
// Error texts name the step and carry the command line and git's standard error:
// "pushing runner/x: git push -u -- origin runner/x: exit status 1\nstderr: ...".
// A Manager keeps no state between calls besides its four fields; it is not locked (the
// work loop calls it from one task).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "git/gh.h"

namespace harbinet::git {

// The error CommitAll returns for a checkout without changes: "no changes to commit".
extern const base::Error ErrNoChanges;

// The lines of the .gitignore that CommitAll writes where a checkout has none.
inline constexpr std::string_view kArtifactPatterns[] = {
    "__pycache__/", "*.pyc",         "*.pyo", ".pytest_cache/", ".mypy_cache/",
    ".ruff_cache/", "node_modules/", ".env",  ".venv/",         "*.egg-info/"};

// What CreateBranch made: the branch name actually used (prefixed) and whether the branch
// existed before, locally or on the remote.
struct CreatedBranch {
  std::string branch;
  bool recovered = false;
};

// Where CloneOrOpen keeps checkouts it cannot use, below the base directory.
inline constexpr std::string_view kAsideDir = ".moved-aside";

class Manager {
 public:
  // Directory under which every repository is cloned (one subdirectory per repository
  // name); also the git ceiling directory of every command. Normally absolute.
  std::string BaseDir{};
  // Remote used for fetch, push, pull and remote-tracking refs; empty means "origin".
  std::string DefaultRemote{};
  // Prefix of every work branch the runner creates; empty means no prefix (and no prefix
  // check before a force push).
  std::string BranchPrefix{};
  // The forge token of the role whose tick runs, or empty; given to children as GH_TOKEN.
  std::string RoleToken{};

  // The checkout of `name` under BaseDir, fetched when it exists, cloned from `url` when
  // nothing usable is there. A failed fetch of a checkout whose remote is `url` is returned
  // and leaves the checkout alone; a checkout of another repository (moved, renamed) or
  // without a usable remote, and anything else in the way, is moved under
  // BaseDir/kAsideDir (named after `name` and the time) and the repository cloned afresh.
  [[nodiscard]] base::Result<std::string> CloneOrOpen(const base::Context& ctx,
                                                      std::string_view url,
                                                      std::string_view name) const;

  // Fetches the default branch, checks it out and hard-resets it to the remote's.
  [[nodiscard]] base::Status FetchAndResetDefault(const base::Context& ctx,
                                                  std::string_view repoDir,
                                                  std::string_view defaultBranch) const;
  // Removes tool caches, then FetchAndResetDefault.
  [[nodiscard]] base::Status CheckoutIntegrationHead(const base::Context& ctx,
                                                     std::string_view repoDir,
                                                     std::string_view defaultBranch) const;

  // Creates PrefixedBranch(name) from the refreshed base branch. A branch that exists
  // locally is reused (reset to the base only when it holds no commits of its own); one
  // that exists only on the remote is adopted when it is ahead of the base.
  [[nodiscard]] base::Result<CreatedBranch> CreateBranch(const base::Context& ctx,
                                                         std::string_view repoDir,
                                                         std::string_view name,
                                                         std::string_view baseBranch) const;

  // Fetches, removes tool caches and checks out `branch`, from the remote when there is no
  // local one.
  [[nodiscard]] base::Status CheckoutBranch(const base::Context& ctx, std::string_view repoDir,
                                            std::string_view branch) const;

  // The checked-out branch; "HEAD" when the head is detached.
  [[nodiscard]] base::Result<std::string> CurrentBranch(const base::Context& ctx,
                                                        std::string_view repoDir) const;
  // The commit the checkout's HEAD points at.
  [[nodiscard]] base::Result<std::string> HeadCommit(const base::Context& ctx,
                                                     std::string_view repoDir) const;
  // Whether anything is staged, changed or untracked.
  [[nodiscard]] base::Result<bool> HasChanges(const base::Context& ctx,
                                              std::string_view repoDir) const;
  // Commits of HEAD that baseRef lacks; 0 when git cannot tell (a missing base, say).
  [[nodiscard]] base::Result<int> CommitsAhead(const base::Context& ctx, std::string_view repoDir,
                                               std::string_view baseRef) const;
  // CommitsAhead against {remote}/{defaultBranch}.
  [[nodiscard]] base::Result<int> CommitsAheadOfRemoteDefault(const base::Context& ctx,
                                                              std::string_view repoDir,
                                                              std::string_view defaultBranch) const;

  // Stages everything and commits it. ErrNoChanges when there is nothing to commit;
  // writes the default .gitignore first where the checkout has none.
  [[nodiscard]] base::Status CommitAll(const base::Context& ctx, std::string_view repoDir,
                                       std::string_view message) const;

  // Pushes the current branch and sets its upstream.
  [[nodiscard]] base::Status Push(const base::Context& ctx, std::string_view repoDir) const;
  // Force-pushes the current branch, refusing main, master and (with a prefix) branches
  // without BranchPrefix. The lease is the remote-tracking commit, and it must be part of
  // the local branch's history: commits that someone else pushed, even ones a fetch has
  // brought in since, are never overwritten.
  [[nodiscard]] base::Status ForceWithLeasePush(const base::Context& ctx,
                                                std::string_view repoDir) const;

  // Replaces the current branch's commits with one commit holding all of its work, on top
  // of its merge base with origin/{baseBranch} (so commits that reached the base later are
  // kept, not reverted). Refuses main and master.
  [[nodiscard]] base::Status SquashOnto(const base::Context& ctx, std::string_view repoDir,
                                        std::string_view baseBranch,
                                        std::string_view message) const;

  // Rebases `branch` onto {remote}/{baseBranch} and force-pushes it with the lease of
  // ForceWithLeasePush. A failed rebase is aborted, so the checkout stays usable.
  [[nodiscard]] base::Status RebaseOnBase(const base::Context& ctx, std::string_view repoDir,
                                          std::string_view branch,
                                          std::string_view baseBranch) const;

  // Removes tool caches, checks out the default branch and pulls it.
  [[nodiscard]] base::Status ResetToDefault(const base::Context& ctx, std::string_view repoDir,
                                            std::string_view defaultBranch) const;
  // Drops tracked changes and untracked files (ignored files survive).
  [[nodiscard]] base::Status WipeToHead(const base::Context& ctx, std::string_view repoDir) const;
  // Best effort, every step whatever fails (failures are logged): drop changes and
  // untracked files, check out the default branch, delete the local feature branch when it
  // is set and differs from the default. The remote branch is never deleted here.
  void Cleanup(const base::Context& ctx, std::string_view repoDir, std::string_view feature,
               std::string_view defaultBranch) const;

  // Pull requests on GitHub through `gh` (gh.cpp), run in repoDir with this manager's
  // environment, so `gh` finds the repository from the checkout's remote and logs in with
  // RoleToken (as GH_TOKEN) or its own stored login. Every pull-request URL must be an https
  // URL of a pull request of the checkout's own repository (the owner/repo and host of its
  // remote); any other is refused before `gh` runs. repoDir must lie below BaseDir (gh's
  // merge also switches and deletes local branches), except for ListOpenPRs, which only
  // reads and which the overlap sensor calls with a manager that has no settings.

  // Opens a pull request from the checked-out branch into baseBranch (gh's default when
  // empty); the body goes on standard input. A pull request that exists already for the
  // branch is a success with its URL.
  [[nodiscard]] base::Result<std::string> CreatePR(const base::Context& ctx,
                                                   std::string_view repoDir, std::string_view title,
                                                   std::string_view body,
                                                   std::string_view baseBranch) const;
  // Submits a review: "approve", "request-changes" or "comment". The body goes on standard
  // input; only an approval may go without one (gh refuses the others empty).
  [[nodiscard]] base::Status ReviewPR(const base::Context& ctx, std::string_view repoDir,
                                      std::string_view url, std::string_view decision,
                                      std::string_view body) const;
  // Posts a comment; an empty body posts nothing and succeeds.
  [[nodiscard]] base::Status CommentPR(const base::Context& ctx, std::string_view repoDir,
                                       std::string_view url, std::string_view body) const;
  [[nodiscard]] base::Result<PRStatus> CheckPRStatus(const base::Context& ctx,
                                                     std::string_view repoDir,
                                                     std::string_view url) const;
  // Up to 100 open pull requests with their changed paths, of `slug` (owner/repo) or, when
  // it is empty, of the checkout's own repository.
  [[nodiscard]] base::Result<std::vector<PullRequestFiles>> ListOpenPRs(
      const base::Context& ctx, std::string_view repoDir, std::string_view slug) const;
  // The URL of the open pull request whose head is `branch`; empty when gh finds none.
  [[nodiscard]] base::Result<std::string> CurrentPRForBranch(const base::Context& ctx,
                                                             std::string_view repoDir,
                                                             std::string_view branch) const;
  // The pull request's head (source) branch.
  [[nodiscard]] base::Result<std::string> PRHeadBranch(const base::Context& ctx,
                                                       std::string_view repoDir,
                                                       std::string_view url) const;
  // The pull request's base branch.
  [[nodiscard]] base::Result<std::string> PRBaseBranch(const base::Context& ctx,
                                                       std::string_view repoDir,
                                                       std::string_view url) const;
  // Merges with "squash" (also for an empty strategy), "rebase" or "merge" and deletes the
  // head branch. A failure carries gh's own words as a ForgeOutput payload. With headBranch,
  // a pull request of another branch is refused; with headCommit, gh merges only while the
  // head is still that commit (the one that was reviewed).
  [[nodiscard]] base::Status MergePR(const base::Context& ctx, std::string_view repoDir,
                                     std::string_view url, std::string_view strategy,
                                     std::string_view headBranch = {},
                                     std::string_view headCommit = {}) const;
  // Protects `branch` of the checkout's repository with kBranchProtectionBody, unless it is
  // protected already: protection a person set is never replaced (a warning says so).
  [[nodiscard]] base::Status EnsureBranchProtection(const base::Context& ctx,
                                                    std::string_view repoDir,
                                                    std::string_view branch) const;

  // The URL of the checkout's remote (DefaultRemote, else "origin") as git resolves it;
  // repoDir must lie below BaseDir.
  [[nodiscard]] base::Result<std::string> RemoteURL(const base::Context& ctx,
                                                    std::string_view repoDir) const;

  // name with BranchPrefix in front, unless the prefix is empty or already there.
  std::string PrefixedBranch(std::string_view name) const;

  // Runs `program` with `args` in `dir` (the runner's directory when empty) under ctx with
  // this manager's environment (HardenedEnv(BaseDir, RoleToken)); for git, HardenedGitArgs
  // go first. Returns standard output untrimmed. A failure to start or a non-zero exit is
  // "<program> <args>: <process error>\nstderr: <standard error>", with URL credentials
  // masked and the process error (ExitError, cancellation) reachable.
  // `dir` is not checked against BaseDir here: callers pass a checkout they got from
  // CloneOrOpen.
  [[nodiscard]] base::Result<std::string> Run(const base::Context& ctx, std::string_view dir,
                                              std::string_view program,
                                              std::vector<std::string> args) const;
  // As Run, with `stdinData` as the child's standard input (for bodies that should not
  // travel on the command line).
  [[nodiscard]] base::Result<std::string> RunWithStdin(const base::Context& ctx,
                                                       std::string_view dir,
                                                       std::string_view stdinData,
                                                       std::string_view program,
                                                       std::vector<std::string> args) const;

  // The environment of this manager's children.
  std::vector<std::string> subprocessEnv() const;

 private:
  [[nodiscard]] base::Status moveAside(const std::string& dir, std::string_view name) const;
  std::string remote() const;

  [[nodiscard]] base::Result<std::string> git(const base::Context& ctx, std::string_view dir,
                                              std::vector<std::string> args) const;
  // repoDir, checked to lie below BaseDir once symbolic links are resolved.
  [[nodiscard]] base::Status checkRepoDir(std::string_view repoDir) const;
  [[nodiscard]] base::Status checkRef(const base::Context& ctx, std::string_view ref) const;

  [[nodiscard]] base::Status fetchAndResetDefault(const base::Context& ctx,
                                                  std::string_view repoDir,
                                                  std::string_view defaultBranch) const;
  [[nodiscard]] base::Result<bool> hasChanges(const base::Context& ctx,
                                              std::string_view repoDir) const;
  [[nodiscard]] base::Result<int> commitsAhead(const base::Context& ctx, std::string_view repoDir,
                                               std::string_view baseRef) const;
  [[nodiscard]] base::Result<std::string> currentBranch(const base::Context& ctx,
                                                        std::string_view repoDir) const;
  void recoverRemoteBranch(const base::Context& ctx, std::string_view repoDir,
                           const std::string& branch, std::string_view baseBranch) const;
  [[nodiscard]] base::Status pushWithLease(const base::Context& ctx, std::string_view repoDir,
                                           const std::string& branch, bool setUpstream) const;
  void ensureGitignore(std::string_view repoDir) const;

  [[nodiscard]] base::Result<std::string> remoteURL(const base::Context& ctx,
                                                    std::string_view repoDir) const;
  [[nodiscard]] base::Result<std::string> ownerRepoFromRemote(const base::Context& ctx,
                                                              std::string_view repoDir) const;
  // The parts of a pull-request URL that names a pull request of the checkout's repository.
  // The host ssh really connects to for `host` (a Host alias resolved); "" when unknown.
  std::string sshHostName(const base::Context& ctx, std::string_view host) const;
  // The repository's owner/name as the forge reports it now (after a rename or a transfer
  // it differs from the remote's); "" when gh cannot say.
  std::string currentRepoName(const base::Context& ctx, std::string_view repoDir,
                              std::string_view ownerRepo) const;
  [[nodiscard]] base::Result<PullRequestURL> checkPullRequestURL(const base::Context& ctx,
                                                                 std::string_view repoDir,
                                                                 std::string_view url) const;
  [[nodiscard]] base::Result<std::string> gh(const base::Context& ctx, std::string_view repoDir,
                                             std::vector<std::string> args) const;
  void cleanArtifacts(const base::Context& ctx, std::string_view repoDir) const;
};

}  // namespace harbinet::git
