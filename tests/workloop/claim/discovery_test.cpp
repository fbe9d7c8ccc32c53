// Card discovery against keldra-sandbox: next-assignment first, the legacy board searches
// after a 404 or a failure, the filters, the failure book and the tier gate.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "keldra/params.h"
#include "testing/log_capture.h"
#include "workloop/claim/discovery.h"
#include "workloop/loop/card_text.h"
#include "workloop/runner_fixture.h"

namespace harbinet::workloop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const base::Context kBg = base::Context::background();

// Each board holds one situation, and a test picks it through the board list it gives the runner,
// so cards on other boards cannot disturb it. Order, priorities, labels and descriptions all carry
// meaning: the tests expect exact card IDs. On b-new, for instance, n2 stands before n3 at the
// same priority, and on b-slug the card with the unknown slug outranks the good one. Check each
// test that names a board before adding or moving a card on it.
constexpr const char* kSeed = R"({
  "workspaces": [{"id": "ws-acme", "slug": "acme",
    "workspace_config": {"max_rework_attempts": 3, "card_cooldown_hours": 1,
      "pipeline_config": {"version": 1, "stages": [
        {"role": "implement",
         "discover": {"strategy": "unassigned_or_rework", "column_type": "backlog"},
         "claim": {"participant_role": "hero", "execution_action": "implement_card"},
         "llm": {"enabled": true, "stage": "implement"}}]}},
    "boards": [
      {"id": "b-na", "columns": ["backlog", "active", "review", "done"],
       "repos": [{"id": "repo-web", "slug": "web", "name": "web", "provider": "gitea",
                  "url": "https://git.example.invalid/web.git", "default_branch": "trunk",
                  "integration_branch": "integration"}],
       "cards": [{"id": "na1", "column_type": "backlog", "title": "Reserved work",
                  "labels": ["feature"], "budget_usd_override": 2.5,
                  "description": "Do it.\n---\nBranch: card/na1\nPR: https://git.example.invalid/pr/1"}]},
      {"id": "b-empty", "columns": ["backlog", "active", "done"],
       "repos": [{"id": "repo-e", "slug": "e", "name": "e", "url": "https://git.example.invalid/e.git"}]},
      {"id": "b-new", "columns": ["backlog", "active", "done"],
       "repos": [{"id": "repo-new", "slug": "new", "name": "new", "provider": "gitea",
                  "url": "https://git.example.invalid/new.git", "require_branch_protection": true}],
       "cards": [
         {"id": "n0", "column_type": "backlog", "priority": "urgent", "labels": ["awaiting-approval"]},
         {"id": "n1", "column_type": "backlog", "priority": "medium"},
         {"id": "n2", "column_type": "backlog", "priority": "urgent",
          "description": "PR: https://git.example.invalid/pr/2"},
         {"id": "n3", "column_type": "backlog", "priority": "urgent"},
         {"id": "n4", "column_type": "done", "priority": "urgent"}]},
      {"id": "b-rework", "columns": ["backlog", "active", "done"],
       "repos": [{"id": "repo-rw", "slug": "rw", "name": "rw", "provider": "github",
                  "url": "https://git.example.invalid/rw.git"}],
       "cards": [
         {"id": "r2", "column_type": "backlog", "priority": "urgent"},
         {"id": "r1", "column_type": "active",
          "participants": [{"agent_id": "agent-1", "role": "hero"}],
          "description": "Fix it\n---\nBranch: card/r1\nPR: https://github.com/acme/rw/pull/7"}]},
      {"id": "b-scan", "columns": ["backlog", "review", "done"],
       "repos": [{"id": "repo-web2", "slug": "web", "name": "web", "url": "https://git.example.invalid/web2.git"},
                 {"id": "repo-api", "slug": "api", "name": "api", "url": "https://git.example.invalid/api.git",
                  "default_branch": "develop", "provider": "github"}],
       "cards": [
         {"id": "s1", "column_type": "review",
          "participants": [{"agent_id": "agent-1", "role": "review"}]},
         {"id": "s2", "column_type": "review", "labels": ["wip"]},
         {"id": "s3", "column_type": "review"},
         {"id": "s4", "column_type": "review", "labels": ["ready"], "git_repo_slug": "api",
          "description": "See https://github.com/acme/api/pull/12 for the change"}]},
      {"id": "b-norepo", "columns": ["review", "done"],
       "cards": [{"id": "x1", "column_type": "review"}]},
      {"id": "b-slug", "columns": ["backlog", "done"],
       "repos": [{"id": "repo-w", "slug": "web", "name": "web", "url": "https://git.example.invalid/w.git"},
                 {"id": "repo-a", "slug": "api", "name": "api", "url": "https://git.example.invalid/a.git"}],
       "cards": [{"id": "u1", "column_type": "backlog", "priority": "high", "git_repo_slug": "svc"},
                 {"id": "u2", "column_type": "backlog", "priority": "low"}]},
      {"id": "b-single", "columns": ["backlog", "done"],
       "repos": [{"id": "repo-only", "slug": "only", "name": "only", "url": "https://git.example.invalid/only.git"}],
       "cards": [{"id": "v1", "column_type": "backlog", "git_repo_slug": "svc"}]}
    ]}],
  "agents": [
    {"id": "agent-1", "api_key": "key-1", "team_roles": ["implement"], "allowed_workspaces": ["acme"]},
    {"id": "agent-2", "api_key": "key-2", "team_roles": ["implement"], "allowed_workspaces": ["acme"],
     "budget_usd": 10, "spent_usd": 12}]
})";

