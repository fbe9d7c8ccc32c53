// The manager's operations against a real bare remote.
#include "git/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/process.h"
#include "git_fixture.h"

namespace harbinet::git {
namespace {

namespace fs = std::filesystem;
using harbinet::testing::ReadFile;
using harbinet::testing::WriteFile;

class ManagerTest : public GitFixture {};

// Looks at the path itself without following a link, so a dangling symlink counts as existing. The
// error code keeps a missing path from throwing.
bool Exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

TEST_F(ManagerTest, CloneOrOpenClonesThenFetchesTheSameCheckout) {
  std::string dir = Checkout();
  EXPECT_EQ(dir, base_ + "/repo");
  EXPECT_EQ(ReadFile(dir + "/README.md"), "hello\n");
  // An untracked file serves as the marker: a fresh clone would not contain it, so its survival
  // proves that the second call reused the directory.
  WriteFile(dir + "/work-in-progress.txt", "kept\n");

  std::string pushed = PushFromSeed("main", "news.txt", "new\n");
  EXPECT_EQ(Checkout(), dir);
  // The checkout learns of the seed's commit only through a fetch, so this shows that the second
  // call made one.
  EXPECT_EQ(Rev(dir, "origin/main"), pushed);
  EXPECT_EQ(ReadFile(dir + "/work-in-progress.txt"), "kept\n") << "the checkout was re-cloned";
}

TEST_F(ManagerTest, CloneOrOpenKeepsACheckoutWhoseFetchFails) {
  std::string dir = Checkout();
  WriteFile(dir + "/work-in-progress.txt", "kept\n");
  // Moving the remote away makes the fetch fail while the checkout's origin URL still equals the
  // requested one. That separates an unreachable remote, where the checkout must stay, from a
  // checkout of another repository, which is moved aside.
  fs::rename(remote_, path("remote-moved.git"));

  auto again = mgr_.CloneOrOpen(ctx_, remote_, "repo");
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message().find("fetching existing repo repo: git fetch"),
            std::string::npos)
      << again.error().message();
  EXPECT_EQ(ReadFile(dir + "/work-in-progress.txt"), "kept\n");
  EXPECT_TRUE(fs::is_directory(dir + "/.git"));
}

// Everything CloneOrOpen moved out of the way, as paths below the aside directory.
std::vector<std::string> MovedAside(const std::string& base) {
  // A missing aside directory sets the error code and yields an empty list, so callers can ask
  // before anything was moved. The order of the names is unspecified.
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(base + "/.moved-aside", ec)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

// A checkout of another repository (the card's repository moved or was renamed) never heals
// by fetching: it is moved aside, with its work, and the card's repository cloned afresh.
TEST_F(ManagerTest, CloneOrOpenMovesAsideACheckoutOfAnotherRepository) {
  std::string dir = Checkout();
  WriteFile(dir + "/work-in-progress.txt", "kept\n");
  const std::string moved = path("renamed.git");
  fs::rename(remote_, moved);

  // The repository's content is the same as before and only its URL differs from the checkout's
  // origin, so the URL alone has to trigger the move.
  auto again = mgr_.CloneOrOpen(ctx_, moved, "repo");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, dir);
  EXPECT_EQ(Git(dir, {"config", "--get", "remote.origin.url"}), moved);
  EXPECT_FALSE(Exists(dir + "/work-in-progress.txt"));
  auto aside = MovedAside(base_);
  ASSERT_EQ(aside.size(), 1u);
  // Only the start of the name is checked, because what follows "repo-" is not fixed by this test.
  EXPECT_TRUE(aside[0].starts_with("repo-")) << aside[0];
  EXPECT_EQ(ReadFile(base_ + "/.moved-aside/" + aside[0] + "/work-in-progress.txt"), "kept\n");
}

TEST_F(ManagerTest, CloneOrOpenReplacesWhatIsProvablyNoCheckout) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> arrange;
  };
  // Each arrangement puts something at the checkout's path that git cannot open as a repository:
  // no .git at all, a .git file pointing nowhere, a .git directory with nothing in it, and a file
  // in place of the directory.
  const Case cases[] = {
      {"directory without .git", [](const std::string& dir) { WriteFile(dir + "/junk", "x"); }},
      {".git is a file",
       [](const std::string& dir) { WriteFile(dir + "/.git", "gitdir: /nonexistent\n"); }},
      {"empty .git directory",
       [](const std::string& dir) { fs::create_directories(dir + "/.git"); }},
      {"a plain file", [](const std::string& dir) { WriteFile(dir, "not a directory"); }},
  };
  for (const auto& c : cases) {
    std::string dir = base_ + "/repo";
    // Only the previous round's clone is removed, not the base directory, so the entries moved
    // aside pile up over the rounds and can be counted after the loop.
    fs::remove_all(dir);
    fs::create_directories(base_);
    c.arrange(dir);
    auto got = mgr_.CloneOrOpen(ctx_, remote_, "repo");
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(ReadFile(dir + "/README.md"), "hello\n") << c.name;
    EXPECT_FALSE(Exists(dir + "/junk")) << c.name;
  }
  // Nothing was deleted: each of them waits below the aside directory.
  EXPECT_EQ(MovedAside(base_).size(), std::size(cases));
}

