/*
 * Checks a sensor that compares the files changed on the current branch with those of the open
 * pull requests and reports each file they share. The branch side comes from a real git repository
 * built for each test, the other side from a scripted forge that also records its calls. An
 * overlap is information and the result still passes, whereas a failing git or forge is an error.
 * Git runs first, so the forge is not asked when the diff fails. The last test reads the parsed
 * settings without running anything.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "harness/registry.h"
#include "harness/sensor_pr_overlap.h"
#include "sensor_fixture.h"

namespace harbinet::harness {
namespace {

using Json = base::json::Value;

// A forge whose open changes are given by the test; it records how it was asked.
class ScriptedForge : public ChangeLister {
 public:
  std::vector<ChangeFiles> changes;
  // When set, it takes precedence over `changes`.
  std::optional<base::Error> failure;

  struct Call {
    std::string repoDir;
    std::string slug;
    bool hadDeadline = false;
  };
  // Mutable because the overridden method is const.
  mutable std::vector<Call> calls;

  base::Result<std::vector<ChangeFiles>> ListOpenChanges(const base::Context& ctx,
                                                         std::string_view repoDir,
                                                         std::string_view slug) const override {
    // Recorded before the failure check, so a call that fails is counted too.
    calls.push_back({std::string(repoDir), std::string(slug), ctx.deadline().has_value()});
    if (failure) return base::fail(*failure);
    return changes;
  }
};

class PROverlapTest : public SensorFixture {
 protected:
  // The branch changes a.go, shared.go, dir/c d.go and café.go. untouched.go was on main before
  // the fork and late.go arrives there afterwards, so neither may count as the branch's work,
  // although a plain comparison of the two tips would list late.go.
  void SetUp() override {
    SensorFixture::SetUp();
    repo_ = path("repo");
    InitRepo(repo_, "shared.go", "package x\n");
    Commit(repo_, {{"untouched.go", "package x\n"}});
    Git(repo_, {"checkout", "-q", "-b", "feature"});
    // One name has a space and one has UTF-8 bytes, which git by default prints quoted and
    // escaped. Such names must still match the forge's plain spelling.
    Commit(repo_, {{"a.go", "a\n"},
                   {"shared.go", "package x // changed\n"},
                   {"dir/c d.go", "c\n"},
                   {"caf\xc3\xa9.go", "e\n"}});
    // Work that reached main after the branch: not the branch's change.
    Git(repo_, {"checkout", "-q", "main"});
    Commit(repo_, {{"late.go", "l\n"}});
    // The sensor compares against HEAD, so the branch has to be checked out again.
    Git(repo_, {"checkout", "-q", "feature"});
  }

  // Builds the sensor by name through the registry, so a rejected config and a failed evaluation
  // both come back as the error.
  base::Result<SensorResult> Run(const Json& config) {
    auto reg = DefaultRegistryWithForge(forge_);
    auto s = reg.Build("pr-overlap", config);
    if (!s) return base::fail(s.error());
    return (*s)->Evaluate(ctx_, {.WorkingDir = repo_});
  }

  std::string repo_;
  std::shared_ptr<ScriptedForge> forge_ = std::make_shared<ScriptedForge>();
};

// PR 7 shares a.go and shared.go, 42 is the ignored one, 9 shares two of its three files and 11
// has none: 2 + 2 = 4. Findings keep the forge's order of PRs, but within PR 7 a.go comes before
// shared.go although the forge lists them the other way round. Quotes in a branch name are
// escaped.
TEST_F(PROverlapTest, ReportsSharedFilesOfEachOpenPR) {
  forge_->changes = {
      {7, "feat/x", {"shared.go", "late.go", "a.go", "untouched.go"}},
      {42, "mine", {"a.go", "shared.go"}},
      {9, "feat/\"q\"", {"caf\xc3\xa9.go", "dir/c d.go", "b.go"}},
      {11, "empty", {}},
  };
  auto res = Run({{"ignore_pr_number", 42}, {"repo_slug", "acme/app"}});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_TRUE(res->Passed);
  EXPECT_EQ(res->Summary, "4 overlapping file(s) across open PRs");
  std::vector<Finding> want = {
      {"info", "a.go", 0, "open PR #7 on branch \"feat/x\" also modifies a.go", "pr-overlap/file"},
      {"info", "shared.go", 0, "open PR #7 on branch \"feat/x\" also modifies shared.go",
       "pr-overlap/file"},
      {"info", "caf\xc3\xa9.go", 0,
       "open PR #9 on branch \"feat/\\\"q\\\"\" also modifies caf\xc3\xa9.go", "pr-overlap/file"},
      {"info", "dir/c d.go", 0, "open PR #9 on branch \"feat/\\\"q\\\"\" also modifies dir/c d.go",
       "pr-overlap/file"},
  };
  EXPECT_EQ(res->Findings, want);

  // One call brings the files of all open PRs.
  ASSERT_EQ(forge_->calls.size(), 1u);
  EXPECT_EQ(forge_->calls[0].repoDir, repo_);
  EXPECT_EQ(forge_->calls[0].slug, "acme/app");
  EXPECT_TRUE(forge_->calls[0].hadDeadline);
}

// In the last case 42.9 is cut to 42 and the PR is ignored; rounded to 43 it would let the overlap
// on a.go through.
TEST_F(PROverlapTest, NoOverlapStillPasses) {
  struct Case {
    std::string name;
    std::vector<ChangeFiles> changes;
    Json config;
  };
  std::vector<Case> cases = {
      {"no open PRs", {}, nullptr},
      {"disjoint files", {{3, "other", {"late.go", "README.md"}}}, nullptr},
      {"only the ignored PR overlaps", {{42, "mine", {"a.go"}}}, {{"ignore_pr_number", 42}}},
      {"fraction cut off", {{42, "mine", {"a.go"}}}, {{"ignore_pr_number", 42.9}}},
  };
  for (const auto& c : cases) {
    forge_->changes = c.changes;
    auto res = Run(c.config);
    ASSERT_TRUE(res) << c.name << ": " << res.error().message();
    EXPECT_TRUE(res->Passed) << c.name;
    EXPECT_TRUE(res->Findings.empty()) << c.name;
    EXPECT_EQ(res->Summary, "no open-PR file overlap detected") << c.name;
  }
}

TEST_F(PROverlapTest, Failures) {
  forge_->failure = base::Error("forge down");
  auto fetch = Run(nullptr);
  ASSERT_FALSE(fetch);
  EXPECT_EQ(fetch.error().message(), "pr-overlap: fetch open PRs: forge down");
  // The prefix is added around the forge's error, which must stay recognisable inside it.
  EXPECT_TRUE(base::is(fetch.error(), *forge_->failure));

  forge_->failure.reset();
  // The first run left a call behind; it has to go before the check that a failed diff asks the
  // forge nothing.
  forge_->calls.clear();
  auto diff = Run({{"default_branch", "nope"}});
  ASSERT_FALSE(diff);
  EXPECT_TRUE(diff.error().message().starts_with("pr-overlap: git diff: fatal: "))
      << diff.error().message();
  EXPECT_TRUE(forge_->calls.empty());

  // A branch that looks like an option is a revision: nothing is written.
  std::string target = path("written");
  auto inject = Run({{"default_branch", "--output=" + target}});
  ASSERT_FALSE(inject);
  EXPECT_TRUE(inject.error().message().starts_with("pr-overlap: git diff: "));
  // The branch is compared as `<branch>...HEAD`, so git, taking it as an option, could write to
  // the path with that suffix; both spellings are checked.
  EXPECT_FALSE(std::filesystem::exists(target + "...HEAD"));
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(PROverlapTest, DiffThatRunsOutOfTime) {
  // Replaced after SetUp, which needs the real git to build the repository.
  FakeProgram("git", "exec sleep 30\n");
  auto res = Run({{"timeout", "100ms"}});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "pr-overlap: git diff: signal: killed: context deadline exceeded");
}

// Numbers are cut towards zero, -3.7 to -3. Values that do not fit a signed 64-bit integer, such
// as 2^64 - 1, are dropped in favour of the default, as are values of the wrong type. No forge is
// needed, since the settings are read without evaluating.
TEST(PROverlapConfig, Options) {
  struct Case {
    std::string name;
    Json config;
    PROverlapSensor::Settings want;
  };
  using std::chrono::seconds;
  std::vector<Case> cases = {
      {"absent", nullptr, {}},
      {"set",
       {{"repo_slug", "o/r"},
        {"default_branch", "dev"},
        {"ignore_pr_number", 5},
        {"timeout", "2m"}},
       {"o/r", "dev", 5, seconds(120)}},
      {"negative fraction", {{"ignore_pr_number", -3.7}}, {"", "main", -3, seconds(30)}},
      {"number as text", {{"ignore_pr_number", "5"}}, {}},
      {"beyond 64 bits", {{"ignore_pr_number", 1e300}}, {}},
      {"unsigned beyond 63 bits", {{"ignore_pr_number", 18446744073709551615ull}}, {}},
      {"wrong types", {{"repo_slug", 1}, {"default_branch", false}, {"timeout", nullptr}}, {}},
  };
  for (const auto& c : cases) {
    auto s = NewPROverlapSensor(c.config, nullptr);
    ASSERT_TRUE(s) << c.name << ": " << s.error().message();
    const auto& got = (*s)->settings();
    EXPECT_EQ(got.repoSlug, c.want.repoSlug) << c.name;
    EXPECT_EQ(got.defaultBranch, c.want.defaultBranch) << c.name;
    EXPECT_EQ(got.ignorePRNumber, c.want.ignorePRNumber) << c.name;
    EXPECT_EQ(got.timeout, c.want.timeout) << c.name;
    EXPECT_EQ((*s)->Kind(), SensorKind::kInferential);
  }
  // A timeout given as text must parse: "5" has no unit and is refused when the sensor is built,
  // whereas null counts as not set.
  auto bad = NewPROverlapSensor({{"timeout", "5"}}, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "pr-overlap: invalid timeout \"5\": time: missing unit in duration \"5\"");
}

}  // namespace
}  // namespace harbinet::harness
