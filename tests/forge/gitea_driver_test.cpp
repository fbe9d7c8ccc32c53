// The Gitea driver against the sandbox's Gitea routes, with real bare repositories.
#include <gtest/gtest.h>

#include "base/text.h"
#include "forge/gitea.h"
#include "forge/merge_errors.h"
#include "forge_fixture.h"
#include "testing/sandbox.h"

namespace harbinet::forge {
namespace {

using nlohmann::json;

// Seeded in the sandbox as the token of runner-bot, so changes opened with it carry that poster.
constexpr const char* kToken = "gitea-token-1";

class GiteaDriverTest : public ForgeFixture {
 public:
  // The base must run first, since it creates the bare repository that is cloned here.
  void SetUp() override {
    ForgeFixture::SetUp();
    // The checkout's remote is the bare repository itself: its path ends in acme/widgets.
    MakeCheckout(remote_);
  }

  // Starts the sandbox with the bare repository registered as acme/widgets.
  void StartSandbox(json pulls = json::array()) {
    // Not part of SetUp, because seeded pull requests name head branches that a test may have to
    // push beforehand. Until it has run, driver_ is null and sandbox_ is empty. In the braces,
    // lists of name and value pairs become objects; the extra pair around the repository makes it
    // a list with one entry.
    json seed = {{"gitea",
                  {{"tokens", {{kToken, "runner-bot"}}},
                   {"repositories",
                    {{{"owner", "acme"},
                      {"name", "widgets"},
                      {"path", remote_},
                      {"default_branch", "main"},
                      {"pull_requests", pulls}}}}}}};
    auto sb = harbinet::testing::Sandbox::Start({.seed_json = seed.dump()});
    ASSERT_TRUE(sb.has_value()) << sb.error().message();
    sandbox_.emplace(std::move(*sb));
    driver_ = NewDriver(sandbox_->url(), kToken);
  }

  // Tests call it directly for a driver with another token or base; the HTTP client and the
  // manager are shared.
  std::shared_ptr<gitea::Driver> NewDriver(const std::string& base, const std::string& token) {
    return std::make_shared<gitea::Driver>(base, token, http_, mgr_);
  }

  // Pushes `branch` with one file and opens its change into main.
  std::string OpenChange(const std::string& branch, const std::string& file = "feature.txt") {
    // The file's text names the branch, so two branches writing the same file differ. A failure to
    // open is recorded and "" returned, because a function with a result cannot use ASSERT.
    PushBranch(branch, file, "work on " + branch + "\n");
    auto url = driver_->OpenChange(
        ctx_, checkout_, {.Title = "Work " + branch, .Body = "b", .TargetBranch = "main"});
    EXPECT_TRUE(url.has_value()) << url.error().message();
    return url.value_or("");
  }

  // Numbers count up from 1 in the order of creation, seeded changes first: with two seeds, the
  // first change a test opens is 3.
  std::string ChangeURL(int n) const {
    return sandbox_->url() + "/acme/widgets/pulls/" + std::to_string(n);
  }

  // The platform calls the sandbox received since the last look.
  json Requests() {
    // Clearing after the read makes each call a fresh window. Tests call it without using the
    // result to drop the traffic of their own preparation before they count requests.
    json all = sandbox_->requests();
    sandbox_->clearRequests();
    return all;
  }

  // Fetches the state anew on each call, so a value kept from an earlier call does not show later
  // changes. Index 0 is the one repository that StartSandbox seeds.
  json Repo() { return sandbox_->state()["gitea"]["repositories"][0]; }