TEST_F(ManagerTest, CloneFailureNamesTheStep) {
  auto got = mgr_.CloneOrOpen(ctx_, path("no-such-remote.git"), "repo");
  ASSERT_FALSE(got.has_value());
  const std::string& msg = got.error().message();
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // message begins with this text. The same idiom is used for the other message prefixes below.
  EXPECT_EQ(msg.rfind("cloning " + path("no-such-remote.git") + ": git clone -- ", 0), 0u) << msg;
  EXPECT_NE(msg.find(": exit status 128\nstderr: "), std::string::npos) << msg;
  // The typed exit error must stay reachable through the added message text, so that callers can
  // read the code without parsing the string.
  ASSERT_NE(base::as<base::ExitError>(got.error()), nullptr);
  EXPECT_EQ(base::as<base::ExitError>(got.error())->exit_code, 128);
}

// Runs CreateBranch for the card "card" against different leftovers of an earlier run. Two things
// are checked per case: where the branch ends, and whether it is reported as recovered, which is
// true when a local or remote runner/card already existed, even if it held no work.
TEST_F(ManagerTest, CreateBranchRecoveryCases) {
  struct Case {
    std::string name;
    // Prepares the situation in the checkout `dir`; returns the commit the branch must
    // end at ("" for the base's head).
    std::function<std::string(ManagerTest& t, const std::string& dir)> arrange;
    bool recovered;
  };
  const Case cases[] = {
      {"new branch", [](ManagerTest&, const std::string&) { return std::string(); }, false},
      {"local branch with commits of its own is kept",
       [](ManagerTest& t, const std::string& dir) {
         // The local branch gets two commits that are never pushed, and the checkout returns to
         // main, so CreateBranch has to find the branch by name and keep its tip.
         t.Git(dir, {"checkout", "-q", "-b", "runner/card"});
         t.CommitFile(dir, "a.txt", "a\n");
         std::string tip = t.CommitFile(dir, "b.txt", "b\n");
         t.Git(dir, {"checkout", "-q", "main"});
         return tip;
       },
       true},
      {"local branch without commits is reset to the moved base",
       [](ManagerTest& t, const std::string& dir) {
         // The branch is made at the old main and then main moves on the remote. The checkout has
         // not fetched that commit, so ending at the remote's main takes both a fetch and a reset.
         t.Git(dir, {"branch", "runner/card"});
         t.PushFromSeed("main", "later.txt", "later\n");
         return std::string();
       },
       true},
      {"local branch whose history cannot be counted is kept",
       [](ManagerTest& t, const std::string& dir) {
         t.Git(dir, {"checkout", "-q", "-b", "runner/card"});
         // Two commits are needed: the tip's own object stays readable while its parent's is
         // deleted. A loose object lies in a directory named by the first two characters of its
         // hash, in a file named by the rest, hence the two substr calls.
         std::string first = t.CommitFile(dir, "a.txt", "a\n");
         std::string tip = t.CommitFile(dir, "b.txt", "b\n");
         t.Git(dir, {"checkout", "-q", "main"});
         // Losing the parent object makes rev-list fail while the tip still checks out.
         fs::remove(dir + "/.git/objects/" + first.substr(0, 2) + "/" + first.substr(2));
         return tip;
       },
       true},
      {"remote branch ahead of the base is adopted",
       [](ManagerTest& t, const std::string&) {
         // The first call starts the branch at origin/main and the second continues the seed's
         // local branch, so r2 sits on r1 and the adopted tip must include both.
         t.PushFromSeed("runner/card", "r1.txt", "1\n");
         return t.PushFromSeed("runner/card", "r2.txt", "2\n");
       },
       true},
      {"remote branch at the base leaves the tree at the base",
       [](ManagerTest& t, const std::string&) {
         // The remote branch is a second name for the current main, with no commits of its own.
         // Main then moves on, so keeping the remote branch's tip would leave the card on a stale
         // base.
         t.Git(t.seed_, {"push", "-q", "origin", "main:refs/heads/runner/card"});
         t.PushFromSeed("main", "later.txt", "later\n");
         return std::string();
       },
       true},
      {"a remote branch that only ends like it is another branch",
       [](ManagerTest& t, const std::string&) {
         // A git ls-remote pattern matches trailing path components, so "runner/card" also matches
         // refs/heads/team/runner/card. Taking that match would adopt another branch's work and
         // report a recovery.
         t.PushFromSeed("team/runner/card", "t.txt", "t\n");
         return std::string();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three repositories are rebuilt because the cases push to the remote and reuse the name
    // runner/card; what one leaves behind would turn the next one's "new branch" into a recovery.
    fs::remove_all(base_);
    fs::remove_all(remote_);
    fs::remove_all(seed_);
    Git(tmp_.path().string(), {"init", "--bare", "-q", remote_});
    Git(tmp_.path().string(), {"clone", "-q", "--", remote_, seed_});
    CommitFile(seed_, "README.md", "hello\n");
    Git(seed_, {"push", "-q", "-u", "origin", "main"});
    std::string dir = Checkout();
    // Has to run after Checkout, since the cases work inside the clone or change the remote behind
    // its back, and before CreateBranch, which must meet the prepared state.
    std::string want = c.arrange(*this, dir);

    auto got = mgr_.CreateBranch(ctx_, dir, "card", "main");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->branch, "runner/card");
    EXPECT_EQ(got->recovered, c.recovered);
    EXPECT_EQ(Git(dir, {"rev-parse", "--abbrev-ref", "HEAD"}), "runner/card");
    // An empty want stands for the remote's main as it is now, after any commit the case pushed
    // there, and not as it was when the checkout was cloned.
    EXPECT_EQ(Rev(dir, "HEAD"), want.empty() ? RemoteRev("main") : want);
  }
}

TEST_F(ManagerTest, CreateBranchKeepsAnExistingPrefix) {
  std::string dir = Checkout();
  // The name already starts with the manager's prefix, so the result must not become
  // runner/runner/card.
  auto got = mgr_.CreateBranch(ctx_, dir, "runner/card", "main");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->branch, "runner/card");
}

