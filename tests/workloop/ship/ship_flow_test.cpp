// The commit, push, pull-request and ship flows on the sandbox platform, a real bare
// repository and the scripted gh.
#include <gtest/gtest.h>

#include "forge/provider.h"
#include "git/manager.h"
#include "workloop/loop/card_text.h"
#include "workloop/prompts/budget_suspend.h"
#include "workloop/ship/ship.h"
#include "workloop/ship_fixture.h"

namespace harbinet::workloop {
namespace {

using ::harbinet::testing::WriteFile;
using nlohmann::json;

// Builds the result of an implement pass that finished normally. Both texts surface later: the
// summary goes into the pull request body and into the no-changes note, and the note quotes the
// raw output as well.
llmStageResult implemented(std::string summary) {
  llmStageResult r;
  r.implResult.emplace();
  r.implResult->Status = "done";
  r.implResult->Summary = std::move(summary);
  r.rawOutput = "agent output";
  return r;
}

// The decision is stored twice, in the parsed review result and in the stage result. The first
// assignment copies the string and the last one moves it, so swapping them would leave the parsed
// decision built from a moved-from string.
llmStageResult reviewed(std::string decision, std::string findings) {
  llmStageResult r;
  r.reviewResult.emplace();
  r.reviewResult->Decision = decision;
  r.reviewResult->Findings = std::move(findings);
  r.decision = std::move(decision);
  return r;
}

// The logger is a function-local static, so it is built on the first call and not during static
// initialization, and the returned reference stays valid through every test.
const telemetry::Logger& cardLog() {
  static const telemetry::Logger logger = log::logger();
  return logger;
}

using ShipFlow = ShipFixture;

// The same flows through either forge.
class ShipForges : public ShipFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  // The forge kind has to be in place before the base SetUp runs, otherwise the fixture would be
  // set up without the test's parameter.
  void SetUp() override {
    forgeKind_ = GetParam();
    ShipFixture::SetUp();
  }
};

// Each TEST_P below runs once per name. The ShipFlow tests stay outside this because they script
// or inspect gh directly.
INSTANTIATE_TEST_SUITE_P(Forges, ShipForges, ::testing::Values("github", "gitea"));

// Walks a whole implement pass in its two steps: gitCommitAndPush puts the work on the remote
// branch, then postActionWithConfig opens the pull request and ships the card. Both steps get the
// same result object, branch and execution.
TEST_P(ShipForges, ImplementEndsInPushedBranchPullRequestBlockAndMove) {
  auto implement = StrategyFor("implement");
  // The branch name comes from the strategy's own prefix and the card's title, and the assertion
  // below pins the outcome as runner/add-search. The later expectations on the pull request, the
  // card and the summary rely on that name.
  SetUpBranch(sanitizeBranch(card_.CardID, implement->config().git.branch_prefix + card_.Title));
  ASSERT_EQ(branch_, "runner/add-search");
  const std::string exec = StartExecution("implement_card");
  // The tick's cost reached the execution before the ship; the ship must not lose it.
  ASSERT_TRUE(client_->UpdateExecutionCost(ctx_, "agent-1", exec, 1234, 0.42).has_value());
  // The file is left uncommitted on purpose, so the flow has to make the commit itself.
  WriteFile(checkout_ + "/search.txt", "search\n");
  // The cleanup only counts its calls and touches nothing, so any change of branch seen in the
  // checkout was made by the flow.
  int cleanups = 0;
  CleanupFn cleanup = [&] { ++cleanups; };

  llmStageResult result = implemented("Added search.");
  auto finished = gitCommitAndPush(ctx_, ctx_, *implement, *loop_, card_, exec, checkout_, branch_,
                                   recovered_, cleanup, cardLog(), result);
  ASSERT_TRUE(finished.has_value()) << finished.error().message();
  // The bool says whether the pass is already over. False means there is pushed work and the post
  // actions must follow; a pass without changes returns true.
  EXPECT_FALSE(*finished);
  ASSERT_FALSE(RemoteRev(branch_).empty());
  // The subject is built from the card's ID and title, not from the agent's summary.
  EXPECT_EQ(RemoteSubject(RemoteRev(branch_)), "feat(card-1): Add search");

  auto st = postActionWithConfig(ctx_, ctx_, *implement, *loop_, card_, exec, checkout_, branch_,
                                 result, std::nullopt, cleanup, cardLog());
  ASSERT_TRUE(st.has_value()) << st.error().message();

  auto pulls = Pulls();
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0]["head"], "runner/add-search");
  // The body joins a line naming the card with the agent's summary, separated by a blank line.
  EXPECT_EQ(pulls[0]["body"], "Implements card card-1\n\nAdded search.");
  const json card = Card("card-1");
  EXPECT_EQ(card["column_type"], "review");
  EXPECT_EQ(card["pr_url"], PullURL(1));
  EXPECT_EQ(card["branch_name"], "runner/add-search");
  // The ship block is appended under the card's original description, which has to survive
  // unchanged above the rule.
  const std::string shipped =
      "Search the widgets.\n\n---\nBranch: runner/add-search\nPR: " + PullURL(1);
  EXPECT_EQ(card["description"], shipped);
  const json execution = Execution(exec);
  EXPECT_EQ(execution["status"], "completed");
  EXPECT_EQ(execution["output_summary"], "Shipped: branch=runner/add-search pr=" + PullURL(1));
  EXPECT_EQ(execution["tokens_used"], 1234);
  EXPECT_DOUBLE_EQ(execution["cost_usd"].get<double>(), 0.42);
  EXPECT_EQ(Git(checkout_, {"rev-parse", "--abbrev-ref", "HEAD"}), "main");
  // The post actions end on the default branch themselves; the cleanup is for failures.
  EXPECT_EQ(cleanups, 0);

  // Shipping again (a second pass, say) writes no second block.
  ASSERT_TRUE(ship(ctx_, *loop_, card_, exec, branch_, PullURL(1), "review", {}).has_value());
  EXPECT_EQ(Card("card-1")["description"], shipped);
}

