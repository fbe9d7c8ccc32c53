// The GitHub driver over the git manager's gh operations, against the scripted gh and a
// real bare repository.
#include <gtest/gtest.h>

#include "forge/github.h"
#include "forge/merge_errors.h"
#include "forge_fixture.h"

namespace harbinet::forge {
namespace {

using nlohmann::json;
using Args = std::vector<std::string>;

// The origin of the checkout. Commits never go there: the tests push to remote_, the local bare
// repository, while the driver takes owner and repository from this URL.
constexpr const char* kRemoteURL = "https://github.com/acme/widgets.git";
// The URL of the first pull request opened in a test. Tests that drop the result of OpenPR and use
// this constant rely on having opened no other one before.
constexpr const char* kPR1 = "https://github.com/acme/widgets/pull/1";

// Puts a github::Driver on top of mgr_, with gh_ standing in for the gh program. Each test acts
// through driver_, then compares the recorded calls of gh_ with the exact arguments expected, and
// the state of gh_ or the bare repository with the effect expected.
class GitHubDriverTest : public ForgeFixture {
 public:
  // The base SetUp comes first because the lines after it use what the base provides, such as
  // remote_ and mgr_. A test that needs other answers from gh edits scenario_ and calls
  // setScenario again.
  void SetUp() override {
    ForgeFixture::SetUp();
    gh_.emplace(path("gh"));
    MakeCheckout(kRemoteURL);
    scenario_ = {{"repo", "acme/widgets"}, {"remote", remote_}};
    gh_->setScenario(scenario_);
    driver_ = std::make_shared<github::Driver>(std::make_shared<github::ManagerAdapter>(mgr_));
  }

  // Pushes `branch` with one file and opens its pull request into main.
  std::string OpenPR(const std::string& branch, const std::string& file = "feature.txt") {
    // The push comes first because a pull request needs its head branch on the remote. A failure
    // to open is only recorded, since a function that returns a value cannot use ASSERT; the
    // caller then gets an empty URL.
    PushBranch(branch, file, "work on " + branch + "\n");
    auto url = driver_->OpenChange(ctx_, checkout_,
                                   {.Title = "Work " + branch, .Body = "", .TargetBranch = "main"});
    EXPECT_TRUE(url.has_value()) << url.error().message();
    return url.value_or("");
  }

  // Optional because it can only be built in SetUp, once the temporary path is known.
  std::optional<FakeGh> gh_;
  // The test's own copy of the script for gh. An edit here takes effect only when it is handed to
  // setScenario.
  json scenario_;
  std::shared_ptr<github::Driver> driver_;
};

// The title starts with a dash and contains --draft, so it must arrive as the single argument
// after --title. SourceBranch has no counterpart in the arguments: the head is the branch the
// checkout is on, runner/search, as the state below confirms.
TEST_F(GitHubDriverTest, OpenChangeRunsGhCreateWithTheBodyOnStandardInputAndTheRoleToken) {
  PushBranch("runner/search", "search.txt", "search\n");
  auto url = driver_->OpenChange(ctx_, checkout_,
                                 {.Title = "-Add search --draft",
                                  .Body = "Implements card 42\n\nsummary",
                                  .SourceBranch = "ignored",
                                  .TargetBranch = "main"});
  ASSERT_TRUE(url.has_value()) << url.error().message();
  EXPECT_EQ(*url, kPR1);

  auto calls = gh_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (Args{"pr", "create", "--title", "-Add search --draft", "--body-file",
                                 "-", "--fill=false", "--base", "main"}));
  EXPECT_EQ(calls[0].stdinText, "Implements card 42\n\nsummary");
  EXPECT_EQ(calls[0].dir, checkout_);
  // The token is recorded apart from the arguments, and the exact comparison of args above rules
  // out that it was passed on the command line.
  EXPECT_TRUE(calls[0].tokenSet);
  EXPECT_EQ(calls[0].token, "ghp_role");