TEST_F(ManagerTest, FetchAndResetDefaultDiscardsLocalCommitsWithAWarning) {
  std::string dir = Checkout();
  // One commit exists only here and another only on the remote, so main has diverged and no
  // fast-forward can reach the remote's tip.
  CommitFile(dir, "local.txt", "local\n");
  std::string pushed = PushFromSeed("main", "remote.txt", "remote\n");
  LogCapture logs;
  ASSERT_TRUE(mgr_.FetchAndResetDefault(ctx_, dir, "main").has_value());
  EXPECT_EQ(Rev(dir, "HEAD"), pushed);
  EXPECT_TRUE(logs.contains("FetchAndResetDefault discarding local commits on default branch"));
  // Just local.txt's commit is missing from the remote's main, which makes the count 1.
  EXPECT_TRUE(logs.contains("discarded_commits=1"));
}

TEST_F(ManagerTest, StatusAndCounts) {
  std::string dir = Checkout();
  // The fallback passed to value_or is a wrong answer in each check, so an error cannot pass for
  // the expected value: "?" is no branch, and -1 is no commit count.
  EXPECT_EQ(mgr_.CurrentBranch(ctx_, dir).value_or("?"), "main");
  EXPECT_EQ(mgr_.HasChanges(ctx_, dir).value_or(true), false);
  WriteFile(dir + "/untracked.txt", "u\n");
  EXPECT_EQ(mgr_.HasChanges(ctx_, dir).value_or(false), true);
  fs::remove(dir + "/untracked.txt");

  CommitFile(dir, "a.txt", "a\n");
  CommitFile(dir, "b.txt", "b\n");
  EXPECT_EQ(mgr_.CommitsAhead(ctx_, dir, "origin/main").value_or(-1), 2);
  EXPECT_EQ(mgr_.CommitsAheadOfRemoteDefault(ctx_, dir, "main").value_or(-1), 2);
  // An unknown base counts as 0 commits ahead and not as an error; the -1 fallback proves that the
  // 0 was really returned.
  EXPECT_EQ(mgr_.CommitsAhead(ctx_, dir, "no-such-branch").value_or(-1), 0);

  // Without a branch, the current branch is reported as the literal "HEAD", so callers cannot
  // treat the result as a branch name unchecked.
  Git(dir, {"checkout", "-q", "--detach"});
  EXPECT_EQ(mgr_.CurrentBranch(ctx_, dir).value_or("?"), "HEAD");
}

