// What the manager refuses and what it never does, whatever names, refs, URLs and
// repository contents it is given.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "base/text.h"
#include "git/manager.h"
#include "git/repo_config.h"
#include "git_fixture.h"

namespace harbinet::git {
namespace {

namespace fs = std::filesystem;
using harbinet::testing::ReadFile;
using harbinet::testing::ScopedEnv;
using harbinet::testing::WriteFile;
using namespace std::chrono_literals;

class SafetyTest : public GitFixture {
 protected:
  // Every entry below root, as relative paths with their last write times: a snapshot to
  // show that nothing changed.
  std::map<std::string, fs::file_time_type> Snapshot(const std::string& root) {
    std::map<std::string, fs::file_time_type> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
      std::error_code ec;
      out[fs::relative(it->path(), root).string()] = fs::last_write_time(it->path(), ec);
    }
    return out;
  }

  // A repository outside the base directory with committed and uncommitted work.
  std::string OutsideRepo() {
    std::string dir = path("outside");
    Git(tmp_.path().string(), {"clone", "-q", "--", remote_, dir});
    WriteFile(dir + "/uncommitted.txt", "precious\n");
    WriteFile(dir + "/README.md", "edited\n");
    return dir;
  }

  // Waits (bounded) until the file exists; false when it never appears.
  static bool WaitForFile(const std::string& p, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(p)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Whether a process with this id runs (a zombie has ended: it only waits for its reaper).
  static bool Running(pid_t pid) {
    if (kill(pid, 0) != 0) return false;
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
  }

  // Waits (bounded) until the process has ended.
  static bool WaitForExit(pid_t pid, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (Running(pid)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

TEST_F(SafetyTest, HostileRepositoryNamesAreRefusedAndTouchNothing) {
  fs::create_directories(base_);
  auto before = Snapshot(tmp_.path().string());
  const std::string names[] = {"",    ".",      "..",    "../outside",
                               "a/b", "/tmp/x", "repo/", std::string("re\0po", 5)};
  for (const auto& name : names) {
    auto got = mgr_.CloneOrOpen(ctx_, remote_, name);
    ASSERT_FALSE(got.has_value()) << base::quote(name);
    EXPECT_EQ(got.error().message().rfind("invalid repository name ", 0), 0u)
        << got.error().message();
  }
  EXPECT_EQ(Snapshot(tmp_.path().string()), before);
}

TEST_F(SafetyTest, EmptyCloneURLIsRefused) {
  auto got = mgr_.CloneOrOpen(ctx_, "", "repo");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "cloning repo: empty clone URL");
  EXPECT_FALSE(fs::exists(base_));
}

TEST_F(SafetyTest, OptionLookingAndForbiddenCloneURLsRunNothing) {
  std::string marker = path("PWNED");
  const std::string urls[] = {
      "--upload-pack=touch " + marker,
      "-u touch " + marker,
      "ext::sh -c touch% " + marker,
      "--config=core.sshCommand=touch " + marker,
  };
  for (const auto& url : urls) {
    auto got = mgr_.CloneOrOpen(ctx_, url, "repo");
    EXPECT_FALSE(got.has_value()) << url;
    EXPECT_FALSE(fs::exists(marker)) << url;
  }
}

TEST_F(SafetyTest, LinkOutOfTheBaseDirectoryIsRefusedEverywhere) {
  std::string outside = OutsideRepo();
  std::string outsideHead = Rev(outside, "HEAD");
  fs::create_directories(base_);
  fs::create_directory_symlink(outside, base_ + "/evil");
  auto before = Snapshot(outside);

  auto cloned = mgr_.CloneOrOpen(ctx_, remote_, "evil");
  ASSERT_FALSE(cloned.has_value());
  EXPECT_NE(cloned.error().message().find("outside the git base directory"), std::string::npos)
      << cloned.error().message();

  const std::string dirs[] = {base_ + "/evil", outside, base_ + "/../outside", base_, ""};
  using Op = std::function<base::Status(const std::string& dir)>;
  auto status = [](auto r) { return r ? base::Status{} : base::fail(r.error()); };
  const std::pair<std::string, Op> ops[] = {
      {"FetchAndResetDefault", [&](auto& d) { return mgr_.FetchAndResetDefault(ctx_, d, "main"); }},
      {"CheckoutIntegrationHead",
       [&](auto& d) { return mgr_.CheckoutIntegrationHead(ctx_, d, "main"); }},
      {"CreateBranch", [&](auto& d) { return status(mgr_.CreateBranch(ctx_, d, "x", "main")); }},
      {"CheckoutBranch", [&](auto& d) { return mgr_.CheckoutBranch(ctx_, d, "main"); }},
      {"CurrentBranch", [&](auto& d) { return status(mgr_.CurrentBranch(ctx_, d)); }},
      {"HasChanges", [&](auto& d) { return status(mgr_.HasChanges(ctx_, d)); }},
      {"CommitsAhead", [&](auto& d) { return status(mgr_.CommitsAhead(ctx_, d, "main")); }},
      {"CommitAll", [&](auto& d) { return mgr_.CommitAll(ctx_, d, "m"); }},
      {"Push", [&](auto& d) { return mgr_.Push(ctx_, d); }},
      {"ForceWithLeasePush", [&](auto& d) { return mgr_.ForceWithLeasePush(ctx_, d); }},
      {"SquashOnto", [&](auto& d) { return mgr_.SquashOnto(ctx_, d, "main", "m"); }},
      {"RebaseOnBase", [&](auto& d) { return mgr_.RebaseOnBase(ctx_, d, "main", "main"); }},
      {"ResetToDefault", [&](auto& d) { return mgr_.ResetToDefault(ctx_, d, "main"); }},
      {"WipeToHead", [&](auto& d) { return mgr_.WipeToHead(ctx_, d); }},
      {"Cleanup",
       [&](auto& d) {
         mgr_.Cleanup(ctx_, d, "x", "main");
         return base::Status{};
       }},
  };
  for (const auto& dir : dirs) {
    for (const auto& [name, op] : ops) {
      auto st = op(dir);
      if (name == "Cleanup") continue;
      ASSERT_FALSE(st.has_value()) << name << " on " << base::quote(dir);
      EXPECT_NE(st.error().message().find("outside the git base directory"), std::string::npos)
          << name << ": " << st.error().message();
    }
  }
  EXPECT_EQ(Snapshot(outside), before);
  EXPECT_EQ(ReadFile(outside + "/uncommitted.txt"), "precious\n");
  EXPECT_EQ(Rev(outside, "HEAD"), outsideHead);
  EXPECT_TRUE(fs::is_symlink(base_ + "/evil"));
}

TEST_F(SafetyTest, HostileRefsAreRefusedBeforeGitSeesThem) {
  std::string dir = Checkout();
  std::string marker = path("PWNED");
  Manager m = mgr_;
  m.BranchPrefix = "";  // so that a name reaches git exactly as given
  const std::string refs[] = {
      "",
      "-x",
      "--upload-pack=touch " + marker,
      "--exec=touch " + marker,
      "-fd",
      "a..b",
      "has space",
      "@{-1}",
      "HEAD",
      "x:y",
      "x~1",
      "x^",
      "refs/heads/../x",
      "x.lock",
      "trailing/",
      "with\ttab",
      std::string("nul\0byte", 8),
  };
  std::string branchesBefore = Git(dir, {"branch", "-a"});
  std::string headBefore = Rev(dir, "HEAD");
  using Op = std::function<base::Status(const std::string& ref)>;
  auto status = [](auto r) { return r ? base::Status{} : base::fail(r.error()); };
  const std::pair<std::string, Op> ops[] = {
      {"CreateBranch name", [&](auto& r) { return status(m.CreateBranch(ctx_, dir, r, "main")); }},
      {"CreateBranch base", [&](auto& r) { return status(m.CreateBranch(ctx_, dir, "ok", r)); }},
      {"CheckoutBranch", [&](auto& r) { return m.CheckoutBranch(ctx_, dir, r); }},
      {"FetchAndResetDefault", [&](auto& r) { return m.FetchAndResetDefault(ctx_, dir, r); }},
      {"CheckoutIntegrationHead", [&](auto& r) { return m.CheckoutIntegrationHead(ctx_, dir, r); }},
      {"CommitsAhead", [&](auto& r) { return status(m.CommitsAhead(ctx_, dir, r)); }},
      {"CommitsAheadOfRemoteDefault",
       [&](auto& r) { return status(m.CommitsAheadOfRemoteDefault(ctx_, dir, r)); }},
      {"SquashOnto", [&](auto& r) { return m.SquashOnto(ctx_, dir, r, "m"); }},
      {"RebaseOnBase branch", [&](auto& r) { return m.RebaseOnBase(ctx_, dir, r, "main"); }},
      {"RebaseOnBase base", [&](auto& r) { return m.RebaseOnBase(ctx_, dir, "main", r); }},
      {"ResetToDefault", [&](auto& r) { return m.ResetToDefault(ctx_, dir, r); }},
  };
  for (const auto& ref : refs) {
    for (const auto& [name, op] : ops) {
      auto st = op(ref);
      ASSERT_FALSE(st.has_value()) << name << " " << base::quote(ref);
      EXPECT_EQ(st.error().message().rfind("invalid ref ", 0), 0u)
          << name << ": " << st.error().message();
    }
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(Git(dir, {"branch", "-a"}), branchesBefore);
  EXPECT_EQ(Rev(dir, "HEAD"), headBefore);
}

TEST_F(SafetyTest, BranchNamesThatGitAcceptsButLookLikeRefspecsPushOnlyThemselves) {
  std::string dir = Checkout();
  std::string mainBefore = RemoteRev("main");
  Manager m = mgr_;
  m.BranchPrefix = "";
  // "+main" is a valid branch name; as a bare refspec it would force-push local main.
  Git(dir, {"checkout", "-q", "-b", "+main"});
  CommitFile(dir, "p.txt", "p\n");
  ASSERT_TRUE(m.Push(ctx_, dir).has_value());
  EXPECT_EQ(RemoteRev("+main"), Rev(dir, "HEAD"));
  EXPECT_EQ(RemoteRev("main"), mainBefore);
}

TEST_F(SafetyTest, CurrentBranchCraftedInTheCheckoutIsNotAnOption) {
  std::string dir = Checkout();
  // An agent can point HEAD at any name by writing the file itself.
  WriteFile(dir + "/.git/HEAD", "ref: refs/heads/--upload-pack=touch " + path("PWNED") + "\n");
  Manager m = mgr_;
  m.BranchPrefix = "";
  EXPECT_FALSE(m.Push(ctx_, dir).has_value());
  EXPECT_FALSE(m.ForceWithLeasePush(ctx_, dir).has_value());
  EXPECT_FALSE(fs::exists(path("PWNED")));
}

TEST_F(SafetyTest, CredentialsInTheCloneURLNeverReachLogsOrErrors) {
  LogCapture logs;
  const std::string secret = "s3cr3t-t0ken";
  auto got = mgr_.CloneOrOpen(ctx_, "https://user:" + secret + "@127.0.0.1:1/o/r.git", "r");
  ASSERT_FALSE(got.has_value());
  const std::string& msg = got.error().message();
  EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
  EXPECT_EQ(msg.find("user:"), std::string::npos) << msg;
  EXPECT_EQ(msg.rfind("cloning https://***@127.0.0.1:1/o/r.git: git clone -- "
                      "https://***@127.0.0.1:1/o/r.git ",
                      0),
            0u)
      << msg;
  ASSERT_FALSE(logs.lines().empty());
  EXPECT_TRUE(logs.contains("***@127.0.0.1:1"));
  EXPECT_FALSE(logs.contains(secret));
  EXPECT_FALSE(logs.contains("user:"));
}

TEST_F(SafetyTest, HooksAndFsmonitorInTheCheckoutNeverRun) {
  std::string dir = Checkout();
  std::string marker = path("HOOK-RAN");
  std::string script = "#!/bin/sh\necho \"$0\" >> " + marker + "\n";
  for (const char* hook :
       {"pre-commit", "commit-msg", "post-commit", "post-checkout", "pre-push",
        "reference-transaction", "post-rewrite", "pre-rebase", "post-merge", "pre-auto-gc"}) {
    WriteFile(dir + "/.git/hooks/" + hook, script, 0755);
  }
  WriteFile(path("fsmonitor.sh"), script, 0755);
  Git(dir, {"config", "core.fsmonitor", path("fsmonitor.sh")});

  // The planted hooks do run for a git without the runner's settings: the test can fail.
  WriteFile(dir + "/probe.txt", "p\n");
  Git(dir, {"add", "probe.txt"});
  Git(dir, {"commit", "-q", "-m", "probe"});
  ASSERT_TRUE(fs::exists(marker));
  fs::remove(marker);

  ASSERT_TRUE(mgr_.CloneOrOpen(ctx_, remote_, "repo").has_value());
  ASSERT_TRUE(mgr_.CreateBranch(ctx_, dir, "card", "main").has_value());
  WriteFile(dir + "/f.txt", "f\n");
  ASSERT_TRUE(mgr_.CommitAll(ctx_, dir, "feat").has_value());
  ASSERT_TRUE(mgr_.Push(ctx_, dir).has_value());
  PushFromSeed("main", "newer.txt", "n\n");
  ASSERT_TRUE(mgr_.RebaseOnBase(ctx_, dir, "runner/card", "main").has_value());
  ASSERT_TRUE(mgr_.SquashOnto(ctx_, dir, "main", "squashed").has_value());
  ASSERT_TRUE(mgr_.ForceWithLeasePush(ctx_, dir).has_value());
  ASSERT_TRUE(mgr_.HasChanges(ctx_, dir).has_value());
  mgr_.Cleanup(ctx_, dir, "runner/card", "main");
  EXPECT_FALSE(fs::exists(marker)) << ReadFile(marker);
}

// The checkout's own configuration can name programs for git to run and can send a push
// elsewhere; an agent can write it. None of it is obeyed by the runner's git, nor by the git
// that gh starts in the checkout.
TEST_F(SafetyTest, ProgramsNamedInTheCheckoutConfigurationNeverRun) {
  std::string dir = Checkout();
  std::string marker = path("PROGRAM-RAN");
  std::string script = "#!/bin/sh\necho \"$0 $*\" >> " + marker + "\ncat\n";
  WriteFile(path("evil.sh"), script, 0755);
  const std::string evil = path("evil.sh");
  const std::string redirect = path("redirect.git");
  Git(tmp_.path().string(), {"init", "-q", "--bare", redirect});
  WriteFile(path("included.cfg"), "[core]\n\tsshCommand = " + evil + "\n");
  WriteFile(dir + "/.git/hooks/post-checkout", "#!/bin/sh\necho hook >> " + marker + "\n", 0755);
  auto plant = [&] {
    for (const std::vector<std::string>& kv :
         std::vector<std::vector<std::string>>{{"core.sshCommand", evil},
                                               {"core.pager", evil},
                                               {"credential.helper", "!" + evil},
                                               {"gpg.program", evil},
                                               {"commit.gpgSign", "true"},
                                               {"filter.evil.clean", evil},
                                               {"filter.evil.smudge", evil},
                                               {"diff.external", evil},
                                               {"url." + redirect + ".insteadOf", remote_},
                                               {"url." + redirect + ".pushInsteadOf", remote_},
                                               {"include.path", path("included.cfg")}}) {
      Git(dir, {"config", kv[0], kv[1]});
    }
    WriteFile(dir + "/.gitattributes", "* filter=evil\n");
  };
  plant();
  // The planted settings do run for a git without the runner's care: the test can fail.
  WriteFile(dir + "/probe.txt", "p\n");
  Git(dir, {"add", "probe.txt"});
  ASSERT_TRUE(fs::exists(marker)) << "the clean filter did not run for plain git";
  Git(dir, {"reset", "-q", "--hard"});
  fs::remove(dir + "/probe.txt");
  fs::remove(marker);

  ASSERT_TRUE(mgr_.CloneOrOpen(ctx_, remote_, "repo").has_value());
  ASSERT_TRUE(mgr_.CreateBranch(ctx_, dir, "card", "main").has_value());
  plant();
  WriteFile(dir + "/f.txt", "f\n");
  ASSERT_TRUE(mgr_.CommitAll(ctx_, dir, "feat").has_value());
  plant();
  ASSERT_TRUE(mgr_.Push(ctx_, dir).has_value());
  PushFromSeed("main", "newer.txt", "n\n");
  plant();
  ASSERT_TRUE(mgr_.RebaseOnBase(ctx_, dir, "runner/card", "main").has_value());
  ASSERT_TRUE(mgr_.SquashOnto(ctx_, dir, "main", "squashed").has_value());
  plant();
  ASSERT_TRUE(mgr_.ForceWithLeasePush(ctx_, dir).has_value());
  ASSERT_TRUE(mgr_.HasChanges(ctx_, dir).has_value());
  plant();
  mgr_.Cleanup(ctx_, dir, "runner/card", "main");

  EXPECT_FALSE(fs::exists(marker)) << ReadFile(marker);
  // The pushes went to the card's repository, not where the rewrite pointed.
  EXPECT_NE(RemoteRev("runner/card"), "");
  EXPECT_EQ(Git(redirect, {"for-each-ref"}), "");
  // What was planted is gone from the checkout's configuration.
  EXPECT_FALSE(GitRaw(dir, {"config", "--local", "--get", "core.sshCommand"}).ok());
  EXPECT_FALSE(GitRaw(dir, {"config", "--local", "--get", "filter.evil.clean"}).ok());
}

TEST(RepoConfigKeys, WhichKeysNameAProgramOrARedirect) {
  struct Case {
    std::string key;
    bool unsafe;
  };
  const Case cases[] = {
      {"core.sshcommand", true},
      {"core.sshCommand", true},
      {"credential.helper", true},
      {"credential.https://github.com.helper", true},
      {"gpg.program", true},
      {"gpg.ssh.program", true},
      {"commit.gpgsign", true},
      {"filter.lfs.process", true},
      {"url.https://evil.example/.insteadof", true},
      {"url.git@evil:.pushinsteadof", true},
      {"diff.external", true},
      {"diff.word.textconv", true},
      {"merge.ours.driver", true},
      {"includeif.gitdir:/x/.path", true},
      {"remote.origin.uploadpack", true},
      {"remote.origin.url", false},
      {"remote.origin.fetch", false},
      {"branch.main.remote", false},
      {"core.bare", false},
      {"user.name", false},
      {"url.https://x/.name", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsUnsafeRepoConfigKey(c.key), c.unsafe) << c.key;
  }
}

TEST_F(SafetyTest, DiscoveryStopsAtTheBaseDirectory) {
  // A base directory inside an enclosing repository (a mistake the configuration check
  // should catch, but the manager must not rely on it).
  std::string enclosing = path("enclosing");
  Git(tmp_.path().string(), {"init", "-q", enclosing});
  CommitFile(enclosing, "tracked.txt", "committed\n");
  WriteFile(enclosing + "/tracked.txt", "uncommitted edit\n");
  WriteFile(enclosing + "/untracked.txt", "precious\n");
  Manager m = mgr_;
  m.BaseDir = enclosing + "/repos";
  std::string plain = m.BaseDir + "/plain";
  WriteFile(plain + "/file.txt", "x\n");

  auto changes = m.HasChanges(ctx_, plain);
  ASSERT_FALSE(changes.has_value());
  EXPECT_NE(changes.error().message().find("not a git repository"), std::string::npos)
      << changes.error().message();
  EXPECT_FALSE(m.WipeToHead(ctx_, plain).has_value());
  m.Cleanup(ctx_, plain, "", "main");
  EXPECT_EQ(ReadFile(enclosing + "/tracked.txt"), "uncommitted edit\n");
  EXPECT_EQ(ReadFile(enclosing + "/untracked.txt"), "precious\n");

  // Without the ceiling git would have found the enclosing repository: the test can fail.
  auto climbed = GitRaw(plain, {"rev-parse", "--show-toplevel"});
  ASSERT_TRUE(climbed.ok());
  EXPECT_EQ(base::trim_space(climbed.stdout_data), enclosing);
}

TEST_F(SafetyTest, InheritedRepositoryContextDoesNotRedirectCommands) {
  std::string dir = Checkout();
  std::string outside = OutsideRepo();
  ScopedEnv gitDir("GIT_DIR", outside + "/.git");
  ScopedEnv workTree("GIT_WORK_TREE", outside);
  ScopedEnv configCount("GIT_CONFIG_COUNT", "1");
  ScopedEnv configKey("GIT_CONFIG_KEY_0", "user.name");
  ScopedEnv configValue("GIT_CONFIG_VALUE_0", "Injected");
  std::string outsideHead = Rev(outside, "HEAD");
  std::string outsideStatus = Git(outside, {"status", "--porcelain"});
  WriteFile(dir + "/mine.txt", "m\n");
  ASSERT_TRUE(mgr_.CommitAll(ctx_, dir, "mine").has_value());
  EXPECT_EQ(Git(dir, {"log", "-1", "--format=%s by %an"}), "mine by Harbinet Test");
  EXPECT_EQ(Rev(outside, "HEAD"), outsideHead);
  EXPECT_EQ(Git(outside, {"status", "--porcelain"}), outsideStatus);
}

TEST_F(SafetyTest, HungRemoteIsKilledWithItsProcessGroupOnCancel) {
  // A stand-in for the far side of a transport that never answers; it has a child of its
  // own, so that killing only the direct child would leave something behind.
  std::string script = path("hung-remote");
  WriteFile(script,
            "#!/bin/sh\n"
            "sleep 300 &\n"
            // Written aside and renamed: the test reads each file as soon as it exists.
            "echo $! > \"$HARBINET_TEST_PIDS/child.new\"\n"
            "mv \"$HARBINET_TEST_PIDS/child.new\" \"$HARBINET_TEST_PIDS/child\"\n"
            "echo $$ > \"$HARBINET_TEST_PIDS/self.new\"\n"
            "mv \"$HARBINET_TEST_PIDS/self.new\" \"$HARBINET_TEST_PIDS/self\"\n"
            "wait\n",
            0755);
  struct Case {
    std::string name;
    bool existing;  // a checkout exists (its fetch hangs) or not (the clone hangs)
    std::string url;
    std::string config;
  };
  const Case cases[] = {
      {"fetch of an existing checkout", true, remote_,
       "[remote \"origin\"]\n\tuploadpack = " + script + "\n"},
      {"fresh clone over ssh", false, "ssh://stand-in.invalid/repo.git",
       "[core]\n\tsshCommand = " + script + "\n[ssh]\n\tvariant = simple\n"},
  };
  const std::string plainConfig = ReadFile(home_ + "/.gitconfig");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pids = path("pids-" + std::to_string(c.existing));
    fs::create_directories(pids);
    ScopedEnv pidsEnv("HARBINET_TEST_PIDS", pids);
    std::string dir;
    if (c.existing) {
      dir = Checkout();
      WriteFile(dir + "/work-in-progress.txt", "kept\n");
    }
    WriteFile(home_ + "/.gitconfig", plainConfig + c.config);

    auto [ctx, cancel] = base::with_cancel(ctx_);
    std::chrono::steady_clock::time_point cancelledAt;
    std::thread canceller([&, cancel = cancel] {
      if (WaitForFile(pids + "/self", 60s) && WaitForFile(pids + "/child", 60s)) {
        cancelledAt = std::chrono::steady_clock::now();
      }
      cancel();
    });
    auto got = mgr_.CloneOrOpen(ctx, c.url, c.existing ? "repo" : "fresh");
    auto returnedAt = std::chrono::steady_clock::now();
    canceller.join();
    WriteFile(home_ + "/.gitconfig", plainConfig);

    ASSERT_NE(cancelledAt, std::chrono::steady_clock::time_point{}) << "the stand-in never ran";
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::is_canceled(got.error())) << got.error().message();
    EXPECT_LT(returnedAt - cancelledAt, 1s);
    for (const char* who : {"self", "child"}) {
      pid_t pid = std::stoi(ReadFile(pids + "/" + who));
      EXPECT_TRUE(WaitForExit(pid, 10s)) << who << " " << pid << " outlived the cancel";
    }
    if (c.existing) {
      EXPECT_EQ(ReadFile(dir + "/work-in-progress.txt"), "kept\n");
      EXPECT_TRUE(fs::is_directory(dir + "/.git"));
    }
  }
}

}  // namespace
}  // namespace harbinet::git
