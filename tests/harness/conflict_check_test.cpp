#include <gtest/gtest.h>

#include <filesystem>

#include "base/context.h"
#include "harness/sensor_conflict.h"
#include "sensor_fixture.h"

namespace harbinet::harness {
namespace {

using Json = base::json::Value;

class ConflictCheckTest : public SensorFixture {
 protected:
  // A repository whose main and feature branches both change the files, feature checked out.
  std::string ConflictingRepo() {
    std::string repo = path("repo");
    InitRepo(repo, "c.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n");
    Commit(repo, {{"a b.txt", "x\ny\n"}, {"caf\xc3\xa9.txt", "q\n"}, {"same.txt", "s\n"}});
    Git(repo, {"checkout", "-q", "-b", "feature"});
    Commit(repo, {{"a b.txt", "feature\ny\n"},
                  {"c.txt", "F\n2\n3\n4\n5\n6\n7\n8\nF\n"},
                  {"caf\xc3\xa9.txt", "feature\n"}});
    Git(repo, {"checkout", "-q", "main"});
    Commit(repo, {{"a b.txt", "main\ny\n"},
                  {"c.txt", "M\n2\n3\n4\n5\n6\n7\n8\nM\n"},
                  {"caf\xc3\xa9.txt", "main\n"},
                  {"other.txt", "only on main\n"}});
    Git(repo, {"checkout", "-q", "feature"});
    return repo;
  }

  base::Result<SensorResult> Run(const Json& config, const std::string& dir) {
    auto s = NewConflictCheckSensor(config);
    if (!s) return base::fail(s.error());
    return (*s)->Evaluate(ctx_, {.WorkingDir = dir});
  }
};

TEST_F(ConflictCheckTest, CleanMergePasses) {
  std::string repo = path("repo");
  InitRepo(repo);
  Git(repo, {"checkout", "-q", "-b", "feature"});
  Commit(repo, {{"new.txt", "n\n"}});
  Git(repo, {"checkout", "-q", "main"});
  Commit(repo, {{"README.md", "changed on main\n"}});
  Git(repo, {"checkout", "-q", "feature"});

  auto res = Run(nullptr, repo);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_TRUE(res->Passed);
  EXPECT_EQ(res->Summary, "no merge conflicts against main");
  EXPECT_TRUE(res->Findings.empty());
  EXPECT_EQ(res->Score, 0);
  EXPECT_GE(res->DurationMS, 0);
}

TEST_F(ConflictCheckTest, OneFindingPerConflictedFileWithItsRegions) {
  std::string repo = ConflictingRepo();
  auto res = Run(nullptr, repo);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_FALSE(res->Passed);
  EXPECT_EQ(res->Summary, "3 file(s) conflict with main");
  // Each conflicted file is listed by git once per stage; it is reported once, in byte
  // order, with a blank and a non-ASCII name read back whole.
  std::vector<Finding> want = {
      {"error", "a b.txt", 0, "merge conflict against main (1 region(s))", "conflict-check/merge"},
      {"error", "c.txt", 0, "merge conflict against main (2 region(s))", "conflict-check/merge"},
      {"error", "caf\xc3\xa9.txt", 0, "merge conflict against main (1 region(s))",
       "conflict-check/merge"},
  };
  EXPECT_EQ(res->Findings, want);
  // merge-tree works in memory: the checkout is untouched.
  EXPECT_EQ(Git(repo, {"status", "--porcelain"}), "");
}

TEST_F(ConflictCheckTest, NamedDefaultBranch) {
  std::string repo = ConflictingRepo();
  Git(repo, {"branch", "-q", "develop", "main"});
  auto res = Run({{"default_branch", "develop"}}, repo);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->Summary, "3 file(s) conflict with develop");
  EXPECT_EQ(res->Findings.at(0).Message, "merge conflict against develop (1 region(s))");