// Builds the request line a legacy search should leave in the sandbox's log. The query text comes
// from keldra::SearchCardsQuery, so a test states the parameters it expects and not their encoded
// form.
std::string searchLine(std::string_view board, const keldra::SearchCardsParams& p) {
  return "GET /api/workspaces/acme/boards/" + std::string(board) + "/cards/search" +
         keldra::SearchCardsQuery(p);
}

// The llm settings and the lifecycle stay at their defaults here.
// TierAliasRefusesTheLegacyFallback builds on that: each of its cases adds just the model settings
// it is about.
keldra::StageConfig implementStage() {
  keldra::StageConfig s;
  s.role = "implement";
  s.discover.strategy = "unassigned_or_rework";
  s.discover.column_type = "backlog";
  s.claim = {.participant_role = "hero", .execution_action = "implement_card"};
  return s;
}

// The filters come in as raw JSON so that a case can pass a value of the wrong type. The role
// matters too: it is the default guard role in a review column, and s1 lists agent-1 under that
// same role.
keldra::StageConfig reviewScan(json filters) {
  keldra::StageConfig s;
  s.role = "review";
  s.discover.strategy = "column_scan";
  s.discover.column_type = "review";
  s.discover.filters = std::move(filters);
  s.claim = {.participant_role = "helper", .execution_action = "review_card"};
  return s;
}

class DiscoveryTest : public RunnerTest {
 public:
  DiscoveryTest() : RunnerTest(kSeed) {}
};

// The seed's card and repository values must arrive through the assignment answer alone. The
// request count at the end proves it: a board search or a repository lookup would add a second
// entry.
TEST_F(DiscoveryTest, NextAssignmentFillsTheCardFromTheAssignment) {
  TestRunner& r = runner({"b-na"});
  DataDrivenStrategy strategy(implementStage(), nullptr);
  auto got = strategy.discoverWithConfig(kBg, *r.loop);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->CardID, "na1");
  EXPECT_EQ(got->BoardID, "b-na");
  EXPECT_EQ(got->Title, "Reserved work");
  // The pull request and the branch have no field of their own in the seed. Both are read from the
  // "PR:" and "Branch:" lines of the card's description.
  EXPECT_EQ(got->PRURL, "https://git.example.invalid/pr/1");
  EXPECT_EQ(got->PRBranch, "card/na1");
  EXPECT_EQ(got->GitRepoURL, "https://git.example.invalid/web.git");
  EXPECT_EQ(got->GitRepoName, "web");
  EXPECT_EQ(got->GitRepoSlug, "web");
  EXPECT_EQ(got->DefaultBranch, "trunk");
  EXPECT_EQ(got->IntegrationBranch, "integration");
  // Next-assignment does not carry these repository fields.
  EXPECT_EQ(got->GitRepoID, "");
  EXPECT_EQ(got->GitRepoProvider, "");
  EXPECT_EQ(got->Labels, std::vector<std::string>{"feature"});
  EXPECT_EQ(got->BudgetUSDOverride, std::optional<double>(2.5));
  EXPECT_TRUE(got->AssignmentLLM.has_value());
  EXPECT_FALSE(got->Rework);
  // The platform has reserved the card for this agent, so it counts as held before any claim is
  // made. A card from the new-card search does not.
  EXPECT_TRUE(got->Held);

  const json calls = sandbox->requests();
  ASSERT_EQ(calls.size(), 1u) << calls.dump();
  EXPECT_EQ(calls[0]["target"], "/api/workspaces/acme/agents/agent-1/next-assignment");
  // The stage's role goes out as role_override, and the runner's only board as board_id.
  EXPECT_EQ(json::parse(calls[0]["body"].get<std::string>()),
            json({{"role_override", "implement"}, {"board_id", "b-na"}}));
}

