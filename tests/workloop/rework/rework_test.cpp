// A rejected card's rework, end to end: keldra-sandbox as the platform, a real bare
// repository behind the sandbox's Gitea forge with the card's open pull request, and the fake
// agent played as `claude` for the mediator and the rework. What each outcome leaves on the
// platform, the forge and the checkout is read back.
#include <gtest/gtest.h>

#include <algorithm>

#include "forge/provider.h"
#include "llm/claude_cli.h"
#include "testing/fake_agent.h"
#include "workloop/ship/ship.h"
#include "workloop/ship_fixture.h"

namespace harbinet::workloop {
namespace {

using ::harbinet::testing::WriteFile;
using nlohmann::json;

json answer(const std::string& text, json before = json::array()) {
  json steps = json::array({{{"system_init", json::object()}}});
  for (const json& s : before) steps.push_back(s);
  steps.push_back({{"result", {{"text", text}, {"usage", {{"input_tokens", 500}}}}}});
  return steps;
}

// The mediator's plan and the rework's own answer, told apart by their prompts.
json scenario(const json& mediator, const json& rework) {
  // The rework prompt quotes the mediator's plan, so its own words come first.
  return {{"scenarios",
           {{{"when", {{"prompt_contains", "reworking a card"}}}, {"steps", rework}},
            {{"when", {{"prompt_contains", "execution mediator"}}}, {"steps", mediator}}}}};
}

json plan(const std::string& text) {
  return answer(json({{"action_plan", text}, {"escalate", false}}).dump());
}

json fixes(const std::string& file) {
  return answer(R"({"status": "done", "summary": "fixed the review's findings"})",
                {{{"write_file", {{"path", file}, {"content", "fixed\n"}}}}});
}

class Rework : public ShipFixture {
 protected:
  void SetUp() override {
    forgeKind_ = forge_;
    auto claude = std::make_shared<llm::ClaudeCLI>();
    claude->ClaudeBin = "claude";
    provider_ = claude;
    if (!editConfig_) editConfig_ = [](config::Config& cfg) { cfg.Git.ForceWithLease = true; };
    ShipFixture::SetUp();
    card_.DefaultBranch = "main";
    card_.Rework = true;
  }

  // The card's first implementation, shipped with its pull request (as a review found it).
  void FirstImplementation() {
    SetUpBranch("add-search");
    WriteFile(checkout_ + "/search.txt", "search\n");
    ASSERT_TRUE(mgr_->CommitAll(ctx_, checkout_, "feat(card-1): Add search").has_value());
    ASSERT_TRUE(mgr_->Push(ctx_, checkout_).has_value());
    auto url = loop_->Forge()->OpenChange(
        ctx_, checkout_,
        {.Title = "Add search", .Body = "Implements card card-1", .TargetBranch = "main"});
    ASSERT_TRUE(url.has_value()) << url.error().message();
    ASSERT_TRUE(
        ship(ctx_, *loop_, card_, StartExecution("implement_card"), branch_, *url, "review", {})
            .has_value());
    card_.PRURL = *url;
    card_.PRBranch = branch_;
    mgr_->Cleanup(ctx_, checkout_, branch_, "main");
  }

  base::Status Tick() {
    auto s = StrategyFor("implement");
    base::ContextWithCancel card = loop_->CardDeadline(ctx_);
    return s->tickRework(ctx_, card.ctx, *loop_, card_);
  }

  std::vector<json> ReworkExecutions() {
    std::vector<json> out;
    const json state = sandbox_->state();
    for (const json& e : state["executions"]) {
      if (e.value("action", "") == "rework_card") out.push_back(e);
    }
    return out;
  }

  // The road of a rework that ships, on the fixture's forge.
  void ReworkShipsOnTheSameBranchAndPullRequest();