  // Against its own history the branch merges cleanly.
  auto self = Run({{"default_branch", "feature"}}, repo);
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_TRUE(self->Passed);
  EXPECT_EQ(self->Summary, "no merge conflicts against feature");
}

TEST_F(ConflictCheckTest, BranchThatLooksLikeAnOptionIsARevision) {
  std::string repo = path("repo");
  InitRepo(repo);
  std::string target = path("written");
  auto res = Run({{"default_branch", "--output=" + target}}, repo);
  ASSERT_FALSE(res);
  // git says "not something we can merge" and exits 1 without a tree.
  EXPECT_EQ(res.error().message(), "conflict-check: empty merge-tree output on exit 1");
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(ConflictCheckTest, GitRefusals) {
  std::string repo = path("repo");
  InitRepo(repo);
  std::filesystem::create_directories(repo + "/sub");
  std::filesystem::create_directories(path("plain"));
  struct Case {
    std::string name;
    Json config;
    std::string dir;
    std::string wantPrefix;
  };
  std::vector<Case> cases = {
      {"missing default branch",
       {{"default_branch", "nope"}},
       repo,
       "conflict-check: empty merge-tree output on exit 1"},
      {"not a repository", nullptr, path("plain"),
       "conflict-check: git merge-tree failed: fatal: not a git repository"},
      // The checkout's parent is the ceiling: a directory inside a repository is not
      // taken for that repository.
      {"below a repository", nullptr, repo + "/sub",
       "conflict-check: git merge-tree failed: fatal: not a git repository"},
  };
  for (const auto& c : cases) {
    auto res = Run(c.config, c.dir);
    ASSERT_FALSE(res) << c.name;
    EXPECT_TRUE(res.error().message().starts_with(c.wantPrefix))
        << c.name << ": " << res.error().message();
  }
}

TEST_F(ConflictCheckTest, UnusualGitEndings) {
  struct Case {
    std::string name;
    std::string script;
    std::string timeout;
    std::string want;
  };
  std::vector<Case> cases = {
      {"status 2, silent", "exit 2\n", "30s", "conflict-check: git merge-tree failed: exit code 2"},
      {"status 2 with a message", "echo '  bad things  ' >&2\nexit 2\n", "30s",
       "conflict-check: git merge-tree failed: bad things"},
      {"conflicts without output", "exit 1\n", "30s",
       "conflict-check: empty merge-tree output on exit 1"},
      {"conflicts with an empty first line", "printf '\\n100644 abc 1\\tx\\n'\nexit 1\n", "30s",
       "conflict-check: empty merge-tree output on exit 1"},
      {"killed by a signal", "echo dying >&2\nkill -TERM $$\n", "30s",
       "conflict-check: signal: terminated: dying"},
      {"out of time", "exec sleep 30\n", "150ms", "conflict-check: timeout after 150ms"},
      {"no time at all", "exec sleep 30\n", "0s", "conflict-check: timeout after 0s"},
  };
  std::string repo = path("repo");
  std::filesystem::create_directories(repo);
  for (const auto& c : cases) {
    FakeProgram("git", c.script);
    auto res = Run({{"timeout", c.timeout}}, repo);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().message(), c.want) << c.name;
    EXPECT_FALSE(base::is_canceled(res.error())) << c.name;
  }
}

TEST_F(ConflictCheckTest, ConflictedFileThatCannotBeShownCountsNoRegions) {
  // merge-tree reports a conflict; show fails.
  FakeProgram("git",
              "for a in \"$@\"; do case $a in show) exit 128;; esac; done\n"
              "printf 'deadbeef\\n100644 abc 1\\tf.txt\\n100644 abd 2\\tf.txt\\n\\nCONFLICT\\n'\n"
              "exit 1\n");
  auto res = Run(nullptr, path("."));
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->Findings.size(), 1u);
  EXPECT_EQ(res->Findings[0].File, "f.txt");
  EXPECT_EQ(res->Findings[0].Message, "merge conflict against main (0 region(s))");
}