  json pr = gh_->state()["pull_requests"][0];
  EXPECT_EQ(pr["head"], "runner/search");
  EXPECT_EQ(pr["base"], "main");
  EXPECT_EQ(pr["title"], "-Add search --draft");
}

// With no target the --base option is left out altogether. The body option stays even though the
// body is empty, unlike in an approving review, which drops it.
TEST_F(GitHubDriverTest, OpenChangeWithoutTargetLeavesTheBaseToGh) {
  PushBranch("runner/x", "x.txt", "x\n");
  auto url = driver_->OpenChange(ctx_, checkout_, {.Title = "X"});
  ASSERT_TRUE(url.has_value()) << url.error().message();
  EXPECT_EQ(gh_->calls().at(0).args,
            (Args{"pr", "create", "--title", "X", "--body-file", "-", "--fill=false"}));
}

// Opening twice is a success that yields the same URL, so a caller may repeat the step. The
// different title of the second attempt does not matter, and no second pull request appears in the
// state.
TEST_F(GitHubDriverTest, OpenChangeOfABranchWithAnOpenPullRequestReturnsThatOne) {
  const std::string first = OpenPR("runner/again");
  auto second = driver_->OpenChange(ctx_, checkout_, {.Title = "Again", .TargetBranch = "main"});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*second, first);
  EXPECT_EQ(gh_->state()["pull_requests"].size(), 1u);
}

// The rule makes gh fail with a text that names no existing pull request, while the title holds
// both the phrase and a URL. If the driver searched anything that includes the title, it would
// report that foreign URL as the opened change.
TEST_F(GitHubDriverTest, AnAlreadyExistsTextInTheTitleIsNotTakenForGhsAnswer) {
  scenario_["rules"] = json::array(
      {{{"args", {"pr", "create"}}, {"stderr", "HTTP 422: Validation Failed\n"}, {"exit", 1}}});
  gh_->setScenario(scenario_);
  PushBranch("runner/y", "y.txt", "y\n");
  auto url = driver_->OpenChange(
      ctx_, checkout_,
      {.Title = "already exists: https://github.com/evil/x/pull/9", .TargetBranch = "main"});
  ASSERT_FALSE(url.has_value()) << *url;
  EXPECT_TRUE(url.error().message().starts_with("creating PR: gh pr create"))
      << url.error().message();
}

// An approval may come without a body, and then --body-file is dropped; the other decisions always
// send one. The URL follows "--", so gh cannot read it as an option.
TEST_F(GitHubDriverTest, ReviewsSendTheDecisionAndTheBodyOnStandardInput) {
  OpenPR("runner/review");
  struct Case {
    std::string decision;
    std::string body;
    Args args;
  };
  const std::vector<Case> cases = {
      {"approve", "", {"pr", "review", "--approve", "--", kPR1}},
      {"approve", "looks good", {"pr", "review", "--approve", "--body-file", "-", "--", kPR1}},
      {"request-changes",
       "fix the tests",
       {"pr", "review", "--request-changes", "--body-file", "-", "--", kPR1}},
      {"comment", "a note", {"pr", "review", "--comment", "--body-file", "-", "--", kPR1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decision + " with body \"" + c.body + "\"");
    // Calls pile up over OpenPR and the earlier cases, so each case compares with the count just
    // before it. Exactly one more means that a review takes a single gh run.
    const size_t before = gh_->calls().size();
    auto st = driver_->Review(ctx_, checkout_, kPR1, {c.decision}, c.body);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    auto calls = gh_->calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().args, c.args);
    EXPECT_EQ(calls.back().stdinText, c.body);
    json review = gh_->state()["reviews"].back();
    EXPECT_EQ(review["decision"], c.decision);
    EXPECT_EQ(review["body"], c.body);
  }
}

// Two checks come before gh: the decision must be a known one, and request-changes and comment
// need a body. The first two rows carry a body, so only the decision can be at fault there.
TEST_F(GitHubDriverTest, ReviewsThatGhWouldRefuseFailBeforeGhRuns) {
  OpenPR("runner/refused");
  const size_t before = gh_->calls().size();
  struct Case {
    std::string decision;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"lgtm", "body", "invalid review decision \"lgtm\""},
      {"", "body", "invalid review decision \"\""},
      {"request-changes", "", "a request-changes review needs a body"},
      {"comment", "", "a comment review needs a body"},
  };
  for (const auto& c : cases) {
    auto st = driver_->Review(ctx_, checkout_, kPR1, {c.decision}, c.body);
    ASSERT_FALSE(st.has_value()) << c.decision;
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
  }
  // Compared once after the loop: a single gh run by any of the cases would raise the count.
  EXPECT_EQ(gh_->calls().size(), before);
}

// An empty comment counts as success and posts nothing, so callers need no check of their own. The
// other body begins with --delete-branch, which would be an option of gh if it were passed as an
// argument instead of on standard input.
TEST_F(GitHubDriverTest, CommentOnSendsTheBodyOnStandardInputAndAnEmptyOneNowhere) {
  OpenPR("runner/comment");
  const size_t before = gh_->calls().size();
  ASSERT_TRUE(driver_->CommentOn(ctx_, checkout_, kPR1, "").has_value());
  EXPECT_EQ(gh_->calls().size(), before);

  auto st = driver_->CommentOn(ctx_, checkout_, kPR1, "--delete-branch\nsecond line");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto last = gh_->calls().back();
  EXPECT_EQ(last.args, (Args{"pr", "comment", "--body-file", "-", "--", kPR1}));
  // Index 0 holds the second comment, which also shows that the empty one left no entry.
  EXPECT_EQ(gh_->state()["comments"][0]["body"], "--delete-branch\nsecond line");
}