TEST_F(ManagerTest, CommitsAheadOnACancelledContextIsAnError) {
  std::string dir = Checkout();
  auto [ctx, cancel] = base::with_cancel(ctx_);
  // Cancelled before the call, so the count cannot succeed. Unlike the unknown base above, this
  // must not be reported as 0, which would read as a branch without work.
  cancel();
  auto got = mgr_.CommitsAhead(ctx, dir, "origin/main");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::is_canceled(got.error()));
}

TEST_F(ManagerTest, CommitAllInACleanCheckoutWritesNothing) {
  std::string dir = Checkout();
  auto st = mgr_.CommitAll(ctx_, dir, "nothing");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::is(st.error(), ErrNoChanges));
  EXPECT_EQ(st.error().message(), "no changes to commit");
  // The default ignore file would itself be a change to commit, so it must not be written when the
  // checkout has none.
  EXPECT_FALSE(Exists(dir + "/.gitignore"));
}

TEST_F(ManagerTest, CommitAllAddsTheDefaultGitignoreOnlyWhereThereIsNone) {
  std::string dir = Checkout();
  WriteFile(dir + "/feature.txt", "f\n");
  fs::create_directories(dir + "/__pycache__");
  // Bytecode matches the default ignore rules, which makes it the probe for whether they take
  // effect before files are staged.
  WriteFile(dir + "/__pycache__/m.pyc", "bytecode");
  ASSERT_TRUE(mgr_.CommitAll(ctx_, dir, "feat: one").has_value());
  EXPECT_EQ(ReadFile(dir + "/.gitignore"),
            "__pycache__/\n*.pyc\n*.pyo\n.pytest_cache/\n.mypy_cache/\n.ruff_cache/\n"
            "node_modules/\n.env\n.venv/\n*.egg-info/\n");
  // The mask drops the bits beyond the permissions, and the rest must be exactly 0644.
  EXPECT_EQ(fs::status(dir + "/.gitignore").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(Git(dir, {"log", "-1", "--format=%s"}), "feat: one");
  // The new ignore file is part of the same commit, and m.pyc is absent because the rules already
  // applied.
  EXPECT_EQ(Git(dir, {"show", "--name-only", "--format=", "HEAD"}), ".gitignore\nfeature.txt");
  EXPECT_EQ(Git(dir, {"status", "--porcelain"}), "");

  // A project's own ignore file, even a link that leads nowhere, is left as it is.
  fs::remove(dir + "/.gitignore");
  // A check that follows links would take this one for a missing file, so the link tells whether
  // the entry itself is examined.
  fs::create_symlink("missing-target", dir + "/.gitignore");
  WriteFile(dir + "/second.txt", "s\n");
  ASSERT_TRUE(mgr_.CommitAll(ctx_, dir, "feat: two").has_value());
  EXPECT_TRUE(fs::is_symlink(dir + "/.gitignore"));
}

TEST_F(ManagerTest, PushSetsTheUpstream) {
  std::string dir = Checkout();
  ASSERT_TRUE(mgr_.CreateBranch(ctx_, dir, "card", "main").has_value());
  WriteFile(dir + "/feature.txt", "f\n");
  ASSERT_TRUE(mgr_.CommitAll(ctx_, dir, "feat").has_value());
  ASSERT_TRUE(mgr_.Push(ctx_, dir).has_value());
  EXPECT_EQ(RemoteRev("runner/card"), Rev(dir, "HEAD"));
  // Git resolves @{upstream} only when the branch has tracking configured, so this fails if the
  // push went through without setting it.
  EXPECT_EQ(Git(dir, {"rev-parse", "--abbrev-ref", "runner/card@{upstream}"}),
            "origin/runner/card");
}

TEST_F(ManagerTest, PushRejectedByTheRemoteIsAnError) {
  std::string dir = Checkout();
  // A pre-receive hook that exits non-zero makes git refuse the whole push, and its stderr is
  // passed on to the pushing side. The mode matters, since git skips a hook that is not
  // executable.
  WriteFile(remote_ + "/hooks/pre-receive", "#!/bin/sh\necho 'denied by policy' >&2\nexit 1\n",
            0755);
  ASSERT_TRUE(mgr_.CreateBranch(ctx_, dir, "card", "main").has_value());
  WriteFile(dir + "/feature.txt", "f\n");
  ASSERT_TRUE(mgr_.CommitAll(ctx_, dir, "feat").has_value());
  auto st = mgr_.Push(ctx_, dir);
  ASSERT_FALSE(st.has_value());
  const std::string& msg = st.error().message();
  // The message runs from the step and the full command to the exit status and stderr. Source and
  // destination are written as full refs.
  EXPECT_EQ(msg.rfind("pushing runner/card: git push -u -- origin "
                      "refs/heads/runner/card:refs/heads/runner/card: exit status 1\nstderr: ",
                      0),
            0u)
      << msg;
  EXPECT_NE(msg.find("denied by policy"), std::string::npos) << msg;
  // The refused push must not have left the branch on the remote.
  EXPECT_EQ(RemoteRev("runner/card"), "");
}

TEST_F(ManagerTest, ForceWithLeasePushRefusesProtectedAndUnprefixedBranches) {
  std::string dir = Checkout();
  struct Case {
    std::string prefix;
    std::string branch;
    std::string want;
  };
  // The first case lacks the prefix as well, yet the message names the protected branch, so that
  // check comes first. The second has an empty prefix, which every name satisfies, and is still
  // refused. The third is refused for the prefix alone.
  const Case cases[] = {
      {"runner/", "main", "refuse to force-push protected branch \"main\""},
      {"", "master", "refuse to force-push protected branch \"master\""},
      {"runner/", "feature", "refuse to force-push branch \"feature\" without prefix \"runner/\""},
  };
  for (const auto& c : cases) {
    // With -B the branch is created, or reset, at the current HEAD, so each case builds on the
    // commits of the one before it.
    Git(dir, {"checkout", "-q", "-B", c.branch});
    CommitFile(dir, c.branch + ".txt", "x\n");
    // A copy takes the changed prefix, leaving the fixture's manager as it was.
    Manager m = mgr_;
    m.BranchPrefix = c.prefix;
    auto st = m.ForceWithLeasePush(ctx_, dir);
    ASSERT_FALSE(st.has_value()) << c.branch;
    EXPECT_EQ(st.error().message(), c.want);
    // Main was on the remote from the start and must still be at the seed's commit, while the
    // other two must not have appeared there.
    EXPECT_EQ(RemoteRev(c.branch), c.branch == "main" ? Rev(seed_, "main") : "") << c.branch;
  }
  // With no prefix only main and master are refused.
  Manager m = mgr_;
  m.BranchPrefix = "";
  Git(dir, {"checkout", "-q", "-B", "feature"});
  ASSERT_TRUE(m.ForceWithLeasePush(ctx_, dir).has_value());
  EXPECT_EQ(RemoteRev("feature"), Rev(dir, "HEAD"));
}

TEST_F(ManagerTest, ForceWithLeasePushReplacesTheRunnersOwnWork) {
  std::string dir = Checkout();
  ASSERT_TRUE(mgr_.CreateBranch(ctx_, dir, "card", "main").has_value());
  CommitFile(dir, "a.txt", "a\n");
  ASSERT_TRUE(mgr_.Push(ctx_, dir).has_value());
  // Amending replaces the pushed commit by one with the same parent, so the remote's tip is no
  // longer an ancestor of HEAD and an ordinary push would be rejected as non-fast-forward.
  Git(dir, {"commit", "-q", "--amend", "-m", "amended"});
  ASSERT_TRUE(mgr_.ForceWithLeasePush(ctx_, dir).has_value());
  EXPECT_EQ(RemoteRev("runner/card"), Rev(dir, "HEAD"));
}

// A plain lease compares the remote with the remote-tracking ref. After a fetch that ref already
// names the other person's commit, so the lease alone would let the overwrite through; the second
// case demands a refusal there too.
TEST_F(ManagerTest, ForceWithLeasePushNeverOverwritesSomeoneElsesCommits) {
  struct Case {
    std::string name;
    bool fetchFirst;  // a fetch brought the other commit into the remote-tracking ref
  };
  for (const Case& c : {Case{"without fetch", false}, Case{"after a fetch", true}}) {
    SCOPED_TRACE(c.name);
    std::string dir = Checkout();
    // Each round has its own branch, so the commits left on the remote by the first cannot affect
    // the second. The names already carry the prefix, which CreateBranch keeps as it is.
    std::string branch = "runner/" + std::string(c.fetchFirst ? "fetched" : "plain");
    ASSERT_TRUE(mgr_.CreateBranch(ctx_, dir, branch, "main").has_value());
    CommitFile(dir, "mine.txt", "mine\n");
    ASSERT_TRUE(mgr_.Push(ctx_, dir).has_value());

    // The seed has no local branch of this name yet, so it starts from the pushed one and the new
    // commit lies on top of mine.txt's.
    std::string theirs = PushFromSeed(branch, "theirs.txt", "theirs\n");
    if (c.fetchFirst) {
      ASSERT_TRUE(mgr_.CheckoutBranch(ctx_, dir, branch).has_value());
    }
    // The amended commit does not have theirs among its ancestors, so pushing it would drop that
    // commit from the branch.
    Git(dir, {"commit", "-q", "--amend", "-m", "rewritten"});
    auto st = mgr_.ForceWithLeasePush(ctx_, dir);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message().rfind("force-with-lease push " + branch + ": git push", 0), 0u)
        << st.error().message();
    EXPECT_EQ(RemoteRev(branch), theirs);
  }
}