// An approved review merges the card's pull request through the forge; the card moves to
// the approve branch's column and the review's execution completes.
TEST_P(ShipForges, ApprovedReviewMergesThroughTheForge) {
  // The implement side is done by hand here with the manager and the forge, so that the test
  // exercises only the review's post actions.
  SetUpBranch("add-search");
  WriteFile(checkout_ + "/search.txt", "search\n");
  ASSERT_TRUE(mgr_->CommitAll(ctx_, checkout_, "feat(card-1): Add search").has_value());
  ASSERT_TRUE(mgr_->Push(ctx_, checkout_).has_value());
  auto url = loop_->Forge()->OpenChange(
      ctx_, checkout_,
      {.Title = "Add search", .Body = "Implements card card-1", .TargetBranch = "main"});
  ASSERT_TRUE(url.has_value()) << url.error().message();
  // Shipping first puts the card in the review column with its pull request recorded, which is the
  // state a review starts from.
  ASSERT_TRUE(
      ship(ctx_, *loop_, card_, StartExecution("implement_card"), branch_, *url, "review", {})
          .has_value());

  auto review = StrategyFor("review");
  // The review works on a copy of the card that carries the pull request's URL and branch, as it
  // would when discovered after a ship. The fixture's own card has neither set by this test.
  DiscoverResult card = card_;
  card.PRURL = *url;
  card.PRBranch = branch_;
  const std::string exec = StartExecution("review_card");
  llmStageResult result = reviewed("approve", "Looks right.");
  auto st = postActionWithConfig(ctx_, ctx_, *review, *loop_, card, exec, checkout_, branch_,
                                 result, std::nullopt, {}, cardLog());
  ASSERT_TRUE(st.has_value()) << st.error().message();

  ASSERT_EQ(Pulls().size(), 1u);
  EXPECT_EQ(Pulls()[0]["merged"], true);
  // Reading the tip of main in the bare repository proves that the merge really landed there,
  // beyond the pull request being marked as merged. The subject is the pull request's title with
  // its number.
  EXPECT_EQ(RemoteSubject(RemoteRev("main")), "Add search (#1)");
  EXPECT_EQ(Card("card-1")["column_type"], "done");
  EXPECT_EQ(Execution(exec)["status"], "completed");
  EXPECT_EQ(Execution(exec)["output_summary"], "Review: approve");
  // review_mode "platform" mirrors the findings as a comment.
  EXPECT_EQ(Comments(), std::vector<std::string>{"Looks right."});
}

