// Failure routing of the card flows and the parking hand-offs of the commit flow.
#include "workloop/failure_routing.h"

#include <algorithm>
#include <chrono>

#include "health/collector.h"
#include "keldra/client.h"
#include "workloop/loop.h"
#include "workloop/ship_steps.h"

namespace harbinet::workloop {

namespace {

// Turns a failed card run into platform updates and local bookkeeping. failWithConfig picks the
// target column, and failExecutionTo then does the platform work in a fixed order: fail the
// execution, label, move, remove the participant. Each of those steps logs its own error and lets
// the next one run. The failure book in the loop is shared state: failWithConfig reads it and
// recordFailure adds to it, so a flow calls failWithConfig first and recordFailure afterwards.
constexpr auto kFailRouteDeadline = std::chrono::seconds(10);

// Yields an empty string when the client holds no agent, which failExecutionTo takes as the sign
// to skip the FailExecution call.
std::string agentIDOf(const Loop& loop) {
  auto agent = loop.Client().agent();
  return agent ? agent->id : std::string();
}

}  // namespace

void failExecutionTo(const base::Context& ctx, Loop& loop, const DiscoverResult& card,
                     const std::string& executionID, std::string_view message,
                     std::string_view target) {
  // One 10 s deadline covers all the steps below together, not each of them: if failing the
  // execution takes 7 s, about 3 s remain for label, move and removal. It derives from ctx, so a
  // caller whose context has already ended gets no fresh time here. c refers into scoped, which
  // therefore has to live until the last call.
  auto scoped = base::with_timeout(ctx, kFailRouteDeadline);
  const base::Context& c = scoped.ctx;
  const std::string agentID = agentIDOf(loop);
  if (!agentID.empty() && !executionID.empty()) {
    if (auto st = loop.Client().FailExecution(c, agentID, executionID, message); !st) {
      log::warn("failed to mark execution as failed",
                {{"execution_id", executionID}, {"error", st.error()}});
    }
  }
  if (target == "blocked") {
    if (auto st = addCardLabel(c, loop, card.BoardID, card.CardID, "blocked"); !st) {
      log::warn("failed to stamp blocked label on force-block",
                {{"card_id", card.CardID}, {"error", st.error()}});
    }
  }
  // An empty target means the card stays where it is; failDocExecution relies on this.
  if (!target.empty()) {
    auto moved = moveCardToColumnType(c, loop, loop.Config().Keldra.WorkspaceSlug, card.BoardID,
                                      card.CardID, target);
    // A board without a column of the target type is told apart only for the log. In both cases
    // the card keeps its column and the participant is still removed below.
    if (!moved && base::is(moved.error(), ErrNoColumnOfType)) {
      log::warn("failure move skipped: board has no column of target type",
                {{"card_id", card.CardID}, {"target_column_type", target}});
    } else if (!moved) {
      log::warn(
          "failed to move card on failure",
          {{"card_id", card.CardID}, {"target_column_type", target}, {"error", moved.error()}});
    }
  }
  // Removal goes by the client's user ID, not by the agent ID used for the execution above;
  // without a user ID there is nobody to remove and the step is skipped.
  if (const std::string user = loop.Client().user_id(); !user.empty()) {
    auto st = loop.Client().RemoveCardParticipant(c, loop.Config().Keldra.WorkspaceSlug,
                                                  card.BoardID, card.CardID, user);
    if (!st) {
      log::warn("failed to remove agent from card",
                {{"card_id", card.CardID}, {"error", st.error()}});
    }
  }
}

void failDocExecution(const base::Context& ctx, Loop& loop, const DiscoverResult& card,
                      const std::string& executionID, std::string_view message) {
  failExecutionTo(ctx, loop, card, executionID, message, "");
}

void failWithConfig(const base::Context& ctx, const DataDrivenStrategy& strategy, Loop& loop,
                    const DiscoverResult& card, const std::string& executionID,
                    std::string_view message) {
  const keldra::ActionDef& onFailure = strategy.config().on_failure;
  const int64_t threshold = loop.WorkspaceConfig().max_rework_attempts;
  // The book does not hold the present failure yet, hence the + 1. With a threshold of 3 and 2
  // failures on record, count is 3 and the card goes to "blocked"; with 1 on record, count is 2
  // and on_failure decides. Recording before this call would count the same failure twice and
  // block the card one failure early.
  const int64_t count = loop.CardFailureCount(card.CardID) + 1;
  if (!card.CardID.empty() && count >= threshold) {
    log::warn("card failure threshold reached — forcing move to blocked",
              {{"card_id", card.CardID},
               {"count", count},
               {"threshold", threshold},
               {"configured_target", onFailure.move_to_column_type}});
    // The threshold outranks the stage's configuration: even a stage with stay_in_column set loses
    // its card to "blocked" here.
    failExecutionTo(ctx, loop, card, executionID, message, "blocked");
  } else if (!onFailure.stay_in_column && !onFailure.move_to_column_type.empty()) {
    failExecutionTo(ctx, loop, card, executionID, message, onFailure.move_to_column_type);
  } else {
    failDocExecution(ctx, loop, card, executionID, message);
  }
}

void recordFailure(Loop& loop, std::string_view message, std::string_view cardID) {
  if (health::Collector* h = loop.Health()) h->RecordFailure(message);
  log::warn("card failure", {{"card_id", cardID}, {"reason", message}});
  // Without a card ID the failure still reaches health and the log, but counts against no card.
  if (!cardID.empty()) loop.RecordCardFailure(std::string(cardID));
  // The back-off is reset before the notify, so a poll woken by it finds the idle state already
  // cleared.
  loop.ResetIdleBackoff();
  loop.TriggerPoll.notify();
}

base::Status addCardLabel(const base::Context& ctx, Loop& loop, std::string_view boardID,
                          std::string_view cardID, std::string_view label) {
  if (label.empty()) return {};
  const std::string& ws = loop.Config().Keldra.WorkspaceSlug;
  auto current = loop.Client().GetCard(ctx, ws, boardID, cardID);
  if (!current) {
    log::warn("add_label: failed to get card",
              {{"card_id", cardID}, {"label", label}, {"error", current.error()}});
    return base::fail(current.error());
  }
  std::vector<std::string> labels = current->labels;
  // A label already present ends the call as a success without a write, so repeating the call is
  // harmless.
  if (std::ranges::find(labels, label) != labels.end()) return {};
  labels.emplace_back(label);
  auto st =
      loop.Client().UpdateCard(ctx, ws, boardID, cardID, base::json::Value{{"labels", labels}});
  if (!st) {
    log::warn("add_label: failed to update labels",
              {{"card_id", cardID}, {"label", label}, {"error", st.error()}});
  }
  return st;
}

// The parking flows come with the stage flow; until they do, no card is parked and the
// commit flow treats the resolution like any other result.
bool parkForRuntimeProof(const base::Context&, const DataDrivenStrategy&, Loop&,
                         const DiscoverResult&, const std::string&, const CleanupFn&,
                         const telemetry::Logger&, llmStageResult&) {
  return false;
}
bool parkForReconcile(const base::Context&, const DataDrivenStrategy&, Loop&, const DiscoverResult&,
                      const std::string&, const CleanupFn&, const telemetry::Logger&,
                      llmStageResult&) {
  return false;
}
bool parkForBlocked(const base::Context&, const DataDrivenStrategy&, Loop&, const DiscoverResult&,
                    const std::string&, std::string_view, const telemetry::Logger&) {
  return false;
}
// Answers from the labels carried in the DiscoverResult, without asking the platform, so a label
// put on the card after it was read is not seen. The match is exact.
bool cardRequiresRuntimeProof(const base::Context&, Loop&, const DiscoverResult& card) {
  return std::ranges::find(card.Labels, "needs-runtime-proof") != card.Labels.end();
}

}  // namespace harbinet::workloop