// An answer without a card is final. It gives an empty result and not an error, and unlike a 404
// or a 500 it must not start the legacy search, so the POST is the only request.
TEST_F(DiscoveryTest, NoContentIsNoWorkWithoutSearchingBoards) {
  TestRunner& r = runner({"b-empty"});
  DataDrivenStrategy strategy(implementStage(), nullptr);
  auto got = strategy.discoverWithConfig(kBg, *r.loop);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(requestLines(*sandbox),
            std::vector<std::string>{"POST /api/workspaces/acme/agents/agent-1/next-assignment"});
}

// A 404 falls back silently, any other failure with a warning; the legacy search then asks
// for the agent's rework cards on every board before any new card, in board order.
TEST_F(DiscoveryTest, FallbackRunsTheLegacyQueriesInOrder) {
  // Rework means a card in an active column that already has this agent on it.
  const keldra::SearchCardsParams rework{
      .AssigneeID = "agent-1", .ColumnType = "active", .Limit = 10};
  // New work is any card without an assignee outside the done column. The stage's own column type
  // is not part of this query.
  const keldra::SearchCardsParams fresh{
      .ExcludeColumnType = "done", .HasAssignee = false, .Limit = 50};
  // Both boards are asked for rework before either is asked for new cards. Repositories are
  // fetched only for b-new, the board with the chosen card; b-empty has a repository as well, but
  // no card that needs it.
  const std::vector<std::string> want = {
      "POST /api/workspaces/acme/agents/agent-1/next-assignment",
      searchLine("b-empty", rework),
      searchLine("b-new", rework),
      searchLine("b-empty", fresh),
      searchLine("b-new", fresh),
      "GET /api/workspaces/acme/boards/b-new/git-repos",
  };
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    TestRunner& r = runner({"b-empty", "b-new"});
    // Takes away the fault of the round before, so that the 500 round is not still answered with
    // 404.
    sandbox->clearFaults();
    withoutNextAssignment(status);
    ::harbinet::testing::LogCapture logs;
    DataDrivenStrategy strategy(implementStage(), nullptr);
    auto got = strategy.discoverWithConfig(kBg, *r.loop);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->CardID, "n2");
    EXPECT_EQ(requestLines(*sandbox), want);
    EXPECT_EQ(
        logs.has(telemetry::Level::Warn, "next-assignment failed, falling back to legacy discover"),
        status != 404);
  }
}

// r2 is urgent, free and listed first, while r1 has no priority at all. r1 still wins, because the
// rework search runs first and its hit ends the discovery.
TEST_F(DiscoveryTest, ReworkComesBeforeNewWork) {
  TestRunner& r = runner({"b-rework"});
  withoutNextAssignment();
  DataDrivenStrategy strategy(implementStage(), nullptr);
  auto got = strategy.discoverWithConfig(kBg, *r.loop);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->CardID, "r1");
  EXPECT_TRUE(got->Rework);
  EXPECT_TRUE(got->Held);
  EXPECT_EQ(got->PRURL, "https://github.com/acme/rw/pull/7");
  EXPECT_EQ(got->PRBranch, "card/r1");
  // Unlike the new-card path, the rework path fills in the repository's ID and provider.
  EXPECT_EQ(got->GitRepoID, "repo-rw");
  EXPECT_EQ(got->GitRepoProvider, "github");
  EXPECT_EQ(got->GitRepoSlug, "rw");
  // The seed gives repo-rw no default branch, so "main" is a filled-in default.
  EXPECT_EQ(got->DefaultBranch, "main");
}