TEST_F(ShipFlow, FailedPullRequestStillShipsWithTheWarning) {
  // The rule matches only calls that begin with "pr create", so the push still succeeds and
  // opening the pull request is the one step that fails.
  gh_->setScenario(
      {{"repo", "acme/widgets"},
       {"remote", bare_},
       {"rules", {{{"args", {"pr", "create"}}, {"stderr", "HTTP 502\n"}, {"exit", 1}}}}});
  auto implement = StrategyFor("implement");
  SetUpBranch("add-search");
  const std::string exec = StartExecution("implement_card");
  WriteFile(checkout_ + "/search.txt", "search\n");
  llmStageResult result = implemented("Added search.");
  ASSERT_TRUE(gitCommitAndPush(ctx_, ctx_, *implement, *loop_, card_, exec, checkout_, branch_,
                               recovered_, {}, cardLog(), result)
                  .has_value());
  // The status must be a success: losing the pull request is recorded as a warning on the
  // execution and does not fail the pass.
  ASSERT_TRUE(postActionWithConfig(ctx_, ctx_, *implement, *loop_, card_, exec, checkout_, branch_,
                                   result, std::nullopt, {}, cardLog())
                  .has_value());
  const json card = Card("card-1");
  EXPECT_EQ(card["column_type"], "review");
  // The key must be absent altogether, not present with an empty value, while the card still moves
  // to review.
  EXPECT_FALSE(card.contains("pr_url"));
  const json execution = Execution(exec);
  EXPECT_EQ(execution["status"], "completed");
  ASSERT_EQ(execution["ship_warnings"].size(), 1u);
  EXPECT_TRUE(execution["ship_warnings"][0].get<std::string>().starts_with("PR creation failed: "));
}

// A pass that produced nothing leaves its diagnostics; the second in a row blocks the card,
// even though the failure threshold (3) is not reached by failures alone.
TEST_F(ShipFlow, NoChangesWriteTheNoteAndTheSecondPassBlocks) {
  auto implement = StrategyFor("implement");
  SetUpBranch("add-search");
  // 2500 characters are longer than what the note keeps, so the test sees the cut: the first 2000
  // followed by "..." inside the code fence.
  const std::string rawOutput(2500, 'x');

  const std::string first = StartExecution("implement_card");
  llmStageResult result = implemented("Nothing to do, I think.");
  result.rawOutput = rawOutput;
  int cleanups = 0;
  // Nothing was written or committed after the branch was set up, so there is neither a dirty tree
  // nor a commit to push.
  auto finished = gitCommitAndPush(
      ctx_, ctx_, *implement, *loop_, card_, first, checkout_, branch_, recovered_,
      [&] { ++cleanups; }, cardLog(), result);
  ASSERT_TRUE(finished.has_value()) << finished.error().message();
  // True tells the caller that the pass has ended here: the failure is already routed, and the
  // post actions must not run.
  EXPECT_TRUE(*finished);
  EXPECT_EQ(cleanups, 1);
  auto notes = NotesOf("card-1");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["title"], "Implement: no changes produced");
  EXPECT_EQ(notes[0]["kind"], "system");
  const std::string body = notes[0]["content"];
  EXPECT_TRUE(
      body.starts_with("**implement produced no code changes** (failure_class: no_changes)"))
      << body;
  EXPECT_NE(body.find("## LLM summary\n\nNothing to do, I think.\n\n"), std::string::npos) << body;
  EXPECT_NE(body.find("```\n" + std::string(2000, 'x') + "...\n```"), std::string::npos);
  EXPECT_EQ(Execution(first)["status"], "failed");
  EXPECT_EQ(Card("card-1")["column_type"], "backlog");
  // The count is 1 after the first pass, below the threshold of 3, so the block after the second
  // pass can only come from the run of passes without changes.
  EXPECT_EQ(loop_->CardFailureCount("card-1"), 1);
  EXPECT_TRUE(gh_->callsStartingWith({"pr", "create"}).empty());

  const std::string second = StartExecution("implement_card");
  // The second pass reuses the same loop, card and result with a fresh execution. The loop object
  // must be the same one, since the test reads the card's failure count and block state from it.
  finished = gitCommitAndPush(
      ctx_, ctx_, *implement, *loop_, card_, second, checkout_, branch_, recovered_,
      [&] { ++cleanups; }, cardLog(), result);
  ASSERT_TRUE(finished.has_value());
  EXPECT_TRUE(*finished);
  const json card = Card("card-1");
  EXPECT_EQ(card["column_type"], "blocked");
  EXPECT_EQ(card["labels"], json({"blocked"}));
  EXPECT_EQ(Execution(second)["status"], "failed");
  EXPECT_EQ(Execution(second)["error_message"],
            "implement produced no code changes 2 ticks in a row — blocking card for human review");
  // The block is checked on the loop too, because the platform's column and the loop's own view of
  // the card have to agree.
  EXPECT_TRUE(loop_->IsCardBlocked("card-1"));
}