TEST_F(ManagerTest, SquashOntoKeepsCommitsThatReachedTheBaseLater) {
  std::string dir = Checkout();
  ASSERT_TRUE(mgr_.CreateBranch(ctx_, dir, "card", "main").has_value());
  // Taken before the branch has commits of its own: this is where it left main, and where the
  // squashed commit's parent must be.
  std::string forkPoint = Rev(dir, "HEAD");
  CommitFile(dir, "feature-1.txt", "1\n");
  CommitFile(dir, "feature-2.txt", "2\n");
  PushFromSeed("main", "newer-on-base.txt", "newer\n");
  // Moves origin/main past the fork point while the branch stays behind. A squash that reset to
  // origin/main and kept the branch's files would then record newer-on-base.txt as deleted.
  Git(dir, {"fetch", "-q", "origin"});

  ASSERT_TRUE(mgr_.SquashOnto(ctx_, dir, "main", "feat: squashed").has_value());
  EXPECT_EQ(Rev(dir, "HEAD^"), forkPoint);
  // Two commits went in, and one must remain above the fork point.
  EXPECT_EQ(Git(dir, {"rev-list", "--count", forkPoint + "..HEAD"}), "1");
  EXPECT_EQ(Git(dir, {"log", "-1", "--format=%s"}), "feat: squashed");
  // The squash commit adds the branch's files and deletes nothing of the newer base.
  EXPECT_EQ(Git(dir, {"diff", "--name-status", "HEAD^", "HEAD"}),
            "A\tfeature-1.txt\nA\tfeature-2.txt");
  // Merged into the base, the newer commit's file is still there.
  std::string tree = Git(dir, {"merge-tree", "--write-tree", "origin/main", "HEAD"});
  EXPECT_EQ(Git(dir, {"ls-tree", "--name-only", tree}),
            "README.md\nfeature-1.txt\nfeature-2.txt\nnewer-on-base.txt");
}