// Of the five cards, n4 is done and n0 is parked by its label. n1 is only medium, which leaves n2
// and n3, both urgent; the tie goes to n2, which comes first on the board.
TEST_F(DiscoveryTest, NewCardSearchTakesTheFirstOfTheHighestPriority) {
  TestRunner& r = runner({"b-new"});
  withoutNextAssignment();
  DataDrivenStrategy strategy(implementStage(), nullptr);
  auto got = strategy.discoverWithConfig(kBg, *r.loop);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // n0 is urgent too, but parked.
  EXPECT_EQ(got->CardID, "n2");
  EXPECT_FALSE(got->Rework);
  // The search reserves nothing. The card is not the agent's until a claim succeeds, and another
  // runner may get there first.
  EXPECT_FALSE(got->Held);
  // The new-card path leaves the pull request and the repository's identity out.
  EXPECT_EQ(got->PRURL, "");
  EXPECT_EQ(got->GitRepoID, "");
  // The seed does set require_branch_protection on this repository, and n2's description does have
  // a "PR:" line. The false and the empty texts therefore mean "not copied on this path", not
  // "absent on the platform".
  EXPECT_FALSE(got->RequireBranchProtection);
  EXPECT_EQ(got->GitRepoURL, "https://git.example.invalid/new.git");
  EXPECT_EQ(got->GitRepoSlug, "new");
}

// Three failures put a card into cooldown, for the hour that card_cooldown_hours sets. The end of
// the cooldown lets the card back in but does not wipe its count, so a single further failure
// blocks it again.
TEST_F(DiscoveryTest, FailureBookCoolsACardDown) {
  TestRunner& r = runner({"b-new"});
  withoutNextAssignment();
  DataDrivenStrategy strategy(implementStage(), nullptr);
  // ASSERT_TRUE needs a function that returns void, so a failed discovery is recorded with
  // EXPECT_TRUE and comes back as an empty ID, which then fails the caller's comparison too.
  auto pick = [&] {
    auto got = strategy.discoverWithConfig(kBg, *r.loop);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? got->CardID : std::string();
  };
  r.loop->RecordCardFailure("n2");
  r.loop->RecordCardFailure("n2");
  // Two failures are still below the limit.
  EXPECT_EQ(pick(), "n2");
  r.loop->RecordCardFailure("n2");
  EXPECT_EQ(pick(), "n3");
  // Moves the fixture's clock just past the one-hour cooldown, without any real waiting.
  clock.advance(61min);
  EXPECT_EQ(pick(), "n2");
  // This is the fourth failure in all. If the count had started afresh after the cooldown, one
  // failure would not be enough and n2 would be picked again.
  r.loop->RecordCardFailure("n2");
  EXPECT_EQ(pick(), "n3");
}

// No card here has a priority, so the first one in board order that passes the filters wins.
// Discovery does not claim, which is why all cases can share one runner and one set of cards.
TEST_F(DiscoveryTest, ColumnScanFilters) {
  struct Case {
    std::string name;
    json filters;
    std::string want;      // card ID, empty: none
    std::string wantRepo;  // the chosen repository's ID
    std::string wantSlug;
  };
  // Naming hero as the guard role replaces the default one, and agent-1 is on s1 only as review,
  // so s1 passes. The list case allows s1 as well, which leaves the label as the only reason to
  // pass it over; the empty entry in the list must not match it. The text "yes" does not switch
  // require_pr_url on, so s2 is taken although it has no pull request.
  const Case cases[] = {
      // A review stage never takes a card this agent already reviews.
      {"self guard by default", json::object(), "s2", "repo-web2", "web"},
      {"self guard switched off", {{"allow_self_participant", true}}, "s1", "repo-web2", "web"},
      {"explicit guard role", {{"skip_if_pipeline_role", "hero"}}, "s1", "repo-web2", "web"},
      {"pull request required", {{"require_pr_url", true}}, "s4", "repo-api", "api"},
      {"include label as text", {{"include_label", "ready"}}, "s4", "repo-api", "api"},
      {"include label as list",
       {{"include_label", {"", "ready"}}, {"allow_self_participant", true}},
       "s4",
       "repo-api",
       "api"},
      {"exclude label", {{"exclude_label", {"wip"}}}, "s3", "repo-web2", "web"},
      {"flags only count as booleans", {{"require_pr_url", "yes"}}, "s2", "repo-web2", "web"},
      {"no card carries the label", {{"include_label", "nope"}}, "", "", ""},
  };
  TestRunner& r = runner({"b-scan"});
  withoutNextAssignment();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataDrivenStrategy strategy(reviewScan(c.filters), nullptr);
    auto got = strategy.discoverWithConfig(kBg, *r.loop);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->CardID, c.want);
    // s4 names the slug api and so gets the board's second repository. The other cards name none
    // and fall to the first.
    EXPECT_EQ(got->GitRepoID, c.wantRepo);
    EXPECT_EQ(got->GitRepoSlug, c.wantSlug);
  }
}