  std::shared_ptr<const base::HttpClient> http_ = std::make_shared<const base::HttpClient>();
  std::optional<harbinet::testing::Sandbox> sandbox_;
  std::shared_ptr<gitea::Driver> driver_;
};

// Header names are compared without regard to case, as HTTP asks. A value may be recorded as a
// list, of which the first entry counts; an absent header gives "", which fails a comparison
// instead of throwing.
std::string header(const json& request, const std::string& name) {
  for (const auto& [key, value] : request["headers"].items()) {
    if (base::to_lower(key) == base::to_lower(name)) {
      return value.is_array() ? value[0].get<std::string>() : value.get<std::string>();
    }
  }
  return "";
}

TEST_F(GiteaDriverTest, OpenChangeSendsTheCheckedOutBranchWithTokenAndJSONHeaders) {
  StartSandbox();
  PushBranch("runner/search", "search.txt", "search\n");
  // SourceBranch differs from the checked-out branch here, and the request below must still carry
  // runner/search as its head.
  auto url = driver_->OpenChange(ctx_, checkout_,
                                 {.Title = "Add search",
                                  .Body = "Implements card 42",
                                  .SourceBranch = "ignored-for-the-checked-out-branch",
                                  .TargetBranch = "main"});
  ASSERT_TRUE(url.has_value()) << url.error().message();
  EXPECT_EQ(*url, ChangeURL(1));

  json reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["target"], "/api/v1/repos/acme/widgets/pulls");
  EXPECT_EQ(header(reqs[0], "Authorization"), std::string("token ") + kToken);
  EXPECT_EQ(header(reqs[0], "Content-Type"), "application/json");
  EXPECT_EQ(header(reqs[0], "Accept"), "application/json");
  // Compared as text, so the order of the members counts too: base, body, head, title, which is
  // alphabetical.
  EXPECT_EQ(
      reqs[0]["body"],
      R"({"base":"main","body":"Implements card 42","head":"runner/search","title":"Add search"})");
  json pull = Repo()["pull_requests"][0];
  EXPECT_EQ(pull["head"], "runner/search");
  EXPECT_EQ(pull["poster"], "runner-bot");
}

TEST_F(GiteaDriverTest, OpenChangeOfABranchWithAnOpenChangeReturnsThatOne) {
  StartSandbox();
  const std::string first = OpenChange("runner/again");
  // The branch is still checked out from the first call, so the same head is offered twice with a
  // new title. The result must be the first URL, with no second pull request stored.
  auto second = driver_->OpenChange(ctx_, checkout_, {.Title = "Again", .TargetBranch = "main"});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*second, first);
  EXPECT_EQ(Repo()["pull_requests"].size(), 1u);
}

TEST_F(GiteaDriverTest, BodilessRequestsCarryTheSameHeaders) {
  StartSandbox();
  const std::string url = OpenChange("runner/get");
  Requests();
  auto target = driver_->TargetBranchFor(ctx_, checkout_, url);
  ASSERT_TRUE(target.has_value()) << target.error().message();
  EXPECT_EQ(*target, "main");
  json reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["target"], "/api/v1/repos/acme/widgets/pulls/1");
  // The body is empty, yet Content-Type is expected below just as on a POST.
  EXPECT_EQ(reqs[0]["body"], "");
  EXPECT_EQ(header(reqs[0], "Authorization"), std::string("token ") + kToken);
  EXPECT_EQ(header(reqs[0], "Content-Type"), "application/json");
  EXPECT_EQ(header(reqs[0], "Accept"), "application/json");
}

TEST_F(GiteaDriverTest, ReviewsMapDecisionsToEvents) {
  StartSandbox();
  const std::string url = OpenChange("runner/review");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"approve", "APPROVED"}, {"request-changes", "REQUEST_CHANGES"}, {"comment", "COMMENT"}};
  // The driver's decision words differ from Gitea's event words: request-changes must arrive as
  // REQUEST_CHANGES. The newest review is read back from the sandbox, so the mapping is checked at
  // the receiving end.
  for (const auto& [decision, event] : cases) {
    auto st = driver_->Review(ctx_, checkout_, url, {decision}, "about " + decision);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    json review = Repo()["reviews"].back();
    EXPECT_EQ(review["event"], event);
    EXPECT_EQ(review["body"], "about " + decision);
    EXPECT_EQ(review["number"], 1);
  }
  Requests();
  // An event word is not a decision. It must be refused before anything is sent, which the empty
  // request list shows.
  auto bad = driver_->Review(ctx_, checkout_, url, {"APPROVED"}, "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid review decision \"APPROVED\"");
  EXPECT_TRUE(Requests().empty());
}

TEST_F(GiteaDriverTest, CommentOnPostsToTheIssueAndAnEmptyBodyNowhere) {
  StartSandbox();
  const std::string url = OpenChange("runner/comment");
  Requests();
  // An empty note counts as success and sends nothing, so callers need not test for it.
  ASSERT_TRUE(driver_->CommentOn(ctx_, checkout_, url, "").has_value());
  EXPECT_TRUE(Requests().empty());
  auto st = driver_->CommentOn(ctx_, checkout_, url, "a note");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  json reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Comments go to the issues path, where the pull request is addressed by its own number.
  EXPECT_EQ(reqs[0]["target"], "/api/v1/repos/acme/widgets/issues/1/comments");
  EXPECT_EQ(reqs[0]["body"], R"({"body":"a note"})");
  EXPECT_EQ(Repo()["comments"][0]["body"], "a note");
}

