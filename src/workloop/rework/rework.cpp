// The road back of a rejected card: the mediator turns the review history into an action
// plan (or escalates), the agent reworks the card's own branch following it, and the branch,
// squashed to one commit, goes back to review on the same pull request.
#include <fmt/format.h>

#include "forge/provider.h"
#include "git/manager.h"
#include "health/collector.h"
#include "workloop/claim/claim.h"
#include "workloop/claim/failure_routing.h"
#include "workloop/loop/card_text.h"
#include "workloop/loop/loop.h"
#include "workloop/park/parking.h"
#include "workloop/rework/rework.h"
#include "workloop/ship/ship_steps.h"
#include "workloop/stage/card_stage.h"

namespace harbinet::workloop {

namespace {

// Where every rework failure after the claim sends the card.
constexpr std::string_view kReworkFailureColumn = "backlog";
// Consecutive reworks without a change before the card is blocked.
constexpr int64_t kNoChangeReworkLimit = 2;

// The rework's steps on one card, with what they share.
class Rework {
 public:
  Rework(const base::Context& ctx, const base::Context& tickCtx, const DataDrivenStrategy& s,
         Loop& loop, const DiscoverResult& card)
      : ctx_(ctx),
        tickCtx_(tickCtx),
        s_(s),
        loop_(loop),
        card_(card),
        logger_(log::with({{"card_id", card.CardID},
                           {"board_id", card.BoardID},
                           {"role", s.Name()},
                           {"rework", true}})) {}

  base::Status run();

 private:
  // Fails the rework after the claim: execution failed, card to the backlog, checkout
  // cleaned, failure booked; the error to return.
  base::Status fail(const std::string& message, const base::Error& err) {
    failExecutionTo(loop_, card_, executionID_, fmt::format("{}: {}", message, err.message()),
                    std::string(kReworkFailureColumn));
    cleanup();
    recordFailure(loop_, fmt::format("{}: {}", message, err.message()), card_.CardID);
    return base::fail(base::wrap(message, err));
  }

  void cleanup() {
    if (!checkout_.empty()) loop_.Git().Cleanup(ctx_, checkout_, branch_, card_.DefaultBranch);
  }

  void resetToDefault() {
    if (auto st = loop_.Git().ResetToDefault(tickCtx_, checkout_, card_.DefaultBranch); !st) {
      logger_.warn("reset to default branch failed", {{"error", st.error()}});
    }
  }

  std::string baseBranch() const {
    if (s_.config().git.base_ref == "integration_branch" && !card_.IntegrationBranch.empty()) {
      return card_.IntegrationBranch;
    }
    return card_.DefaultBranch;
  }

  base::Status push() {
    git::Manager& g = loop_.Git();
    return loop_.Config().Git.ForceWithLease ? g.ForceWithLeasePush(tickCtx_, checkout_)
                                             : g.Push(tickCtx_, checkout_);
  }
  std::string pushStep() const {
    return loop_.Config().Git.ForceWithLease ? "git force-push" : "git push";
  }

  bool alreadyMerged();
  base::Status openBranch();
  void succeeded(const std::string& finalLine, std::vector<telemetry::Attr> attrs);