// The second member of the wanted status is true only for number 5, which is open with merge state
// CLEAN. BLOCKED makes it false while the change stays open, and merged or closed changes are
// false as well.
TEST_F(GitHubDriverTest, ChangeStatusForReadsStateAndMergeState) {
  scenario_["pull_requests"] =
      json::array({{{"number", 5},
                    {"head", "a"},
                    {"base", "main"},
                    {"state", "OPEN"},
                    {"merge_state", "CLEAN"}},
                   {{"number", 6},
                    {"head", "b"},
                    {"base", "main"},
                    {"state", "OPEN"},
                    {"merge_state", "BLOCKED"}},
                   {{"number", 7}, {"head", "c"}, {"base", "main"}, {"state", "MERGED"}},
                   {{"number", 8}, {"head", "d"}, {"base", "main"}, {"state", "CLOSED"}}});
  gh_->setScenario(scenario_);
  struct Case {
    int number;
    ChangeStatus want;
  };
  const std::vector<Case> cases = {
      {5, {ChangeState::Open, true}},
      {6, {ChangeState::Open, false}},
      {7, {ChangeState::Merged, false}},
      {8, {ChangeState::Closed, false}},
  };
  for (const auto& c : cases) {
    const std::string url = "https://github.com/acme/widgets/pull/" + std::to_string(c.number);
    auto st = driver_->ChangeStatusFor(ctx_, checkout_, url);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(*st, c.want) << c.number;
    EXPECT_EQ(gh_->calls().back().args,
              (Args{"pr", "view", "--json", "state,mergeStateStatus", "--", url}));
  }
}

// Number 1 lists no files in the scenario, so its one.txt comes from the branch that OpenPR
// pushed. Number 2 has an explicitly empty list and must still appear, with no files. Number 3 is
// merged and must be left out although it has a file.
TEST_F(GitHubDriverTest, ListOpenChangesGivesNumbersBranchesAndFiles) {
  OpenPR("runner/one", "one.txt");
  scenario_["pull_requests"] = json::array(
      {{{"number", 1}, {"head", "runner/one"}, {"base", "main"}},
       {{"number", 2}, {"head", "empty"}, {"base", "main"}, {"files", json::array()}},
       {{"number", 3}, {"head", "gone"}, {"base", "main"}, {"state", "MERGED"}, {"files", {"x"}}}});
  // The state of the first call is kept; start again from the scenario.
  std::filesystem::remove(path("gh/state.json"));
  gh_->setScenario(scenario_);

  // With an empty slug no --repo is passed, and gh goes by the checkout it runs in. A given slug
  // is appended as --repo, as the next call shows.
  auto list = driver_->ListOpenChanges(ctx_, checkout_, "");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ(*list, (std::vector<ChangeFiles>{{1, "runner/one", {"one.txt"}}, {2, "empty", {}}}));
  EXPECT_EQ(gh_->calls().back().args, (Args{"pr", "list", "--state", "open", "--json",
                                            "files,headRefName,number", "--limit", "100"}));

  auto bySlug = driver_->ListOpenChanges(ctx_, checkout_, "acme/widgets");
  ASSERT_TRUE(bySlug.has_value()) << bySlug.error().message();
  EXPECT_EQ(bySlug->size(), 2u);
  EXPECT_EQ(gh_->calls().back().args,
            (Args{"pr", "list", "--state", "open", "--json", "files,headRefName,number", "--limit",
                  "100", "--repo", "acme/widgets"}));

  // The scripted gh serves only acme/widgets, so another slug makes it fail. The failure must come
  // back as an error, not as an empty list.
  auto other = driver_->ListOpenChanges(ctx_, checkout_, "acme/other");
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().message().starts_with("gh pr list: gh pr list"))
      << other.error().message();
}