TEST_F(GiteaDriverTest, ChangeStatusForReadsStateMergedAndMergeable) {
  // Change 1 is closed unmerged, 2 merged (seeded); 3 open and clean; 4 open and in conflict.
  PushBranch("old-a", "a.txt", "a\n");
  // Both old branches are pushed before the sandbox starts, because the seeds name them as heads.
  PushBranch("old-b", "b.txt", "b\n");
  StartSandbox(json::array(
      {{{"title", "closed"}, {"head", "old-a"}, {"state", "closed"}},
       {{"title", "merged"}, {"head", "old-b"}, {"state", "closed"}, {"merged", true}}}));
  OpenChange("runner/clean", "clean.txt");
  // The branch starts from the checkout's main and rewrites README.md. The push to main below
  // rewrites the same file another way, so change 4 conflicts, while change 3 adds a file of its
  // own and stays mergeable.
  OpenChange("runner/conflict", "README.md");
  PushToMain("README.md", "changed on main\n");
  struct Case {
    int number;
    ChangeStatus want;
  };
  // The second value is mergeable. It is expected to be true for an open change without a
  // conflict, and false for closed and merged ones.
  const std::vector<Case> cases = {{1, {ChangeState::Closed, false}},
                                   {2, {ChangeState::Merged, false}},
                                   {3, {ChangeState::Open, true}},
                                   {4, {ChangeState::Open, false}}};
  for (const auto& c : cases) {
    auto st = driver_->ChangeStatusFor(ctx_, checkout_, ChangeURL(c.number));
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(*st, c.want) << c.number;
  }
}

TEST_F(GiteaDriverTest, ListOpenChangesGivesNumbersAndBranchesWithoutFiles) {
  StartSandbox();
  OpenChange("runner/one", "one.txt");
  OpenChange("runner/two", "two.txt");
  Requests();
  // An empty slug makes the driver take the repository from the checkout, so both rounds must send
  // the same request.
  for (const std::string slug : {"acme/widgets", ""}) {
    SCOPED_TRACE("slug \"" + slug + "\"");
    auto list = driver_->ListOpenChanges(ctx_, checkout_, slug);
    ASSERT_TRUE(list.has_value()) << list.error().message();
    // The newest change comes first, and the file lists stay empty. The single request counted
    // below shows that no further call per change is made to fill them.
    std::vector<ChangeFiles> want = {{2, "runner/two", {}}, {1, "runner/one", {}}};
    EXPECT_EQ(*list, want);
    json reqs = Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["target"], "/api/v1/repos/acme/widgets/pulls?state=open&limit=100");
  }
  // Three parts are no owner/repo pair, and the slug is refused rather than cut to its first two
  // parts.
  auto bad = driver_->ListOpenChanges(ctx_, checkout_, "acme/widgets/extra");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "gitea OpenChange needs an owner/repo path, got \"acme/widgets/extra\"");
}

TEST_F(GiteaDriverTest, ChangesOfOtherRepositoriesAndOtherURLsAreRefusedWithoutARequest) {
  StartSandbox();
  OpenChange("runner/guard");
  Requests();
  struct Case {
    std::string url;
    std::string error;
  };
  // The first URL is well formed but names another owner, so its error tells which repository was
  // expected. The other two do not have the shape of a pull-request URL; --admin looks like a
  // command-line option.
  const std::vector<Case> cases = {
      {sandbox_->url() + "/evil/widgets/pulls/1",
       "refusing change URL \"" + sandbox_->url() +
           "/evil/widgets/pulls/1\": not a change of acme/widgets, the checkout's repository"},
      {sandbox_->url() + "/acme/widgets/issues/1",
       "not a Gitea pull-request URL: \"" + sandbox_->url() + "/acme/widgets/issues/1\""},
      {"--admin", "not a Gitea pull-request URL: \"--admin\""},
  };
  for (const auto& c : cases) {
    // Five operations take a change URL, and each must refuse it with the same text, which ties
    // them to one common check.
    EXPECT_EQ(driver_->Merge(ctx_, checkout_, c.url, {"merge"}).error().message(), c.error);
    EXPECT_EQ(driver_->Review(ctx_, checkout_, c.url, {"approve"}, "").error().message(), c.error);
    EXPECT_EQ(driver_->CommentOn(ctx_, checkout_, c.url, "x").error().message(), c.error);
    EXPECT_EQ(driver_->ChangeStatusFor(ctx_, checkout_, c.url).error().message(), c.error);
    EXPECT_EQ(driver_->TargetBranchFor(ctx_, checkout_, c.url).error().message(), c.error);
  }
  // Another host, same repository: only the number matters; the request goes to the base.
  auto same = driver_->ChangeStatusFor(ctx_, checkout_, "https://elsewhere/ACME/Widgets/pulls/1/");
  EXPECT_TRUE(same.has_value()) << same.error().message();
  // The count covers everything since the list was cleared above: fifteen refused calls sent
  // nothing, and the accepted one sent a single request. That URL also shows that letter case and
  // a final slash do not matter.
  EXPECT_EQ(Requests().size(), 1u);
}