TEST_F(DiscoveryTest, ColumnScanWithoutARepository) {
  TestRunner& r = runner({"b-norepo"});
  withoutNextAssignment();
  DataDrivenStrategy optional(reviewScan({{"require_git_repo", false}}), nullptr);
  auto got = optional.discoverWithConfig(kBg, *r.loop);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->CardID, "x1");
  EXPECT_EQ(got->GitRepoURL, "");
  // With no repository there is no "main" filled in either, so later steps must cope with an empty
  // branch as well as an empty URL.
  EXPECT_EQ(got->DefaultBranch, "");

  // Anything but a boolean leaves the repository required.
  DataDrivenStrategy required(reviewScan({{"require_git_repo", "no"}}), nullptr);
  got = required.discoverWithConfig(kBg, *r.loop);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // x1 is the only card and is passed over, which counts as no work and not as an error.
  EXPECT_TRUE(got->empty());
}

// A slug the board lacks: a single repository is still the card's, but among several the
// runner must not guess; the card is labelled for a human and the next card taken.
TEST_F(DiscoveryTest, UnresolvedRepositorySlug) {
  withoutNextAssignment();
  {
    TestRunner& r = runner({"b-slug"});
    ::harbinet::testing::LogCapture logs;
    DataDrivenStrategy strategy(implementStage(), nullptr);
    auto got = strategy.discoverWithConfig(kBg, *r.loop);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // u1 has high priority and u2 low, so getting u2 shows that u1 was considered first and then
    // skipped. u2 names no slug and takes the board's first repository.
    EXPECT_EQ(got->CardID, "u2");
    EXPECT_EQ(got->GitRepoURL, "https://git.example.invalid/w.git");
    auto warned = logs.find("card names a repository slug the board does not have — skipping card");
    ASSERT_TRUE(warned.has_value());
    EXPECT_EQ(warned->attrs.at("git_repo_slug"), "svc");
    // The label is written to the card on the platform, so it keeps the card out of later
    // discoveries and not just this one.
    EXPECT_EQ(card("u1")["labels"], json({"repo-slug-unresolved"}));
    // Labelled, the card stays out of the next discovery without another warning.
    ::harbinet::testing::LogCapture again;
    got = strategy.discoverWithConfig(kBg, *r.loop);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->CardID, "u2");
    // The second u2 alone would prove little, since the slug check would skip u1 again. The
    // missing warning shows that the label stopped u1 before that check.
    EXPECT_FALSE(
        again.find("card names a repository slug the board does not have — skipping card"));
  }
  {
    TestRunner& r = runner({"b-single"});
    DataDrivenStrategy strategy(implementStage(), nullptr);
    auto got = strategy.discoverWithConfig(kBg, *r.loop);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->CardID, "v1");
    EXPECT_EQ(got->GitRepoURL, "https://git.example.invalid/only.git");
    // The slug stays empty, neither the card's "svc" nor the repository's own "only". Code that
    // needs the repository must go by its URL here.
    EXPECT_EQ(got->GitRepoSlug, "");
  }
}