// The lookup asks for open pull requests with this head and lets the jq filter pick the first URL.
TEST_F(GitHubDriverTest, CurrentChangeForBranchAndTargetBranch) {
  const std::string url = OpenPR("runner/current");
  auto current = driver_->CurrentChangeForBranch(ctx_, checkout_, "runner/current");
  ASSERT_TRUE(current.has_value()) << current.error().message();
  EXPECT_EQ(*current, url);
  EXPECT_EQ(gh_->calls().back().args, (Args{"pr", "list", "--head", "runner/current", "--state",
                                            "open", "--json", "url", "--jq", ".[0].url"}));

  // Having no pull request is not an error: the result is a success holding an empty string, so
  // callers must test the string as well.
  auto none = driver_->CurrentChangeForBranch(ctx_, checkout_, "runner/nothing");
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(*none, "");

  auto target = driver_->TargetBranchFor(ctx_, checkout_, url);
  ASSERT_TRUE(target.has_value()) << target.error().message();
  EXPECT_EQ(*target, "main");
  EXPECT_EQ(gh_->calls().back().args,
            (Args{"pr", "view", "--json", "baseRefName", "--jq", ".baseRefName", "--", url}));
}

// What a merge left on main of the bare repository.
struct MergeCase {
  // Used three ways: as the gh flag after "--", as the end of the branch name and as the name of
  // the test instance. Since gtest allows only letters, digits and underscores in instance names,
  // a value with a dash would not do.
  std::string strategy;
  // Tells a merge commit, with 2 parents, from the single-parent tip that squash and rebase leave.
  int parentsOfTip = 0;
  std::string tipSubject;
  // Counts every commit reachable from main, including those a merge commit brings in through its
  // second parent.
  int commitsOnMain = 0;
};

// Adds the MergeCase parameter to the driver fixture, so each strategy starts with its own bare
// repository and scripted gh.
class GitHubMergeTest : public GitHubDriverTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(GitHubMergeTest, MergesInTheBareRepositoryAndDeletesTheHead) {
  const MergeCase& c = GetParam();
  // main holds README and, later, one more commit; the branch holds two commits.
  const std::string branch = "runner/" + c.strategy;
  PushBranch(branch, "feature.txt", "first\n");
  // A second commit on the branch is what sets squash and rebase apart: with one commit both would
  // add exactly one to main. The commit relies on PushBranch having left the checkout on the new
  // branch.
  testing::WriteFile(checkout_ + "/more.txt", "second\n");
  Git(checkout_, {"add", "more.txt"});
  Git(checkout_, {"commit", "-q", "-m", "second commit"});
  Git(checkout_, {"push", "-q", remote_, branch + ":" + branch});
  auto url =
      driver_->OpenChange(ctx_, checkout_, {.Title = "Work " + branch, .TargetBranch = "main"});
  ASSERT_TRUE(url.has_value()) << url.error().message();
  // Moves main after the pull request was opened, so the head no longer contains the tip of main
  // and no strategy can simply fast-forward. The change is in another file, so it cannot conflict.
  PushToMain("later.txt", "later\n");

  auto st = driver_->Merge(ctx_, checkout_, *url, {c.strategy});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(gh_->calls().back().args,
            (Args{"pr", "merge", "--" + c.strategy, "--delete-branch", "--", *url}));
  // RemoteRev gives an empty string for a branch that does not exist.
  EXPECT_EQ(RemoteRev(branch), "") << "head branch not deleted";
  const std::string parents = Git(remote_, {"log", "-1", "--format=%P", "main"});
  // %P prints the parent hashes separated by one space, and each takes 40 characters. One parent
  // gives (40+1)/41 = 1, two give (81+1)/41 = 2, and none gives 1/41 = 0.
  EXPECT_EQ(static_cast<int>(parents.size() + 1) / 41, c.parentsOfTip) << parents;
  EXPECT_EQ(Git(remote_, {"log", "-1", "--format=%s", "main"}), c.tipSubject);
  EXPECT_EQ(Git(remote_, {"rev-list", "--count", "main"}), std::to_string(c.commitsOnMain));
  // Every strategy brings the branch's work and keeps the later commit of main.
  EXPECT_EQ(Git(remote_, {"show", "main:more.txt"}), "second");
  EXPECT_EQ(Git(remote_, {"show", "main:later.txt"}), "later");
  auto status = driver_->ChangeStatusFor(ctx_, checkout_, *url);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->State, ChangeState::Merged);
}

// Before the merge main has 2 commits, README and later.txt, and the branch adds 2. A merge gives
// 2+2+1 = 5, a squash 2+1 = 3 and a rebase 2+2 = 4. The tip's subject differs too: gh's merge
// line, the pull request's title with its number, or the subject of the branch's last commit.
INSTANTIATE_TEST_SUITE_P(Strategies, GitHubMergeTest,
                         ::testing::Values(MergeCase{"merge", 2,
                                                     "Merge pull request #1 from runner/merge", 5},
                                           MergeCase{"squash", 1, "Work runner/squash (#1)", 3},
                                           MergeCase{"rebase", 1, "second commit", 4}),
                         [](const auto& info) { return info.param.strategy; });