// What main must look like after merging the same two-commit branch with the given strategy.
struct GiteaMergeCase {
  std::string strategy;
  int parentsOfTip = 0;
  std::string tipSubject;
  int commitsOnMain = 0;
};

class GiteaMergeTest : public GiteaDriverTest,
                       public ::testing::WithParamInterface<GiteaMergeCase> {};

TEST_P(GiteaMergeTest, MergesInTheRegisteredBareRepository) {
  const GiteaMergeCase& c = GetParam();
  StartSandbox();
  const std::string branch = "runner/" + c.strategy;
  PushBranch(branch, "feature.txt", "first\n");
  // A second commit, added by hand since PushBranch would reset the branch to main. With two
  // commits, squash and rebase leave different histories.
  testing::WriteFile(checkout_ + "/more.txt", "second\n");
  Git(checkout_, {"add", "more.txt"});
  Git(checkout_, {"commit", "-q", "-m", "second commit"});
  Git(checkout_, {"push", "-q", remote_, branch + ":" + branch});
  auto url =
      driver_->OpenChange(ctx_, checkout_, {.Title = "Work " + branch, .TargetBranch = "main"});
  ASSERT_TRUE(url.has_value()) << url.error().message();
  // Main moves on after the branch was cut, so the merge cannot be a plain fast-forward and a
  // rebase has to replay the commits.
  PushToMain("later.txt", "later\n");
  Requests();

  auto st = driver_->Merge(ctx_, checkout_, *url, {c.strategy});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  json reqs = Requests();
  // Without a reviewed branch and commit to check, the merge takes one request and no lookup
  // beforehand.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["target"], "/api/v1/repos/acme/widgets/pulls/1/merge");
  EXPECT_EQ(reqs[0]["body"], json({{"Do", c.strategy}}).dump());
  const std::string parents = Git(remote_, {"log", "-1", "--format=%P", "main"});
  // %P prints the parents as 40-digit hashes with a blank between them. One parent is 40
  // characters, and 41 / 41 is 1; two are 81, and 82 / 41 is 2; none gives 1 / 41, which is 0.
  EXPECT_EQ(static_cast<int>(parents.size() + 1) / 41, c.parentsOfTip) << parents;
  EXPECT_EQ(Git(remote_, {"log", "-1", "--format=%s", "main"}), c.tipSubject);
  EXPECT_EQ(Git(remote_, {"rev-list", "--count", "main"}), std::to_string(c.commitsOnMain));
  // The branch's second file and the later commit's file must both be on main, so neither side was
  // lost. The final newline is gone because Git trims its output.
  EXPECT_EQ(Git(remote_, {"show", "main:more.txt"}), "second");
  EXPECT_EQ(Git(remote_, {"show", "main:later.txt"}), "later");
  auto status = driver_->ChangeStatusFor(ctx_, checkout_, *url);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, (ChangeStatus{ChangeState::Merged, false}));
  EXPECT_EQ(Repo()["pull_requests"][0]["merge_style"], c.strategy);
}

// Main holds the first commit and the later one, the branch adds two. Merge keeps all four and
// adds a merge commit with two parents, which makes 5; squash folds the branch into one, 3; rebase
// replays both, 4. The tip's subject follows: a generated merge line, the title with its number,
// or the last commit's own subject. The strategy also names the test, so it must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Strategies, GiteaMergeTest,
    ::testing::Values(
        GiteaMergeCase{"merge", 2,
                       "Merge pull request 'Work runner/merge' (#1) from runner/merge into main",
                       5},
        GiteaMergeCase{"squash", 1, "Work runner/squash (#1)", 3},
        GiteaMergeCase{"rebase", 1, "second commit", 4}),
    [](const auto& info) { return info.param.strategy; });