TEST_F(ManagerTest, SquashOntoRefusalsAndEmptyResult) {
  std::string dir = Checkout();
  auto onMain = mgr_.SquashOnto(ctx_, dir, "main", "x");
  ASSERT_FALSE(onMain.has_value());
  EXPECT_EQ(onMain.error().message(), "refuse to squash on protected branch \"main\"");

  ASSERT_TRUE(mgr_.CreateBranch(ctx_, dir, "card", "main").has_value());
  // The branch was just created at origin/main and has no commits, so there is nothing to squash
  // and an empty commit must not be made.
  auto empty = mgr_.SquashOnto(ctx_, dir, "main", "x");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "no changes after squash onto main");
}

TEST_F(ManagerTest, RebaseOnBaseRebasesAndPushes) {
  std::string dir = Checkout();
  ASSERT_TRUE(mgr_.CreateBranch(ctx_, dir, "card", "main").has_value());
  CommitFile(dir, "feature.txt", "f\n");
  ASSERT_TRUE(mgr_.Push(ctx_, dir).has_value());
  std::string newer = PushFromSeed("main", "newer.txt", "n\n");

  ASSERT_TRUE(mgr_.RebaseOnBase(ctx_, dir, "runner/card", "main").has_value());
  // The feature commit now sits directly on the newer main. Its hash has changed with its parent,
  // so the remote's old branch tip had to be replaced and not fast-forwarded.
  EXPECT_EQ(Rev(dir, "HEAD^"), newer);
  EXPECT_EQ(RemoteRev("runner/card"), Rev(dir, "HEAD"));
}

TEST_F(ManagerTest, RebaseConflictIsAbortedAndLeavesACleanCheckout) {
  std::string dir = Checkout();
  ASSERT_TRUE(mgr_.CreateBranch(ctx_, dir, "card", "main").has_value());
  // Both sides rewrite the one line of README.md from the same starting point, which git cannot
  // merge by itself.
  std::string mine = CommitFile(dir, "README.md", "mine\n");
  ASSERT_TRUE(mgr_.Push(ctx_, dir).has_value());
  PushFromSeed("main", "README.md", "theirs\n");

  auto st = mgr_.RebaseOnBase(ctx_, dir, "runner/card", "main");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("rebase origin/main: git rebase", 0), 0u)
      << st.error().message();
  // Git keeps the state of a running rebase in one of these two directories, depending on the
  // backend, so both must be gone after an abort.
  EXPECT_FALSE(Exists(dir + "/.git/rebase-merge"));
  EXPECT_FALSE(Exists(dir + "/.git/rebase-apply"));
  EXPECT_EQ(Git(dir, {"status", "--porcelain"}), "");
  EXPECT_EQ(Git(dir, {"rev-parse", "--abbrev-ref", "HEAD"}), "runner/card");
  // Neither the local branch nor the remote one has moved: the abort restored the first, and a
  // failed rebase must not reach the push.
  EXPECT_EQ(Rev(dir, "HEAD"), mine);
  EXPECT_EQ(RemoteRev("runner/card"), mine);
  // The checkout serves the next card.
  EXPECT_TRUE(mgr_.CreateBranch(ctx_, dir, "next", "main").has_value());
}

