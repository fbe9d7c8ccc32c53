// The failure routing every card flow shares: fail the execution, label and move the card,
// take the agent off it, and keep the failure book that blocks a card after repeated
// failures.
#include <fmt/format.h>

#include "base/duration.h"
#include "health/collector.h"
#include "keldra/api_error.h"
#include "telemetry/logger.h"
#include "workloop/claim/claim.h"
#include "workloop/loop/loop.h"
#include "workloop/agent/sessions.h"
#include "workloop/claim/failure_routing.h"

namespace harbinet::workloop {

namespace {

// Winds up a failed card through a fixed series of platform calls. failWithConfig picks the target
// column, and failExecutionTo then fails the execution, labels and moves the card, takes the agent
// off and clears the session. Each platform call in that series runs in its own routingStep with
// retries, and a step that still fails is logged without stopping the next. recordFailure is
// separate: it adds the failure to the loop's book, whose count failWithConfig reads to decide
// when to force a card to "blocked".
constexpr int kRetryAttempts = 3;

// A step of the routing: a fresh deadline of its own, so that the retries of an earlier
// step cannot starve this one, and a deadline that outlives the tick, so that a card whose
// stage timed out (or whose runner is being stopped) is still routed. The deadline runs on
// the loop's clock, the same clock the retries wait on.
base::Status routingStep(Loop& loop, const std::function<base::Status(const base::Context&)>& op) {
  // Starting from the background context, not the caller's, is what detaches the step from a tick
  // that has already timed out.
  auto step = loop.Clock().with_timeout(base::Context::background(), kRoutingStepTimeout);
  base::Status st = retryWithBackoff(step.ctx, loop.Clock(), [&] { return op(step.ctx); });
  step.cancel();
  return st;
}

const std::string& ws(Loop& loop) { return loop.Config().Keldra.WorkspaceSlug; }

}  // namespace

// An error that is not an API answer, such as a lost connection, counts as worth retrying. Among
// API answers only 429 and the 5xx range do; a 404 or 403 would fail the same way again.
bool isTransientError(const base::Error& err) {
  const keldra::APIError* api = base::as<keldra::APIError>(err);
  if (!api) return true;
  return api->StatusCode == 429 || api->StatusCode >= 500;
}

// The operation may run up to three times, so it must tolerate being repeated after an attempt
// whose effect arrived but whose answer was lost.
base::Status retryWithBackoff(const base::Context& ctx, base::Clock& clock,
                              const std::function<base::Status()>& op) {
  base::Status last;
  for (int attempt = 0; attempt < kRetryAttempts; ++attempt) {
    last = op();
    if (last) return last;
    if (!isTransientError(last.error()) || ctx.done()) return last;
    // The wait doubles: 1 second after the first failed attempt, 2 after the second. If the
    // context ends during the wait, the operation's own error is returned, which says more than
    // the interruption would.
    if (!clock.sleep(ctx, std::chrono::seconds(1LL << attempt))) return last;
  }
  return last;
}

base::Status addCardLabel(const base::Context& ctx, Loop& loop, std::string_view boardID,
                          std::string_view cardID, std::string_view label) {
  if (label.empty()) return {};
  auto card = loop.Client().GetCard(ctx, ws(loop), boardID, cardID);
  if (!card) {
    log::warn("add_label: failed to get card",
              {{"card_id", cardID}, {"label", label}, {"error", card.error()}});
    // The error goes back to the caller so that routingStep can retry the read and the update
    // together, with fresh labels.
    return base::fail(card.error());
  }
  // Makes a repeat harmless: if an earlier attempt did set the label, this one finds it and
  // succeeds without writing.
  if (std::ranges::find(card->labels, label) != card->labels.end()) return {};
  base::json::Value labels = base::json::Value::array();
  for (const std::string& l : card->labels) labels.push_back(l);
  labels.push_back(std::string(label));
  base::json::Value fields = base::json::Value::object();
  fields["labels"] = std::move(labels);
  if (auto st = loop.Client().UpdateCard(ctx, ws(loop), boardID, cardID, fields); !st) {
    log::warn("add_label: failed to update labels",
              {{"card_id", cardID}, {"label", label}, {"error", st.error()}});
    return st;
  }
  return {};
}

namespace {

base::Status moveToColumnType(const base::Context& ctx, Loop& loop, const DiscoverResult& card,
                              const std::string& target) {
  auto columns = loop.Client().GetBoard(ctx, ws(loop), card.BoardID);
  if (!columns) return base::fail(columns.error());
  for (const keldra::BoardColumn& c : *columns) {
    // The first column of the wanted type is used when the board has several.
    if (c.column_type != target) continue;
    return loop.Client().MoveCard(ctx, ws(loop), card.BoardID, card.CardID, c.id,
                                  kFailureMovePosition);
  }
  log::warn("failure move skipped: board has no column of target type",
            {{"card_id", card.CardID}, {"target_column_type", target}});
  // Counts as success because retrying cannot create the column. The card stays where it is, and
  // the remaining steps go on.
  return {};
}

}  // namespace

// The claim puts the agent on the card (its participant carries the agent's id), so the
// agent's id is what takes it off again; removing by the key's user would also remove a
// person who takes part in the card under that same user.
void releaseCard(Loop& loop, const DiscoverResult& card, std::string_view failureMessage) {
  // Without a participant ID there is nobody to take off, so no call is made.
  if (releaseParticipantID(loop.Client()).empty()) return;
  auto st = routingStep(loop, [&](const base::Context& ctx) {
    return removeSelfFromCard(ctx, loop.Client(), ws(loop), card.BoardID, card.CardID);
  });
  if (!st) log::warn(failureMessage, {{"card_id", card.CardID}, {"error", st.error()}});
}

void failExecutionTo(Loop& loop, const DiscoverResult& card, const std::string& executionID,
                     const std::string& message, const std::string& target) {
  const std::string agent = loop.AgentID();
  // Failing an execution needs both IDs. When either is missing, the card is still labelled, moved
  // and released.
  if (!agent.empty() && !executionID.empty()) {
    auto st = routingStep(loop, [&](const base::Context& ctx) {
      return loop.Client().FailExecution(ctx, agent, executionID, message);
    });
    if (!st) {
      log::warn("failed to mark execution as failed",
                {{"execution_id", executionID}, {"error", st.error()}});
    }
  }
  // The label is set as well as the column because discovery skips cards by label. The card
  // therefore stays parked after the cooldown in the failure book has run out.
  if (target == "blocked") {
    auto st = routingStep(loop, [&](const base::Context& ctx) {
      return addCardLabel(ctx, loop, card.BoardID, card.CardID, "blocked");
    });
    if (!st) {
      log::warn("failed to stamp blocked label on force-block",
                {{"card_id", card.CardID}, {"error", st.error()}});
    }
  }
  if (!target.empty()) {
    auto st = routingStep(
        loop, [&](const base::Context& ctx) { return moveToColumnType(ctx, loop, card, target); });
    if (!st) {
      log::warn("failed to move card on failure",
                {{"card_id", card.CardID}, {"target_column_type", target}, {"error", st.error()}});
    }
  }
  releaseCard(loop, card, "failed to remove agent from card");
  // Cleared last and whatever the earlier steps returned, so a later run of this card does not
  // pick up the failed run's session.
  if (loop.Sessions()) loop.Sessions()->Clear(agent, card.CardID);
}

void failDocExecution(Loop& loop, const DiscoverResult& card, const std::string& executionID,
                      const std::string& message) {
  // An empty target means neither label nor move: the execution is failed and the agent released,
  // but the card keeps its column.
  failExecutionTo(loop, card, executionID, message, "");
}

void failWithConfig(Loop& loop, const keldra::StageConfig& stage, const DiscoverResult& card,
                    const std::string& executionID, const std::string& message) {
  const int64_t threshold = loop.WorkspaceConfig().max_rework_attempts;
  // The added 1 is the failure being routed now, so this must run before recordFailure enters it
  // in the book, or it would count twice. With a threshold of 3 and two recorded failures, count
  // is 3 and the card is blocked.
  const int64_t count = loop.CardFailureCount(card.CardID) + 1;
  // Reaching the threshold overrides the stage's own target, and stay_in_column too. A card
  // without an ID has no history to judge and follows the stage's setting.
  if (!card.CardID.empty() && count >= threshold) {
    log::warn("card failure threshold reached — forcing move to blocked",
              {{"card_id", card.CardID},
               {"count", count},
               {"threshold", threshold},
               {"configured_target", stage.on_failure.move_to_column_type}});
    failExecutionTo(loop, card, executionID, message, "blocked");
  } else if (!stage.on_failure.stay_in_column && !stage.on_failure.move_to_column_type.empty()) {
    failExecutionTo(loop, card, executionID, message, stage.on_failure.move_to_column_type);
  } else {
    failDocExecution(loop, card, executionID, message);
  }
}

// Without a card ID the failure still reaches the health record but not the book. Resetting the
// idle backoff and waking the poll lets the loop look for other work soon instead of sitting out
// an idle wait.
void recordFailure(Loop& loop, const std::string& message, const std::string& cardID) {
  if (loop.Health()) loop.Health()->RecordFailure(message);
  log::warn("card failure", {{"card_id", cardID}, {"reason", message}});
  if (!cardID.empty()) loop.RecordCardFailure(cardID);
  loop.ResetIdleBackoff();
  loop.TriggerPoll.notify();
}


// Makes a single attempt on the caller's context and returns nothing, so a caller cannot tell from
// it whether the label is gone.
void removeLabel(const base::Context& ctx, Loop& loop, const DiscoverResult& card,
                 std::string_view label) {
  const std::string& ws = loop.Config().Keldra.WorkspaceSlug;
  auto current = loop.Client().GetCard(ctx, ws, card.BoardID, card.CardID);
  if (!current) {
    log::warn("remove_label: failed to get card",
              {{"card_id", card.CardID}, {"label", label}, {"error", current.error()}});
    return;
  }
  std::vector<std::string> rest;
  for (const std::string& l : current->labels) {
    if (l != label) rest.push_back(l);
  }
  // Equal sizes mean the card did not carry the label, so no update is sent.
  if (rest.size() == current->labels.size()) return;
  auto st = loop.Client().UpdateCard(ctx, ws, card.BoardID, card.CardID,
                                     base::json::Value{{"labels", rest}});
  if (!st) {
    log::warn("remove_label: failed to update labels",
              {{"card_id", card.CardID}, {"label", label}, {"error", st.error()}});
  }
}

}  // namespace harbinet::workloop