// The model that counts is the one in the first llm step, if that step names one, and otherwise
// the stage's own. When it is a tier name such as premium or low and the model is in use, the
// legacy search is refused and the tick finds no work. A concrete name such as opus goes through.
TEST_F(DiscoveryTest, TierAliasRefusesTheLegacyFallback) {
  struct Case {
    std::string name;
    std::function<void(keldra::StageConfig&)> shape;
    std::string want;
    std::string wantModel;
  };
  const Case cases[] = {
      {"tier with the model on",
       [](keldra::StageConfig& s) {
         s.llm.enabled = true;
         s.llm.model = "premium";
       },
       "", ""},
      {"tier with the model off", [](keldra::StageConfig& s) { s.llm.model = "premium"; }, "n2",
       "premium"},
      {"concrete model",
       [](keldra::StageConfig& s) {
         s.llm.enabled = true;
         s.llm.provider = "claude-cli";
         s.llm.model = "opus";
       },
       "n2", "opus"},
      {"tier in the first llm step",
       [](keldra::StageConfig& s) {
         // An llm step is enough to put the model in use: llm.enabled is not set here, and the
         // tier is still refused.
         s.lifecycle = {{.name = "think", .kind = "llm", .params = json{{"model", "low"}}}};
       },
       "", ""},
      {"first llm step overrides a tier",
       [](keldra::StageConfig& s) {
         s.llm.model = "mid";
         // The git_setup step is skipped in the search for the first llm step. That step's sonnet
         // replaces the stage's mid, and the premium in the later step has no say.
         s.lifecycle = {{.name = "fetch", .kind = "git_setup"},
                        {.name = "think", .kind = "llm", .params = json{{"model", "sonnet"}}},
                        {.name = "again", .kind = "llm", .params = json{{"model", "premium"}}}};
       },
       "n2", "sonnet"},
  };
  TestRunner& r = runner({"b-new"});
  withoutNextAssignment();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keldra::StageConfig stage = implementStage();
    c.shape(stage);
    // The runner and its sandbox serve all cases, so the log is emptied to let the request count
    // below cover this case alone.
    sandbox->clearRequests();
    DataDrivenStrategy strategy(stage, nullptr);
    auto got = strategy.discoverWithConfig(kBg, *r.loop);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->CardID, c.want);
    if (c.want.empty()) {
      // The one request is the next-assignment call, which shows that the refusal comes before any
      // search and not after a card was found.
      EXPECT_EQ(requestLines(*sandbox).size(), 1u) << "no board may be searched";
    } else {
      ASSERT_TRUE(got->AssignmentLLM.has_value());
      // On the legacy path the routing is taken from the stage's configuration. With the model
      // off, a tier name is passed along unchanged.
      EXPECT_EQ(got->AssignmentLLM->model, c.wantModel);
    }
  }
}

// The strategy name is only looked at in the legacy search, so next-assignment has to be out of
// the way to reach it. A bad name is an error and not an empty result, which keeps it apart from a
// board without work.
TEST_F(DiscoveryTest, UnknownStrategyFails) {
  TestRunner& r = runner({"b-new"});
  withoutNextAssignment();
  keldra::StageConfig stage = implementStage();
  stage.discover.strategy = "random_pick";
  DataDrivenStrategy strategy(stage, nullptr);
  auto got = strategy.discoverWithConfig(kBg, *r.loop);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "unknown discover strategy: random_pick");
}

TEST(DiscoveryFilters, GuardRole) {
  struct Case {
    std::string name;
    std::string columnType;
    json filters;
    std::string want;
  };
  // The cases follow the order of precedence: pipeline role, participant role, skip_self_reviewed
  // with its fixed "reviewer", then the stage's own role in a review column. An empty text counts
  // as not set and falls through to the next rule. An empty result means no guard, so the agent's
  // own part in a card does not rule it out.
  const Case cases[] = {
      {"pipeline role first",
       "review",
       {{"skip_if_pipeline_role", "coder"}, {"skip_if_participant_role", "hero"}},
       "coder"},
      {"participant role next", "backlog", {{"skip_if_participant_role", "hero"}}, "hero"},
      {"self reviewed", "backlog", {{"skip_self_reviewed", true}}, "reviewer"},
      {"empty texts do not count", "backlog", {{"skip_if_pipeline_role", ""}}, ""},
      {"review column defaults to the role", "review", json::object(), "audit"},
      {"allowed self participation", "review", {{"allow_self_participant", true}}, ""},
      {"other columns have no guard", "backlog", json::object(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keldra::StageConfig s;
    s.role = "audit";
    s.discover.column_type = c.columnType;
    s.discover.filters = c.filters;
    EXPECT_EQ(selfParticipationGuardRole(s), c.want);
  }
}

TEST(DiscoveryFilters, PullRequestFromDescription) {
  struct Case {
    std::string description, url, branch;
  };
  // Spaces around a "PR:" line are trimmed. A GitHub pull link earlier in the text is taken over a
  // later "PR:" line, so the third case gives pull/5 and not pr/9. Without the https scheme the
  // link does not count, and text with no match gives empty strings.
  const Case cases[] = {
      {"text\n---\nBranch: card/a\nPR: https://git.example.invalid/pr/1",
       "https://git.example.invalid/pr/1", "card/a"},
      {"  PR: https://x/pr/2  \n", "https://x/pr/2", ""},
      {"see https://github.com/o/r/pull/5 now\nPR: https://x/pr/9", "https://github.com/o/r/pull/5",
       ""},
      {"the github.com/o/r/pull/5 page", "", ""},
      {"nothing here", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(extractPRURL(c.description), c.url);
    EXPECT_EQ(extractPRBranch(c.description), c.branch);
  }
}

}  // namespace
}  // namespace harbinet::workloop