TEST_F(ManagerTest, CheckoutBranchFromTheRemoteAndCleansToolCaches) {
  std::string dir = Checkout();
  std::string theirs = PushFromSeed("runner/remote-only", "r.txt", "r\n");
  fs::create_directories(dir + "/node_modules/pkg");
  // The two Python caches lie below the top level and must go, whereas node_modules is removed at
  // the top and kept under src.
  fs::create_directories(dir + "/src/__pycache__");
  fs::create_directories(dir + "/src/.pytest_cache");
  fs::create_directories(dir + "/src/node_modules");
  // A link named like a cache goes, but not what it points to outside the checkout.
  fs::create_directories(path("outside-cache"));
  WriteFile(path("outside-cache/keep.txt"), "keep\n");
  fs::create_directory_symlink(path("outside-cache"), dir + "/.mypy_cache");

  ASSERT_TRUE(mgr_.CheckoutBranch(ctx_, dir, "runner/remote-only").has_value());
  EXPECT_EQ(Git(dir, {"rev-parse", "--abbrev-ref", "HEAD"}), "runner/remote-only");
  EXPECT_EQ(Rev(dir, "HEAD"), theirs);
  EXPECT_FALSE(Exists(dir + "/node_modules"));
  EXPECT_FALSE(Exists(dir + "/src/__pycache__"));
  EXPECT_FALSE(Exists(dir + "/src/.pytest_cache"));
  EXPECT_TRUE(Exists(dir + "/src/node_modules"));
  EXPECT_FALSE(Exists(dir + "/.mypy_cache"));
  // Removing the link must not descend into its target.
  EXPECT_EQ(ReadFile(path("outside-cache/keep.txt")), "keep\n");

  Git(dir, {"checkout", "-q", "main"});
  // The first call left a local branch behind, so this one covers switching to a branch that
  // already exists here.
  ASSERT_TRUE(mgr_.CheckoutBranch(ctx_, dir, "runner/remote-only").has_value());
  EXPECT_EQ(Git(dir, {"rev-parse", "--abbrev-ref", "HEAD"}), "runner/remote-only");
  auto missing = mgr_.CheckoutBranch(ctx_, dir, "runner/nowhere");
  ASSERT_FALSE(missing.has_value());
  // The branch exists neither locally nor on the remote, and the error names the attempt to create
  // it as the failing step.
  EXPECT_EQ(missing.error().message().rfind("checking out runner/nowhere: git checkout -b", 0), 0u)
      << missing.error().message();
}

TEST_F(ManagerTest, WipeToHeadKeepsIgnoredFiles) {
  std::string dir = Checkout();
  WriteFile(dir + "/.gitignore", "*.log\n");
  // Committed, so that the wipe keeps the rule: an untracked .gitignore would be among the files
  // to remove.
  Git(dir, {"add", ".gitignore"});
  Git(dir, {"commit", "-q", "-m", "ignore logs"});
  // One file of each kind: a tracked one that is modified, an untracked one in a new directory,
  // and one that the rule ignores. The first is restored, the second goes with its directory, and
  // the third stays.
  WriteFile(dir + "/README.md", "changed\n");
  WriteFile(dir + "/untracked/new.txt", "n\n");
  WriteFile(dir + "/debug.log", "ignored\n");
  ASSERT_TRUE(mgr_.WipeToHead(ctx_, dir).has_value());
  EXPECT_EQ(ReadFile(dir + "/README.md"), "hello\n");
  EXPECT_FALSE(Exists(dir + "/untracked"));
  EXPECT_EQ(ReadFile(dir + "/debug.log"), "ignored\n");
}