TEST_F(GiteaDriverTest, MergeErrorsCarryTheBodyAndAreClassifiedByItAlone) {
  StartSandbox();
  const std::string url = OpenChange("runner/fail");
  auto invalid = driver_->Merge(ctx_, checkout_, url, {""});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "invalid merge strategy \"\"");

  // A conflict: Gitea's refusal names the repository, whose name holds "timeout".
  sandbox_->addFault({{"method", "POST"},
                      {"path", "/api/v1/repos/acme/widgets/pulls/1/merge"},
                      {"action", "respond"},
                      {"status", 405},
                      {"body", {{"message", "acme/widgets-timeout-lib: not mergeable"}}}});
  auto refused = driver_->Merge(ctx_, checkout_, url, {"merge"});
  ASSERT_FALSE(refused.has_value());
  // The error carries method, path, status and the raw body, so the reason Gitea gave reaches the
  // caller unchanged.
  EXPECT_EQ(refused.error().message(),
            "gitea POST /api/v1/repos/acme/widgets/pulls/1/merge: status 405: "
            R"({"message":"acme/widgets-timeout-lib: not mergeable"})");
  // Replaying the branch on a newer main is no answer to this refusal, so it must not count as one
  // that a rebase can cure.
  EXPECT_FALSE(IsRebaseRetriableMergeError(refused.error()));

  sandbox_->addFault({{"path", "/api/v1/repos/acme/widgets/pulls/1/merge"},
                      {"action", "respond"},
                      {"status", 503},
                      {"body", "503 Service Unavailable"},
                      {"content_type", "text/plain"}});
  // The body is plain text this time, not JSON, and the error must still be recognised as passing.
  auto unavailable = driver_->Merge(ctx_, checkout_, url, {"merge"});
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_TRUE(IsTransientMergeError(unavailable.error()));

  sandbox_->addFault({{"path", "/api/v1/repos/acme/widgets/pulls/1/merge"},
                      {"action", "respond"},
                      {"status", 409},
                      {"body", {{"message", "Base branch was modified"}}}});
  // Here main moved during the merge, which is the case a rebase and another try can solve.
  auto moved = driver_->Merge(ctx_, checkout_, url, {"merge"});
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(IsRebaseRetriableMergeError(moved.error()));

  // The connection breaks without an answer, so there is no status to report; the error starts
  // with the method and the URL instead.
  sandbox_->addFault({{"path", "/api/v1/repos/acme/widgets/pulls/1/merge"}, {"action", "reset"}});
  auto reset = driver_->Merge(ctx_, checkout_, url, {"merge"});
  ASSERT_FALSE(reset.has_value());
  EXPECT_TRUE(reset.error().message().starts_with("Post \"" + sandbox_->url()))
      << reset.error().message();

  // Nothing merged so far; a real conflict is refused by the sandbox itself.
  EXPECT_EQ(Repo()["pull_requests"][0]["merged"], false);
}

TEST_F(GiteaDriverTest, AMergeThatConflictsLeavesBothBranches) {
  StartSandbox();
  const std::string url = OpenChange("runner/conflict", "README.md");
  PushToMain("README.md", "changed on main\n");
  // Read after the push to main, so that the comparison below catches a change made by the merge
  // alone.
  const std::string mainBefore = RemoteRev("main");
  auto st = driver_->Merge(ctx_, checkout_, url, {"squash"});
  ASSERT_FALSE(st.has_value());
  // No fault is set up here: the 405 comes from the sandbox's own attempt to merge the two
  // README.md versions.
  EXPECT_NE(st.error().message().find("status 405"), std::string::npos) << st.error().message();
  EXPECT_EQ(RemoteRev("main"), mainBefore);
  // The head branch must survive a refused merge, or the work on it could not be repaired and
  // offered again.
  EXPECT_NE(RemoteRev("runner/conflict"), "");
}