TEST_F(GitHubDriverTest, AMergeThatFailsOnceSucceedsTheSecondTime) {
  // The rule matches only pr merge and is used up after one call, so OpenPR below is untouched and
  // the second merge gets the normal behavior of the scripted gh.
  scenario_["rules"] = json::array(
      {{{"args", {"pr", "merge"}},
        {"times", 1},
        {"stderr", "GraphQL: Base branch was modified. Review and try the merge again.\n"},
        {"exit", 1}}});
  gh_->setScenario(scenario_);
  const std::string url = OpenPR("runner/retry");

  auto first = driver_->Merge(ctx_, checkout_, url, {"squash"});
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().message().starts_with("merge PR " + url + ": gh pr merge --squash"))
      << first.error().message();
  // The two classes are told apart here: a base branch that moved calls for a rebase and another
  // try, not for merely waiting.
  EXPECT_TRUE(IsRebaseRetriableMergeError(first.error()));
  EXPECT_FALSE(IsTransientMergeError(first.error()));
  // The head branch must outlive a failed merge, or the second attempt would have nothing to
  // merge.
  EXPECT_NE(RemoteRev("runner/retry"), "");

  auto second = driver_->Merge(ctx_, checkout_, url, {"squash"});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(RemoteRev("runner/retry"), "");
}

// The driver refuses an empty strategy, while MergePR of the manager takes it to mean squash.
// Unknown names such as fast-forward are refused by the manager too, and neither refusal gets as
// far as gh pr merge.
TEST_F(GitHubDriverTest, AnEmptyStrategyIsInvalidForTheDriverAndSquashForTheManager) {
  const std::string url = OpenPR("runner/empty");
  auto driverErr = driver_->Merge(ctx_, checkout_, url, {""});
  ASSERT_FALSE(driverErr.has_value());
  EXPECT_EQ(driverErr.error().message(), "invalid merge strategy \"\"");
  auto bad = mgr_.MergePR(ctx_, checkout_, url, "fast-forward");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "invalid merge strategy \"fast-forward\" (want squash, rebase, or merge)");
  EXPECT_TRUE(gh_->callsStartingWith({"pr", "merge"}).empty());

  auto st = mgr_.MergePR(ctx_, checkout_, url, "");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(gh_->calls().back().args,
            (Args{"pr", "merge", "--squash", "--delete-branch", "--", url}));
}

TEST_F(GitHubDriverTest, PullRequestURLsOfOtherRepositoriesOrShapesNeverReachGh) {
  OpenPR("runner/guarded");
  // Only calls that start with pr are counted, because looking up the repository's current name
  // may add other gh calls.
  const size_t before = gh_->callsStartingWith({"pr"}).size();
  // The rows vary one part at a time: repository, owner, host, scheme, user, query, fragment, path
  // word, extra segment and number, where 0 and -1 are refused. The rest are no URLs at all, among
  // them texts that gh would read as options and the bare number 1, which gh itself would accept.
  const std::vector<std::string> urls = {
      "https://github.com/acme/other/pull/1",
      "https://github.com/evil/widgets/pull/1",
      "https://gitlab.com/acme/widgets/pull/1",
      "http://github.com/acme/widgets/pull/1",
      "https://token@github.com/acme/widgets/pull/1",
      "https://github.com/acme/widgets/pull/1?x=y",
      "https://github.com/acme/widgets/pull/1#frag",
      "https://github.com/acme/widgets/pulls/1",
      "https://github.com/acme/widgets/pull/1/files",
      "https://github.com/acme/widgets/pull/-1",
      "https://github.com/acme/widgets/pull/0",
      "--admin",
      "-R evil/x",
      "1",
      "",
  };
  // Five operations take a pull-request URL, and each of them must refuse every row. Only the
  // message of Merge is compared, to show that it names the URL and the refusal.
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto merge = driver_->Merge(ctx_, checkout_, url, {"squash"});
    auto review = driver_->Review(ctx_, checkout_, url, {"approve"}, "");
    auto comment = driver_->CommentOn(ctx_, checkout_, url, "hi");
    auto status = driver_->ChangeStatusFor(ctx_, checkout_, url);
    auto target = driver_->TargetBranchFor(ctx_, checkout_, url);
    ASSERT_FALSE(merge.has_value());
    EXPECT_TRUE(
        merge.error().message().starts_with("merge PR " + url + ": refusing pull-request URL"))
        << merge.error().message();
    EXPECT_FALSE(review.has_value());
    EXPECT_FALSE(comment.has_value());
    EXPECT_FALSE(status.has_value());
    EXPECT_FALSE(target.has_value());
  }
  // gh may be asked for the checkout's repository's current name, never about these URLs.
  EXPECT_EQ(gh_->callsStartingWith({"pr"}).size(), before);
  // Names differ from the remote's only in case: the same repository on GitHub.
  auto same = driver_->ChangeStatusFor(ctx_, checkout_, "https://GitHub.com/Acme/Widgets/pull/1/");
  EXPECT_TRUE(same.has_value()) << same.error().message();
}