// Work the agent committed itself still ships when the working tree is clean.
TEST_F(ShipFlow, CommittedWorkWithACleanTreeIsPushedAndShipped) {
  auto implement = StrategyFor("implement");
  SetUpBranch("add-search");
  WriteFile(checkout_ + "/search.txt", "search\n");
  Git(checkout_, {"add", "search.txt"});
  Git(checkout_, {"commit", "-q", "-m", "agent's own commit"});
  const std::string exec = StartExecution("implement_card");
  llmStageResult result = implemented("Added search.");
  auto finished = gitCommitAndPush(ctx_, ctx_, *implement, *loop_, card_, exec, checkout_, branch_,
                                   recovered_, {}, cardLog(), result);
  ASSERT_TRUE(finished.has_value()) << finished.error().message();
  EXPECT_FALSE(*finished);
  // The agent's subject is still at the tip, which shows that the flow pushed the existing commit
  // and put none of its own on top.
  EXPECT_EQ(RemoteSubject(RemoteRev(branch_)), "agent's own commit");
  EXPECT_TRUE(NotesOf("card-1").empty());
}

// A push the remote refuses is a stage failure: no pull request, no ship, no "completed",
// whether the flow committed the work or found it committed already.
TEST_F(ShipFlow, RejectedPushIsRoutedAsAFailureAndNeverShipped) {
  for (bool agentCommitted : {false, true}) {
    SCOPED_TRACE(agentCommitted ? "work committed by the agent" : "work committed by the flow");
    // A branch named like the work branch's directory makes the remote refuse the new ref.
    const std::string name = agentCommitted ? "second" : "first";
    // Git cannot hold a ref that is both a name and a directory. With runner/first present on the
    // remote, pushing runner/first/work has to fail; the second round does the same with
    // runner/second.
    Git(tmp_.path().string(), {"--git-dir=" + bare_, "branch", "-f", "runner/" + name, "main"});
    SetUpBranch(name + "/work");
    WriteFile(checkout_ + "/search.txt", "search " + name + "\n");
    if (agentCommitted) {
      Git(checkout_, {"add", "search.txt"});
      Git(checkout_, {"commit", "-q", "-m", "agent's own commit"});
    }
    auto implement = StrategyFor("implement");
    const std::string exec = StartExecution("implement_card");
    llmStageResult result = implemented("Added search.");
    int cleanups = 0;
    auto finished = gitCommitAndPush(
        ctx_, ctx_, *implement, *loop_, card_, exec, checkout_, branch_, recovered_,
        [&] { ++cleanups; }, cardLog(), result);
    ASSERT_FALSE(finished.has_value());
    // The prefix names the step that failed, and the same text has to reach the execution's error
    // message below.
    EXPECT_TRUE(finished.error().message().starts_with("git push: ")) << finished.error().message();
    EXPECT_EQ(cleanups, 1);
    EXPECT_TRUE(RemoteRev(branch_).empty());
    const json execution = Execution(exec);
    EXPECT_EQ(execution["status"], "failed");
    EXPECT_TRUE(execution["error_message"].get<std::string>().starts_with("git push: "));
    EXPECT_EQ(Card("card-1")["column_type"], "backlog");
    EXPECT_FALSE(Card("card-1").contains("pr_url"));
    EXPECT_TRUE(gh_->callsStartingWith({"pr", "create"}).empty());
    // The cleanup passed above only counts, so the checkout is put back on main by hand before the
    // next round sets up its own branch.
    Git(checkout_, {"checkout", "-q", "main"});
  }
  // Each of the two rounds adds exactly one failure, so the way the work was committed makes no
  // difference to the count.
  EXPECT_EQ(loop_->CardFailureCount("card-1"), 2);
}