TEST_F(ConflictCheckTest, GitMissingFromPath) {
  harbinet::testing::ScopedEnv noPath("PATH", path("empty-bin"));
  auto res = Run(nullptr, path("."));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "conflict-check: exec: \"git\": executable file not found in $PATH: ");
}

TEST_F(ConflictCheckTest, CallerCancellationIsNoTimeout) {
  FakeProgram("git", "exec sleep 30\n");
  auto [ctx, cancel] = base::with_timeout(ctx_, std::chrono::milliseconds(100));
  auto s = NewConflictCheckSensor(nullptr);
  ASSERT_TRUE(s);
  auto res = (*s)->Evaluate(ctx, {.WorkingDir = path(".")});
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::is_canceled(res.error())) << res.error().message();
  EXPECT_TRUE(res.error().message().starts_with("conflict-check: signal: killed"))
      << res.error().message();
}

TEST(ConflictCheckConfig, Options) {
  struct Case {
    std::string name;
    Json config;
    std::string branch;
    base::Duration timeout;
  };
  using std::chrono::seconds;
  std::vector<Case> cases = {
      {"absent", nullptr, "main", seconds(30)},
      {"empty object", Json::object(), "main", seconds(30)},
      {"set", {{"default_branch", "trunk"}, {"timeout", "1m30s"}}, "trunk", seconds(90)},
      {"empty texts", {{"default_branch", ""}, {"timeout", ""}}, "main", seconds(30)},
      {"wrong types", {{"default_branch", 7}, {"timeout", 45}}, "main", seconds(30)},
  };
  for (const auto& c : cases) {
    auto s = NewConflictCheckSensor(c.config);
    ASSERT_TRUE(s) << c.name << ": " << s.error().message();
    EXPECT_EQ((*s)->DefaultBranch(), c.branch) << c.name;
    EXPECT_EQ((*s)->Timeout(), c.timeout) << c.name;
    EXPECT_EQ((*s)->Name(), "conflict-check");
    EXPECT_EQ((*s)->Kind(), SensorKind::kComputational);
  }

  auto bad = NewConflictCheckSensor({{"timeout", "soon"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "conflict-check: invalid timeout \"soon\": time: invalid duration \"soon\"");
}

TEST(ConflictedPaths, Table) {
  struct Case {
    std::string name;
    std::string lines;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"three stages of one path",
       "100644 aaa 1\tx.txt\n100644 bbb 2\tx.txt\n100644 ccc 3\tx.txt\n",
       {"x.txt"}},
      {"sorted in byte order",
       "100644 a 1\tb\n100755 a 2\tB\n100644 a 1\ta/z\n",
       {"B", "a/z", "b"}},
      {"blanks inside and around", "100644 a 1\tmy  file .txt\n", {"my  file .txt"}},
      {"quoted by git",
       "100644 a 1\t\"caf\\303\\251 \\\"x\\\"\\t.txt\"\n",
       {"caf\xc3\xa9 \"x\"\t.txt"}},
      {"quotes that are not git's are stripped", "100644 a 1\t\"odd\\q\"\n", {"odd\\q"}},
      {"fields without a tab",
       "100644 abc 1 dir/a b.txt\n100644 abc 2  \"q.txt\"\n",
       {"dir/a b.txt", "q.txt"}},
      {"informational messages",
       "\nAuto-merging x.txt\nCONFLICT (content): Merge conflict in x\n",
       {}},
      {"not a file mode",
       "10064 a 1\tfive\n1006448 a 1\tseven\n100648 a 1\teight\nabcdef a 1\tletters\n"
       "100644 a\ttwo-fields\n",
       {}},
      {"mode with too few fields", "100644 a 1\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseConflictedPaths(c.lines), c.want) << c.name;
  }
}

}  // namespace
}  // namespace harbinet::harness