// The URL gh prints for a repository renamed or transferred since the checkout was cloned,
// and a remote that reaches GitHub through its SSH endpoint on port 443, still name the
// checkout's own repository.
TEST_F(GitHubDriverTest, RenamedRepositoriesAndSSHEndpointsAreTheCheckoutsOwn) {
  // Opened once under the old name. The scripted gh keeps its state when a new scenario is set, so
  // number 1 exists for all the cases below.
  const std::string url = OpenPR("runner/renamed");
  struct Case {
    std::string name;
    std::string remote;
    std::string current;  // the repository's name on the forge now
    std::string prURL;
    bool accepted;
  };
  // A URL passes if it names the repository that origin leads to under its current name. In the
  // first row origin says acme/widgets and gh reports acme/gadgets, so the gadgets URL is
  // accepted; in the fourth the name is still acme/widgets, so the same URL is refused. The last
  // row shows that a matching name does not make up for another host.
  const Case cases[] = {
      {"renamed", kRemoteURL, "acme/gadgets", "https://github.com/acme/gadgets/pull/1", true},
      {"transferred", kRemoteURL, "newco/widgets", "https://github.com/newco/widgets/pull/1", true},
      {"SSH endpoint on port 443", "ssh://git@ssh.github.com:443/acme/widgets.git", "acme/widgets",
       kPR1, true},
      {"another repository is still refused", kRemoteURL, "acme/widgets",
       "https://github.com/acme/gadgets/pull/1", false},
      {"another host is still refused", kRemoteURL, "acme/gadgets",
       "https://gitlab.com/acme/gadgets/pull/1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The setting stays in the checkout between cases, so each case sets its own remote, even when
    // it is the usual one.
    Git(checkout_, {"remote", "set-url", "origin", c.remote});
    // Works on a copy, so the name set for one case does not leak into the next.
    json scenario = scenario_;
    scenario["repo"] = c.current;
    // Lets the scripted gh still answer to acme/widgets, the name in origin, after the repository
    // took its current one.
    scenario["former_names"] = {"acme/widgets"};
    gh_->setScenario(scenario);
    auto status = driver_->ChangeStatusFor(ctx_, checkout_, c.prURL);
    EXPECT_EQ(status.has_value(), c.accepted)
        << (status ? std::string("accepted") : status.error().message());
  }
  (void)url;
}

TEST_F(GitHubDriverTest, ACheckoutOutsideTheBaseDirectoryIsRefusedButMayBeListed) {
  OpenPR("runner/outside");
  const std::string outside = path("outside");
  Git(tmp_.path().string(), {"clone", "-q", "--", remote_, outside});
  // Gives the clone the same origin as the regular checkout, so its location is the only reason
  // left to refuse it.
  Git(outside, {"remote", "set-url", "origin", kRemoteURL});
  const size_t before = gh_->calls().size();
  // The four operations that return a plain status run here, while the list is built; the loop
  // only examines their results.
  const std::vector<std::pair<std::string, base::Status>> refused = {
      {"merge", driver_->Merge(ctx_, outside, kPR1, {"squash"})},
      {"review", driver_->Review(ctx_, outside, kPR1, {"approve"}, "")},
      {"comment", driver_->CommentOn(ctx_, outside, kPR1, "hi")},
      {"protection", driver_->EnsureBranchProtection(ctx_, outside, "main")},
  };
  for (const auto& [what, st] : refused) {
    ASSERT_FALSE(st.has_value()) << what;
    EXPECT_NE(st.error().message().find("outside the git base directory"), std::string::npos)
        << st.error().message();
  }
  // These return other types than a plain status and are therefore checked one by one. The count
  // below covers them as well: none of the eight refused calls started gh.
  EXPECT_FALSE(driver_->ChangeStatusFor(ctx_, outside, kPR1).has_value());
  EXPECT_FALSE(driver_->TargetBranchFor(ctx_, outside, kPR1).has_value());
  EXPECT_FALSE(driver_->CurrentChangeForBranch(ctx_, outside, "runner/outside").has_value());
  EXPECT_FALSE(driver_->OpenChange(ctx_, outside, {.Title = "t"}).has_value());
  EXPECT_EQ(gh_->calls().size(), before);

  // Listing is the exception: it works in a checkout outside the base directory and finds the one
  // pull request opened above.
  auto listed = driver_->ListOpenChanges(ctx_, outside, "");
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_EQ(listed->size(), 1u);
}

// Takes two steps: ask whether the branch is protected, and only if it is not, send the protection
// settings on standard input.
TEST_F(GitHubDriverTest, EnsureBranchProtectionProtectsAnUnprotectedBranch) {
  auto st = driver_->EnsureBranchProtection(ctx_, checkout_, "main");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto calls = gh_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (Args{"api", "--method", "GET", "repos/acme/widgets/branches/main",
                                 "--jq", ".protected"}));
  EXPECT_EQ(calls[1].args, (Args{"api", "--method", "PUT",
                                 "repos/acme/widgets/branches/main/protection", "--input", "-"}));
  EXPECT_EQ(calls[1].stdinText, git::kBranchProtectionBody);
  // The comparison above would still hold if the constant itself were altered; the fixed length
  // catches an edit that makes it longer or shorter.
  EXPECT_EQ(calls[1].stdinText.size(), 202u);
  EXPECT_EQ(gh_->state()["protections"]["main"], json::parse(git::kBranchProtectionBody));
}