// Checks when a failed turn's committed work may still ship. The function returns whether it
// salvaged; on false the card, the forge and the execution's route are left to the caller.
TEST_F(ShipFlow, SalvageShipsCommittedWorkOfAFailedTurn) {
  struct Case {
    std::string name;
    bool emptyTurn;
    std::vector<std::string> labels;
    bool salvaged;
  };
  // The cases share one checkout, branch and card, so their order matters. The two that must
  // refuse come first and have to leave everything as it was; the last one ships and moves the
  // card to review.
  const Case cases[] = {
      {"a turn that never ran leaves leftovers alone", true, {}, false},
      {"a card set aside for its budget waits", false, {std::string(kBudgetSuspendedLabel)}, false},
      {"committed work of a failed turn ships", false, {}, true},
  };
  auto implement = StrategyFor("implement");
  SetUpBranch("add-search");
  WriteFile(checkout_ + "/search.txt", "search\n");
  Git(checkout_, {"add", "search.txt"});
  Git(checkout_, {"commit", "-q", "-m", "agent's own commit"});
  // Left uncommitted when the turn broke off: the salvage commits it too.
  WriteFile(checkout_ + "/more.txt", "more\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps the budget label of the second case from reaching the
    // third.
    DiscoverResult card = card_;
    card.Labels = c.labels;
    const std::string exec = StartExecution("implement_card");
    bool salvaged = salvageCommittedImplement(ctx_, *implement, *loop_, card, exec, checkout_,
                                              branch_, recovered_, c.emptyTurn,
                                              base::Error("agent exited with status 1"), cardLog());
    EXPECT_EQ(salvaged, c.salvaged);
    // The recorded calls add up over the whole test, so zero in the first two cases and one in the
    // last also proves that no earlier case opened a pull request.
    EXPECT_EQ(gh_->callsStartingWith({"pr", "create"}).size(), c.salvaged ? 1u : 0u);
    EXPECT_EQ(Card("card-1")["column_type"], c.salvaged ? "review" : "active");
    if (c.salvaged) {
      // A failed turn has no summary to quote, so a fixed sentence takes its place in the pull
      // request body.
      EXPECT_EQ(gh_->callsStartingWith({"pr", "create"})[0].stdinText,
                "Implements card card-1\n\nImplement pass ended early; work salvaged from the "
                "pushed branch.");
      EXPECT_EQ(Card("card-1")["pr_url"], PullURL(1));
      EXPECT_EQ(Execution(exec)["status"], "completed");
      // The tip is the flow's own commit, made for more.txt on top of the agent's commit, which is
      // why the subject differs from the one the agent wrote.
      EXPECT_EQ(RemoteSubject(RemoteRev(branch_)), "feat(card-1): Add search");
      EXPECT_EQ(Git(checkout_, {"rev-parse", "--abbrev-ref", "HEAD"}), "main");
    }
  }
}