TEST_F(GiteaDriverTest, StatusesAndAuthentication) {
  StartSandbox();
  const std::string url = OpenChange("runner/auth");
  // Same base and change, but a token that was not seeded, so the refusal can come from
  // authentication alone.
  auto wrong = NewDriver(sandbox_->url(), "not-a-token");
  auto denied = wrong->ChangeStatusFor(ctx_, checkout_, url);
  ASSERT_FALSE(denied.has_value());
  EXPECT_TRUE(denied.error().message().starts_with(
      "gitea GET /api/v1/repos/acme/widgets/pulls/1: status 401: "))
      << denied.error().message();

  // Number 99 was never opened. The brace at the end of the expected prefix shows that the JSON
  // body follows the status.
  auto missing = driver_->ChangeStatusFor(ctx_, checkout_, ChangeURL(99));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with(
      "gitea GET /api/v1/repos/acme/widgets/pulls/99: status 404: {"))
      << missing.error().message();

  // The base URL is used as written: a final slash doubles the one of the path.
  auto slashed = NewDriver(sandbox_->url() + "/", kToken);
  Requests();
  // The request is still sent, with the doubled slash in its target, and fails at the sandbox
  // because no route matches it.
  EXPECT_FALSE(slashed->ChangeStatusFor(ctx_, checkout_, url).has_value());
  EXPECT_EQ(Requests().at(0)["target"], "//api/v1/repos/acme/widgets/pulls/1");
}

TEST_F(GiteaDriverTest, WhatGiteaCannotOrNeedNotDo) {
  StartSandbox();
  OpenChange("runner/quiet");
  Requests();
  // A change for runner/quiet is open, and the answer is still "" without an error, so callers
  // must not read "" as proof that none exists.
  auto current = driver_->CurrentChangeForBranch(ctx_, checkout_, "runner/quiet");
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(*current, "");
  // Reports success without asking the server; the empty request list below covers all three
  // calls.
  EXPECT_TRUE(driver_->EnsureBranchProtection(ctx_, checkout_, "main").has_value());
  EXPECT_EQ(driver_->Kind(), "gitea");
  EXPECT_TRUE(Requests().empty());

  // With a detached HEAD there is no branch name to send as the head, so opening a change has to
  // fail with a clear message.
  Git(checkout_, {"checkout", "-q", "--detach"});
  auto detached = driver_->OpenChange(ctx_, checkout_, {.Title = "t", .TargetBranch = "main"});
  ASSERT_FALSE(detached.has_value());
  EXPECT_EQ(detached.error().message(), "gitea OpenChange: the checkout has no branch checked out");
}

}  // namespace
}  // namespace harbinet::forge

namespace harbinet::forge {
namespace {

// Only the reviewed pull request merges: another head branch is refused before the merge is
// asked for, and Gitea refuses a head that moved past the reviewed commit.
TEST_F(GiteaDriverTest, MergeIsPinnedToTheReviewedBranchAndCommit) {
  StartSandbox();
  const std::string url = OpenChange("runner/pinned");
  // Noted before the late commit is pushed, so it stands for the state that was reviewed.
  const std::string reviewed = RemoteRev("runner/pinned");

  // The last argument holds the reviewed branch and commit. The commit is right here, so the
  // branch name alone causes the refusal.
  auto other = driver_->Merge(ctx_, checkout_, url, {"merge"}, {"runner/other", reviewed});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "merge " + url +
                                         ": it merges branch \"runner/pinned\", not the reviewed "
                                         "branch \"runner/other\"");

  testing::WriteFile(checkout_ + "/late.txt", "late\n");
  Git(checkout_, {"add", "late.txt"});
  Git(checkout_, {"commit", "-q", "-m", "after the review"});
  // Moves the head one commit past the reviewed one while the pull request stays open.
  Git(checkout_, {"push", "-q", remote_, "runner/pinned:runner/pinned"});
  Requests();
  auto moved = driver_->Merge(ctx_, checkout_, url, {"merge"}, {"runner/pinned", reviewed});
  ASSERT_FALSE(moved.has_value());
  EXPECT_NE(moved.error().message().find("head out of date"), std::string::npos)
      << moved.error().message();
  json reqs = Requests();
  ASSERT_FALSE(reqs.empty());
  // The merge is the last request, whatever lookups came before it. It must carry the reviewed
  // commit, not the current head, since that is what lets the server notice the difference.
  EXPECT_EQ(json::parse(reqs.back()["body"].get<std::string>())["head_commit_id"], reviewed);
  EXPECT_FALSE(Repo()["pull_requests"][0].value("merged", false));

  const std::string head = RemoteRev("runner/pinned");
  // Pinned to the commit the branch points at now, the same change merges, so the earlier refusal
  // left it open and usable.
  auto st = driver_->Merge(ctx_, checkout_, url, {"merge"}, {"runner/pinned", head});
  ASSERT_TRUE(st.has_value()) << st.error().message();
}

}  // namespace
}  // namespace harbinet::forge