// Protection that is already there may be stricter than the driver's own settings, so it must not
// be overwritten. No PUT is sent, and the recorded protections stay empty.
TEST_F(GitHubDriverTest, EnsureBranchProtectionLeavesExistingProtectionAlone) {
  scenario_["protected_branches"] = {"main"};
  gh_->setScenario(scenario_);
  auto st = driver_->EnsureBranchProtection(ctx_, checkout_, "main");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(gh_->callsStartingWith({"api", "--method", "PUT"}).empty());
  EXPECT_EQ(gh_->state()["protections"], json::object());
}

// Covers three points of failure in turn: an empty branch name, a branch that gh cannot find, and
// an origin that names no GitHub repository. The check at the end shows that none of them went on
// to the PUT.
TEST_F(GitHubDriverTest, EnsureBranchProtectionFailures) {
  auto empty = driver_->EnsureBranchProtection(ctx_, checkout_, "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "EnsureBranchProtection: branch is required");

  auto missing = driver_->EnsureBranchProtection(ctx_, checkout_, "no-such-branch");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with(
      "checking branch protection on no-such-branch of acme/widgets: gh api"))
      << missing.error().message();

  // A local path is refused as origin, although its last two segments, git/widgets, could pass for
  // an owner and a repository.
  MakeCheckout("/srv/git/widgets.git");
  auto local = driver_->EnsureBranchProtection(ctx_, checkout_, "main");
  ASSERT_FALSE(local.has_value());
  EXPECT_EQ(local.error().message(),
            "resolving origin for branch protection: cannot parse owner/repo from remote URL "
            "\"/srv/git/widgets.git\"");
  EXPECT_TRUE(gh_->callsStartingWith({"api", "--method", "PUT"}).empty());
}

TEST_F(GitHubDriverTest, MergeFailuresAreClassifiedByGhsWordsNotByTheRepositoryName) {
  MakeCheckout("git@github.com:acme/timeout-lib.git");
  scenario_["repo"] = "acme/timeout-lib";
  // Each rule serves one call and then gives way to the next, so the first merge meets the
  // conflict and the second the 503 answer.
  scenario_["rules"] = json::array(
      {{{"args", {"pr", "merge"}},
        {"times", 1},
        {"stderr",
         "X Pull request acme/timeout-lib#1 is not mergeable: the merge commit cannot "
         "be cleanly created.\n"},
        {"exit", 1}},
       {{"args", {"pr", "merge"}},
        {"times", 1},
        {"stderr", "HTTP 503: 503 Service Unavailable (https://api.github.com/graphql)\n"},
        {"exit", 1}}});
  gh_->setScenario(scenario_);
  const std::string url = "https://github.com/acme/timeout-lib/pull/1";
  PushBranch("runner/t", "t.txt", "t\n");
  ASSERT_TRUE(driver_->OpenChange(ctx_, checkout_, {.Title = "T", .TargetBranch = "main"}));

  auto conflict = driver_->Merge(ctx_, checkout_, url, {"merge"});
  ASSERT_FALSE(conflict.has_value());
  // Makes sure that the message really contains the word timeout through the repository's name.
  // Without it the next check would pass for the wrong reason.
  EXPECT_NE(conflict.error().message().find("timeout-lib"), std::string::npos);
  // A conflict belongs to neither class, so a caller that goes by these two functions will not try
  // the same merge again.
  EXPECT_FALSE(IsTransientMergeError(conflict.error()));
  EXPECT_FALSE(IsRebaseRetriableMergeError(conflict.error()));

  auto unavailable = driver_->Merge(ctx_, checkout_, url, {"merge"});
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_TRUE(IsTransientMergeError(unavailable.error()));
}

}  // namespace
}  // namespace harbinet::forge