TEST_F(ShipFlow, MergeTheForgeRefusesRoutesTheCardToBlockedWithANote) {
  // The refusal says that the pull request cannot be merged as it stands, so one attempt is enough
  // to block the card. The next test has a server error instead, which earns retries.
  gh_->setScenario({{"repo", "acme/widgets"},
                    {"remote", bare_},
                    {"rules",
                     {{{"args", {"pr", "merge"}},
                       {"stderr", "Pull request #1 is not mergeable: required checks failed\n"},
                       {"exit", 1}}}}});
  SetUpBranch("add-search");
  WriteFile(checkout_ + "/search.txt", "search\n");
  ASSERT_TRUE(mgr_->CommitAll(ctx_, checkout_, "feat(card-1): Add search").has_value());
  ASSERT_TRUE(mgr_->Push(ctx_, checkout_).has_value());
  auto url = mgr_->CreatePR(ctx_, checkout_, "Add search", "Implements card card-1", "main");
  ASSERT_TRUE(url.has_value()) << url.error().message();
  DiscoverResult card = card_;
  card.PRURL = *url;
  card.PRBranch = branch_;
  llmStageResult result = reviewed("approve", "");
  auto st = postActionWithConfig(ctx_, ctx_, *StrategyFor("review"), *loop_, card,
                                 StartExecution("review_card"), checkout_, branch_, result,
                                 std::nullopt, {}, cardLog());
  // A refused merge is an outcome the flow handles by routing the card, so it returns success and
  // the result is visible only on the card.
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(Card("card-1")["column_type"], "blocked");
  EXPECT_EQ(Card("card-1")["verdict"]["decision"], "merge-blocked");
  // The tip of main is still the commit from before the work, so nothing was merged.
  EXPECT_EQ(RemoteSubject(RemoteRev("main")), "first");
}

// A forge that keeps answering a merge with a transient error leaves the card in review for a
// retry (each costs a review run) only a few times in a row; then the card goes to a person.
TEST_F(ShipFlow, RepeatedTransientMergeFailuresEndInBlocked) {
  // The rule has no limit, so every merge attempt in this test gets the same 502 answer.
  gh_->setScenario({{"repo", "acme/widgets"},
                    {"remote", bare_},
                    {"rules",
                     {{{"args", {"pr", "merge"}},
                       {"stderr", "HTTP 502: 502 Bad Gateway (https://api.github.com/graphql)\n"},
                       {"exit", 1}}}}});
  SetUpBranch("add-search");
  WriteFile(checkout_ + "/search.txt", "search\n");
  ASSERT_TRUE(mgr_->CommitAll(ctx_, checkout_, "feat(card-1): Add search").has_value());
  ASSERT_TRUE(mgr_->Push(ctx_, checkout_).has_value());
  auto url = mgr_->CreatePR(ctx_, checkout_, "Add search", "Implements card card-1", "main");
  ASSERT_TRUE(url.has_value()) << url.error().message();
  DiscoverResult card = card_;
  card.PRURL = *url;
  card.PRBranch = branch_;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    // Each review pass starts from the work branch again, wherever the pass before it left the
    // checkout.
    ASSERT_TRUE(mgr_->CheckoutBranch(ctx_, checkout_, branch_).has_value());
    llmStageResult result = reviewed("approve", "");
    auto st = postActionWithConfig(ctx_, ctx_, *StrategyFor("review"), *loop_, card,
                                   StartExecution("review_card"), checkout_, branch_, result,
                                   std::nullopt, {}, cardLog());
    ASSERT_TRUE(st.has_value()) << st.error().message();
    // Attempts 1 and 2 leave the card where it was, open to another try; attempt 3 reaches the
    // limit and blocks it.
    EXPECT_EQ(Card("card-1")["column_type"], attempt < 3 ? "active" : "blocked");
  }
  EXPECT_EQ(Card("card-1")["verdict"]["decision"], "merge-blocked");
  bool named = false;
  // All of the card's notes are searched, so the check depends neither on their order nor on how
  // many the attempts left.
  for (const json& n : NotesOf("card-1")) {
    named = named || n.value("content", "").find("Bad Gateway") != std::string::npos;
  }
  EXPECT_TRUE(named) << "the note names the last error";
}

}  // namespace
}  // namespace harbinet::workloop