TEST_F(ManagerTest, CleanupDeletesOnlyTheLocalFeatureBranch) {
  std::string dir = Checkout();
  ASSERT_TRUE(mgr_.CreateBranch(ctx_, dir, "card", "main").has_value());
  CommitFile(dir, "f.txt", "f\n");
  // Pushed first, so that there is a remote branch which the cleanup has to leave alone.
  ASSERT_TRUE(mgr_.Push(ctx_, dir).has_value());
  // A modified tracked file and an untracked one must both be gone once the checkout is back on
  // main.
  WriteFile(dir + "/README.md", "dirty\n");
  WriteFile(dir + "/stray.txt", "s\n");

  mgr_.Cleanup(ctx_, dir, "runner/card", "main");
  EXPECT_EQ(Git(dir, {"rev-parse", "--abbrev-ref", "HEAD"}), "main");
  EXPECT_EQ(Git(dir, {"status", "--porcelain"}), "");
  // GitRaw, because here the lookup is meant to fail.
  EXPECT_FALSE(GitRaw(dir, {"rev-parse", "--verify", "-q", "refs/heads/runner/card"}).ok());
  EXPECT_NE(RemoteRev("runner/card"), "");

  // Feature equal to the default deletes nothing.
  mgr_.Cleanup(ctx_, dir, "main", "main");
  EXPECT_TRUE(GitRaw(dir, {"rev-parse", "--verify", "-q", "refs/heads/main"}).ok());
}

TEST_F(ManagerTest, ResetToDefaultPullsTheDefaultBranch) {
  std::string dir = Checkout();
  ASSERT_TRUE(mgr_.CreateBranch(ctx_, dir, "card", "main").has_value());
  std::string newer = PushFromSeed("main", "newer.txt", "n\n");
  ASSERT_TRUE(mgr_.ResetToDefault(ctx_, dir, "main").has_value());
  EXPECT_EQ(Git(dir, {"rev-parse", "--abbrev-ref", "HEAD"}), "main");
  // Local main was still at the first commit, so switching branches alone would not reach this
  // one.
  EXPECT_EQ(Rev(dir, "HEAD"), newer);
}

TEST_F(ManagerTest, ConfiguredRemoteIsUsedEverywhereButSquash) {
  std::string upstream = path("upstream.git");
  // Copied while the remote has main alone, so both remotes start out equal and a branch found
  // later on just one of them shows where the push went.
  Git(tmp_.path().string(), {"clone", "-q", "--bare", "--", remote_, upstream});
  std::string dir = Checkout();
  Git(dir, {"remote", "add", "upstream", upstream});
  Manager m = mgr_;
  m.DefaultRemote = "upstream";
  // The checkout is still recognised by its origin URL, although the manager's own remote is now
  // upstream.
  ASSERT_TRUE(m.CloneOrOpen(ctx_, remote_, "repo").has_value());
  ASSERT_TRUE(m.CreateBranch(ctx_, dir, "card", "main").has_value());
  CommitFile(dir, "f.txt", "f\n");
  ASSERT_TRUE(m.Push(ctx_, dir).has_value());
  auto onUpstream = GitRaw(upstream, {"rev-parse", "--verify", "-q", "refs/heads/runner/card"});
  EXPECT_TRUE(onUpstream.ok());
  EXPECT_EQ(RemoteRev("runner/card"), "");
  EXPECT_EQ(m.CommitsAheadOfRemoteDefault(ctx_, dir, "main").value_or(-1), 1);
  // Squash always measures against origin: origin/main here.
  ASSERT_TRUE(m.SquashOnto(ctx_, dir, "main", "squashed").has_value());
  EXPECT_EQ(Rev(dir, "HEAD^"), Rev(dir, "origin/main"));
}

TEST_F(ManagerTest, RelativeBaseDirectoryRunsWithoutCeilingAndWarnsPerCommand) {
  std::error_code ec;
  fs::path previous = fs::current_path();
  // The working directory belongs to the whole process, so it is restored right after the two
  // calls and before the assertions, which would leave the test early on failure.
  fs::current_path(tmp_.path());
  Manager m = mgr_;
  m.BaseDir = "repos";
  LogCapture logs;
  auto dir = m.CloneOrOpen(ctx_, remote_, "rel");
  auto again = m.CloneOrOpen(ctx_, remote_, "rel");
  fs::current_path(previous, ec);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*dir, "repos/rel");
  // Read through the absolute path, since the relative one no longer resolves from the restored
  // directory.
  EXPECT_EQ(ReadFile(path("repos/rel/README.md")), "hello\n");
  int execs = 0;
  int warnings = 0;
  for (const auto& line : logs.lines()) {
    // Counts the commands run and the warnings separately; their being equal below shows one
    // warning per command and not one per manager or call.
    if (line.find("msg=exec ") != std::string::npos) ++execs;
    if (line.find("relative git ceiling leaves discovery uncontained") != std::string::npos) {
      ++warnings;
    }
  }
  EXPECT_EQ(execs, 3);  // clone, then the reopening's rev-parse and fetch
  EXPECT_EQ(warnings, execs);
}

}  // namespace
}  // namespace harbinet::git