  std::string forge_ = "gitea";
  testing::FakeAgent fake_;
  testing::ScopedEnv sandboxEnv_{"IS_SANDBOX", "1"};
};

class ReworkOnGitHub : public Rework {
 protected:
  void SetUp() override {
    forge_ = "github";
    Rework::SetUp();
  }
};

TEST_F(Rework, FixesTheSameBranchAndSendsTheSamePullRequestBackToReview) {
  ReworkShipsOnTheSameBranchAndPullRequest();
}

TEST_F(ReworkOnGitHub, FixesTheSameBranchAndSendsTheSamePullRequestBackToReview) {
  ReworkShipsOnTheSameBranchAndPullRequest();
}

void Rework::ReworkShipsOnTheSameBranchAndPullRequest() {
  FirstImplementation();
  const std::string first = RemoteRev("runner/add-search");
  // The title was edited after the first ship: the branch of the pull request still counts.
  card_.Title = "Add fuzzy search";
  fake_.setScenario(scenario(plan("PERSISTENT BLOCKING ISSUES:\n- search.txt — empty results"),
                             fixes("fix.txt")));
  auto st = Tick();
  ASSERT_TRUE(st.has_value()) << st.error().message();

  EXPECT_EQ(Card("card-1")["column_type"], "review");
  ASSERT_EQ(Pulls().size(), 1u) << "a second pull request was opened";
  const std::string reworked = RemoteRev("runner/add-search");
  EXPECT_NE(reworked, first);
  // One commit on top of main, holding the first work and the fix.
  EXPECT_EQ(Git(tmp_.path().string(),
                {"--git-dir=" + bare_, "rev-list", "--count", "main..runner/add-search"}),
            "1");
  EXPECT_EQ(Git(tmp_.path().string(), {"--git-dir=" + bare_, "show", "runner/add-search:fix.txt"}),
            "fixed");
  EXPECT_EQ(RemoteRev("runner/add-fuzzy-search"), "");
  auto execs = ReworkExecutions();
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(execs[0]["status"], "completed");
  EXPECT_EQ(execs[0]["output_summary"],
            "Rework shipped: branch=runner/add-search pr=" + card_.PRURL);
  // The rework prompt carries the mediator's plan.
  bool planned = false;
  for (const json& inv : fake_.records("invocation")) {
    planned =
        planned || inv.value("prompt", "").find("search.txt — empty results") != std::string::npos;
  }
  EXPECT_TRUE(planned);
  EXPECT_EQ(loop_->CardReworkCount("card-1"), 0);
}

TEST_F(Rework, EscalationRaisesFailuresToTheThresholdWithoutAnExecution) {
  FirstImplementation();
  fake_.setScenario(scenario(
      answer(R"({"action_plan": "No review history found", "escalate": true})"), fixes("x.txt")));
  auto st = Tick();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(ReworkExecutions().empty());
  EXPECT_EQ(Card("card-1")["column_type"], "review");
  EXPECT_TRUE(loop_->IsCardBlocked("card-1"));
}

TEST_F(Rework, TwoReworksWithoutChangesBlockTheCardAndAShipInBetweenResetsTheCount) {
  FirstImplementation();
  const json nothing = answer(R"({"status": "done", "summary": "nothing to change"})");
  // Nothing, a fix, nothing: no block yet.
  for (const json& rework : {nothing, fixes("a.txt"), nothing}) {
    fake_.setScenario(scenario(plan("plan"), rework));
    ASSERT_TRUE(Tick().has_value());
    EXPECT_NE(Card("card-1")["column_type"], "blocked");
  }
  EXPECT_EQ(ReworkExecutions().back()["status"], "skipped");
  EXPECT_EQ(loop_->NoChangeReworkCount("card-1"), 1);
  // A second one in a row blocks it.
  fake_.setScenario(scenario(plan("plan"), nothing));
  ASSERT_TRUE(Tick().has_value());
  const json card = Card("card-1");
  EXPECT_EQ(card["column_type"], "blocked");
  EXPECT_EQ(ReworkExecutions().back()["status"], "failed");
  EXPECT_EQ(loop_->CardReworkCount("card-1"), 3);
}

TEST_F(Rework, AVanishedBranchIsCreatedAfresh) {
  FirstImplementation();
  Git(tmp_.path().string(), {"--git-dir=" + bare_, "branch", "-D", "runner/add-search"});
  fake_.setScenario(scenario(plan("plan"), fixes("again.txt")));
  ASSERT_TRUE(Tick().has_value());
  EXPECT_EQ(
      Git(tmp_.path().string(), {"--git-dir=" + bare_, "show", "runner/add-search:again.txt"}),
      "fixed");
  EXPECT_EQ(Card("card-1")["column_type"], "review");
}

TEST_F(Rework, AnAlreadyMergedPullRequestMovesTheCardToDone) {
  FirstImplementation();
  ASSERT_TRUE(loop_->Forge()->Merge(ctx_, checkout_, card_.PRURL, {"merge"}).has_value());
  fake_.setScenario(scenario(plan("plan"), fixes("x.txt")));
  ASSERT_TRUE(Tick().has_value());
  EXPECT_EQ(Card("card-1")["column_type"], "done");
  EXPECT_TRUE(ReworkExecutions().empty());
  EXPECT_TRUE(fake_.records("invocation").empty());
}

// Commits a person pushed to the branch since the runner fetched it are never overwritten:
// the lease refuses the push and the rework fails to the backlog, saying so.
TEST_F(Rework, APushThatWouldOverwriteSomeoneElsesCommitsFailsTheRework) {
  FirstImplementation();
  // The rework's agent run is where the person's push lands: after the runner's fetch.
  const std::string other = tmp_.sub("person");
  Git(tmp_.path().string(), {"clone", "-q", "--branch", "runner/add-search", bare_, other});
  WriteFile(other + "/theirs.txt", "theirs\n");
  Git(other, {"add", "theirs.txt"});
  Git(other, {"-c", "user.name=p", "-c", "user.email=p@x", "commit", "-qm", "theirs"});
  json rework = answer(
      R"({"status": "done", "summary": "fixed"})",
      {{{"write_file", {{"path", "mine.txt"}, {"content", "mine\n"}}}},
       {{"run", {{"argv", {"git", "-C", other, "push", "-q", "origin", "runner/add-search"}}}}}});
  fake_.setScenario(scenario(plan("plan"), rework));
  auto st = Tick();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("git force-push")) << st.error().message();
  EXPECT_EQ(
      Git(tmp_.path().string(), {"--git-dir=" + bare_, "show", "runner/add-search:theirs.txt"}),
      "theirs");
  EXPECT_EQ(Card("card-1")["column_type"], "backlog");
  EXPECT_EQ(ReworkExecutions().back()["status"], "failed");
}

TEST_F(Rework, ABlockedReworkParksTheCard) {
  FirstImplementation();
  fake_.setScenario(scenario(
      plan("plan"), answer(R"({"status": "blocked", "summary": "needs the search service"})")));
  ASSERT_TRUE(Tick().has_value());
  const json card = Card("card-1");
  EXPECT_EQ(card["column_type"], "blocked");
  EXPECT_EQ(ReworkExecutions().back()["status"], "aborted");
}

}  // namespace
}  // namespace harbinet::workloop