namespace harbinet::forge {
namespace {

// Only the reviewed pull request merges: another head branch is refused before gh merges,
// and a head that moved past the reviewed commit is refused by gh itself.
TEST_F(GitHubDriverTest, MergeIsPinnedToTheReviewedBranchAndCommit) {
  const std::string url = OpenPR("runner/pinned");
  const std::string reviewed = RemoteRev("runner/pinned");
  struct Case {
    std::string name;
    ExpectedHead head;
    // Also decides the expected number of gh merges below: only the case with the moved head gets
    // as far as running gh.
    bool moveHeadFirst;
    std::string error;  // a prefix; empty: merges
  };
  const Case cases[] = {
      {"another branch",
       {"runner/other", reviewed},
       false,
       "merge PR " + url +
           ": it merges branch \"runner/pinned\", not the reviewed branch \"runner/other\""},
      {"the head moved on", {"runner/pinned", reviewed}, true, "merge PR " + url + ": gh pr merge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.moveHeadFirst) {
      // Pushes one more commit to the head branch, so its tip is no longer the reviewed commit
      // while the branch name still matches.
      testing::WriteFile(checkout_ + "/late.txt", "late\n");
      Git(checkout_, {"add", "late.txt"});
      Git(checkout_, {"commit", "-q", "-m", "after the review"});
      Git(checkout_, {"push", "-q", remote_, "runner/pinned:runner/pinned"});
    }
    const size_t merges = gh_->callsStartingWith({"pr", "merge"}).size();
    auto st = driver_->Merge(ctx_, checkout_, url, {"squash"}, c.head);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
    // A wrong branch is refused by the driver and adds no gh merge. A moved head adds one, because
    // it is gh that compares the commit and fails.
    EXPECT_EQ(gh_->callsStartingWith({"pr", "merge"}).size(), merges + (c.moveHeadFirst ? 1 : 0));
    // A successful merge deletes the head branch, so a branch that still exists shows that none
    // took place.
    EXPECT_NE(RemoteRev("runner/pinned"), "") << "nothing was merged";
  }
  // Read again because the second case moved the branch: the commit in reviewed is outdated, and
  // only the current tip can merge.
  const std::string head = RemoteRev("runner/pinned");
  auto st = driver_->Merge(ctx_, checkout_, url, {"squash"}, {"runner/pinned", head});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // The commit goes to gh as --match-head-commit. Merges called without an expected head, as in
  // the tests above, leave that option out.
  EXPECT_EQ(gh_->calls().back().args, (Args{"pr", "merge", "--squash", "--delete-branch",
                                            "--match-head-commit", head, "--", url}));
}

}  // namespace
}  // namespace harbinet::forge

namespace harbinet::forge {
namespace {

// gh runs git in the checkout after a merge with --delete-branch (off the head branch, the
// local branch deleted); that git runs none of the checkout's hooks either.
TEST_F(GitHubDriverTest, GitThatGhStartsInTheCheckoutRunsNoHooks) {
  const std::string url = OpenPR("runner/hooked");
  const std::string marker = path("HOOK-RAN");
  // Deleting a branch after leaving it sets off both hooks: post-checkout on the switch to main,
  // and reference-transaction on the ref updates. They are written only after OpenPR, so the git
  // commands of the fixture cannot create the marker. Mode 0755 matters, since git ignores hooks
  // that are not executable.
  for (const char* hook : {"post-checkout", "reference-transaction"}) {
    testing::WriteFile(checkout_ + "/.git/hooks/" + hook,
                       "#!/bin/sh\necho \"$0\" >> " + marker + "\n", 0755);
  }
  auto st = driver_->Merge(ctx_, checkout_, url, {"squash"});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // Shows that gh did run git in the checkout, by the switch to main here and the deleted local
  // branch below. Otherwise an absent marker would prove nothing.
  EXPECT_EQ(Git(checkout_, {"branch", "--show-current"}), "main") << "gh's git did not run";
  EXPECT_EQ(Git(checkout_, {"branch", "--list", "runner/hooked"}), "");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace harbinet::forge