  const base::Context& ctx_;
  const base::Context& tickCtx_;
  const DataDrivenStrategy& s_;
  Loop& loop_;
  const DiscoverResult& card_;
  telemetry::Logger logger_;
  int64_t attempt_ = 0;
  std::string executionID_;
  std::string checkout_;
  std::string branch_;
};

bool Rework::alreadyMerged() {
  if (!loop_.Forge() || !isCardPRMerged(tickCtx_, loop_.Git(), *loop_.Forge(), card_)) {
    return false;
  }
  logger_.info("rework card has already-merged PR, skipping rework");
  if (auto st = moveCardToColumnType(tickCtx_, loop_, loop_.Config().Keldra.WorkspaceSlug,
                                     card_.BoardID, card_.CardID, "done");
      !st) {
    logger_.warn("failed to move merged rework card to done", {{"error", st.error()}});
  }
  if (loop_.Health()) loop_.Health()->RecordSuccess();
  loop_.ClearCardFailure(card_.CardID);
  loop_.ClearNoChangeRework(card_.CardID);
  return true;
}

// The branch of the card's pull request: the one recorded on the card, else the pull
// request's head as the forge reports it, else the name the card's title gives. A title
// edited since the first ship must not lead to a new branch the review never sees.
base::Status Rework::openBranch() {
  git::Manager& g = loop_.Git();
  const std::string name = sanitizeBranch(card_.CardID, card_.Title);
  std::string recorded = card_.PRBranch;
  if (recorded.empty() && !card_.PRURL.empty() && loop_.Forge()) {
    if (auto head = loop_.Forge()->HeadBranchFor(tickCtx_, checkout_, card_.PRURL)) {
      recorded = *head;
    }
  }
  branch_ = recorded.empty() ? g.PrefixedBranch(name) : recorded;
  auto checkedOut = g.CheckoutBranch(tickCtx_, checkout_, branch_);
  if (checkedOut) return {};
  logger_.warn("could not checkout rework branch, creating new",
               {{"branch", branch_}, {"error", checkedOut.error()}});
  auto created =
      g.CreateBranch(tickCtx_, checkout_, recorded.empty() ? name : recorded, baseBranch());
  if (!created) {
    branch_.clear();
    return base::fail(created.error());
  }
  branch_ = created->branch;
  return {};
}

void Rework::succeeded(const std::string& finalLine, std::vector<telemetry::Attr> attrs) {
  if (loop_.Scheduler()) {
    for (const std::string& role : s_.config().on_success.wake_roles) {
      loop_.Scheduler()->ResetIdle(role);
    }
  }
  resetToDefault();
  if (loop_.Health()) loop_.Health()->RecordSuccess();
  loop_.ClearCardFailure(card_.CardID);
  loop_.ClearNoChangeRework(card_.CardID);
  logger_.log(telemetry::Level::Info, finalLine, attrs);
}

base::Status Rework::run() {
  if (alreadyMerged()) return {};

  attempt_ = loop_.CardReworkCount(card_.CardID) + 1;
  logger_.info("reworking rejected card", {{"attempt", attempt_}});

  CardStage stage(loop_, s_, card_, "");
  auto mediation = stage.runners().mediateRework(tickCtx_, stage.card(), attempt_);
  if (!mediation) {
    recordFailure(loop_,
                  fmt::format("mediate rework {}: {}", card_.CardID, mediation.error().message()),
                  card_.CardID);
    return base::fail(base::wrap("mediate rework", mediation.error()));
  }
  if (mediation->Escalate) {
    logger_.warn("mediator escalated — blocking card",
                 {{"card_id", card_.CardID}, {"attempt", attempt_}});
    recordFailure(loop_, fmt::format("escalated after {} rework attempts", attempt_), card_.CardID);
    const int64_t threshold = loop_.WorkspaceConfig().max_rework_attempts;
    while (loop_.CardFailureCount(card_.CardID) < threshold) {
      loop_.RecordCardFailure(card_.CardID);
    }
    return {};
  }
  logger_.info("mediation complete", {{"action_plan_len", mediation->ActionPlan.size()}});

  keldra::Card claimCard;
  claimCard.id = card_.CardID;
  claimCard.board_id = card_.BoardID;
  claimCard.title = card_.Title;
  auto claimed = stage.runners().reworkClaim(tickCtx_, claimCard, s_.Name());
  if (!claimed) {
    recordFailure(loop_,
                  fmt::format("rework claim {}: {}", card_.CardID, claimed.error().message()),
                  card_.CardID);
    return base::fail(base::wrap("rework claim " + card_.CardID, claimed.error()));
  }
  executionID_ = *claimed;
  logger_ = logger_.with({{"execution_id", executionID_}});
  logger_.info("rework execution started");
  // Whatever way the rework ends, the execution carries what the agent runs cost.
  struct CostReport {
    Loop& loop;
    const std::string& id;
    ~CostReport() {
      auto [c, cancel] = base::with_timeout(base::Context::background(), kRoutingStepTimeout);
      loop.reportCost(c, id);
    }
  } costReport{loop_, executionID_};

  git::Manager& g = loop_.Git();
  auto dir = g.CloneOrOpen(tickCtx_, card_.GitRepoURL, card_.GitRepoName);
  if (!dir) return fail("git clone", dir.error());
  checkout_ = *dir;
  if (auto st = openBranch(); !st) return fail("git branch", st.error());
  // What the branch held before this attempt: the previous attempts' commits are no change.
  auto startHead = g.HeadCommit(tickCtx_, checkout_);

  CardStage work(loop_, s_, card_, executionID_);
  auto impl = work.runners().reworkImplement(tickCtx_, work.card(), executionID_, checkout_,
                                             mediation->ActionPlan);
  if (!impl) return fail("rework implement", impl.error());
  if (impl->Status == "blocked") {
    if (parkForBlocked(loop_, s_, card_, executionID_, impl->Summary)) {
      cleanup();
    } else {
      failExecutionTo(loop_, card_, executionID_, "rework blocked: " + impl->Summary,
                      std::string(kReworkFailureColumn));
      cleanup();
      recordFailure(loop_, "rework blocked: " + impl->Summary, card_.CardID);
    }
    return {};
  }

  auto changes = g.HasChanges(tickCtx_, checkout_);
  if (!changes) return fail("checking changes", changes.error());
  const std::string pr = card_.PRURL;
  if (*changes) {
    const std::string message = renderCommitMessage(loop_.WorkspaceConfig().commit_message_template,
                                                    card_.CardID, card_.Title);
    if (auto st = g.CommitAll(tickCtx_, checkout_, message); !st) {
      return fail("git commit", st.error());
    }
    if (auto st = g.SquashOnto(tickCtx_, checkout_, card_.DefaultBranch, message); !st) {
      logger_.warn("squash failed, pushing with multiple commits", {{"error", st.error()}});
    }
    // The lease is what this runner last fetched: commits a person pushed to the branch in
    // the meantime are never overwritten, and the rework fails saying so.
    if (auto st = push(); !st) return fail(pushStep(), st.error());
    if (auto st = reworkShip(tickCtx_, loop_, card_, executionID_, branch_, pr); !st) {
      logger_.warn("rework ship failed, code pushed but card not moved", {{"error", st.error()}});
      recordFailure(loop_, "rework ship: " + st.error().message(), card_.CardID);
      resetToDefault();
      return base::fail(base::wrap("rework ship", st.error()));
    }
    succeeded("rework completed", {{"branch", branch_},
                                   {"pr", pr},
                                   {"attempt", attempt_},
                                   {"cost_usd", loop_.Account().tickCost()},
                                   {"tokens", loop_.Account().tickTokens()}});
    return {};
  }

  // Commits the agent made itself during this attempt (it is told not to, but may). The
  // branch is always ahead of its base with the earlier attempts' work, which must not count:
  // a rework that changed nothing would go back to review unchanged, be rejected again and
  // reworked again, at a cost, without end.
  const std::string base = baseBranch();
  int commitsAhead = 0;
  if (startHead) {
    auto ahead = g.CommitsAhead(tickCtx_, checkout_, *startHead);
    if (!ahead) {
      logger_.warn("could not count commits ahead of base, treating as benign skip",
                   {{"error", ahead.error()}, {"base", *startHead}});
    }
    commitsAhead = ahead ? *ahead : 0;
  } else {
    logger_.warn("could not count commits ahead of base, treating as benign skip",
                 {{"error", startHead.error()}, {"base", base}});
  }
  if (commitsAhead < 1) {
    logger_.warn("no git changes after rework");
    skipReworkNoChanges(loop_, card_, executionID_, [this] { cleanup(); });
    return {};
  }
  logger_.info(
      "no working-tree changes, but branch has commits ahead of its base — re-shipping to review",
      {{"commits_ahead", commitsAhead}, {"branch", branch_}, {"base", base}});
  if (auto st = push(); !st) {
    logger_.warn(loop_.Config().Git.ForceWithLease
                     ? "force-push of pre-existing commits failed, proceeding to ship anyway"
                     : "push of pre-existing commits failed, proceeding to ship anyway",
                 {{"error", st.error()}});
  }
  if (auto st = reworkShip(tickCtx_, loop_, card_, executionID_, branch_, pr); !st) {
    logger_.warn("rework ship (no-new-changes path) failed", {{"error", st.error()}});
    recordFailure(loop_, "rework ship (ahead): " + st.error().message(), card_.CardID);
    cleanup();
    return base::fail(base::wrap("rework ship (ahead)", st.error()));
  }
  succeeded("rework re-shipped pre-existing commits", {{"branch", branch_}, {"attempt", attempt_}});
  return {};
}

}  // namespace

void skipReworkNoChanges(Loop& loop, const DiscoverResult& card, const std::string& executionID,
                         const CleanupFn& cleanup) {
  if (loop.Health()) loop.Health()->RecordSkip();
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), kRoutingStepTimeout);
  const int64_t n = loop.RecordNoChangeRework(card.CardID);
  if (n < kNoChangeReworkLimit) {
    if (const std::string agent = loop.AgentID(); !agent.empty() && !executionID.empty()) {
      auto st = loop.Client().LogExecutionUpdate(ctx, agent, executionID, "skipped",
                                                 "rework produced no code changes");
      if (!st) {
        log::warn("rework skip: failed to mark execution as skipped",
                  {{"execution_id", executionID}, {"error", st.error()}});
      }
    }
    if (cleanup) cleanup();
    return;
  }
  log::warn(
      "no-change rework limit reached — forcing card to blocked",
      {{"card_id", card.CardID}, {"consecutive_no_change", n}, {"limit", kNoChangeReworkLimit}});
  failExecutionTo(loop, card, executionID,
                  fmt::format("rework produced no code changes {} ticks in a row — blocking card "
                              "for human review",
                              n),
                  "blocked");
  const int64_t most = loop.WorkspaceConfig().max_rework_attempts;
  while (loop.CardReworkCount(card.CardID) < most) loop.RecordCardRework(card.CardID);
  if (cleanup) cleanup();
}

base::Status DataDrivenStrategy::tickRework(const base::Context& ctx, const base::Context& tickCtx,
                                            Loop& loop, const DiscoverResult& card) const {
  return Rework(ctx, tickCtx, *this, loop, card).run();
}

}  // namespace harbinet::workloop
