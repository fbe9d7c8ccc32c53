// What loop mode tells the platform: heartbeats with the loop's state, the loop switched
// off with its reason, the completion query, the off-switch probe and the executions.
#include <fmt/format.h>

#include "base/text.h"
#include "keldra/api_error.h"
#include "telemetry/logger.h"
#include "workloop/loopmode/loop_run.h"

namespace harbinet::workloop {

namespace {

// Execution records are written after an iteration even when a signal ended it, so that the
// platform does not show a run that never finishes; the write is bounded on its own.
constexpr auto kSettleTimeout = std::chrono::seconds(10);

// The park reason and start time are filled in only for states other than "ticking", so a running
// loop never carries a leftover reason, even if the caller passes one.
keldra::HealthReport loopReport(std::string_view board, std::string_view state,
                                std::string_view reason,
                                const std::optional<std::chrono::system_clock::time_point>& since) {
  keldra::HealthReport r;
  r.loop_board_id = std::string(board);
  r.loop_state = std::string(state);
  if (state != "ticking") {
    r.loop_park_reason = std::string(reason);
    if (since) r.loop_parked_since = base::format_rfc3339(*since);
  }
  // emplace() makes these fields present but empty, which is different from leaving them unset.
  r.blocked_cards.emplace();
  r.config_errors.emplace();
  r.sensor_catalog.emplace();
  return r;
}

// True only when the error is an API error with status 422; a failure of another kind, such as one
// without an API status, gives false and so does not trigger the idle_waiting fallback.
bool rejectedAs422(const base::Error& err) {
  const keldra::APIError* api = base::as<keldra::APIError>(err);
  return api != nullptr && api->StatusCode == 422;
}

}  // namespace

// Reports the loop's state and keeps the time the current pause began. The first report that is
// not "ticking" stamps parkedSince_, later ones reuse it even when the state changes from
// idle_waiting to parked, and "ticking" clears it. A failed heartbeat is logged and not returned,
// so reporting trouble does not stop the loop.
void LoopRun::heartbeat(std::string_view state, std::string_view reason) {
  if (state == "idle_waiting" && idleStateUnsupported_) state = "parked";
  if (state == "ticking") {
    parkedSince_.reset();
  } else if (!parkedSince_) {
    parkedSince_ = std::chrono::system_clock::now();
  }
  keldra::HealthReport report = loopReport(m_.boardID, state, reason, parkedSince_);
  base::Status st = m_.client->Heartbeat(ctx_, &report);
  // A 422 on idle_waiting is taken to mean that the backend does not know the state. The flag is
  // set once and not reset here, so later calls go straight to "parked"; this report is sent again
  // at once with the same start time.
  if (!st && state == "idle_waiting" && rejectedAs422(st.error())) {
    idleStateUnsupported_ = true;
    log::warn(
        "loop mode: backend rejected loop_state=idle_waiting — reporting parked for the rest of "
        "this run",
        {{"board_id", m_.boardID}});
    report = loopReport(m_.boardID, "parked", reason, parkedSince_);
    st = m_.client->Heartbeat(ctx_, &report);
  }
  if (!st && !ctx_.done()) {
    log::warn("loop mode: heartbeat failed", {{"board_id", m_.boardID}, {"error", st.error()}});
  }
}

// Switches the board's loop off, through the structured call when a structured reason is given and
// the plain one otherwise. Failure is returned as well as logged, because the platform may still
// hold the loop as enabled and the caller must not report a recorded stop.
base::Status LoopRun::persistDisabledState(
    std::string_view reason, const std::optional<keldra::BoardLoopStructuredReason>& structured) {
  log::info("loop mode: disabling loop", {{"board_id", m_.boardID}, {"reason", reason}});
  base::Status st =
      structured ? m_.client->SetBoardLoopStateWithStructuredReason(ctx_, m_.workspaceSlug,
                                                                    m_.boardID, reason, *structured)
                 : m_.client->SetBoardLoopState(ctx_, m_.workspaceSlug, m_.boardID, false, reason);
  if (st) return {};
  log::warn("loop mode: failed to disable loop via API",
            {{"board_id", m_.boardID}, {"reason", reason}, {"error", st.error()}});
  return base::fail(base::wrap(
      "loop mode: stop not persisted — board loop is still enabled after " + base::quote(reason),
      st.error()));
}

// Satisfied when no card with the label is left outside the excluded column type. One match is
// enough to disprove that, hence the limit of 1. A failed search also returns false, so it cannot
// pass for completion; probeOK lets the caller tell "cards remain" from "could not ask".
bool LoopRun::completionQuerySatisfied(const keldra::LoopCompletionQuery& query,
                                       bool& probeOK) const {
  auto cards = m_.client->SearchCards(
      ctx_, m_.workspaceSlug, m_.boardID,
      {.ExcludeColumnType = query.exclude_column_type, .Label = query.label, .Limit = 1});
  if (!cards) {
    probeOK = false;
    log::warn("loop mode: completion_query probe failed",
              {{"board_id", m_.boardID}, {"label", query.label}, {"error", cards.error()}});
    return false;
  }
  probeOK = true;
  return cards->empty();
}

// Tries the off switch by making the plain state call with enabled set to true and no reason, so a
// successful probe leaves a running loop on. Call it only while the loop is enabled: on a disabled
// one the same write would ask for it to be switched on.
bool LoopRun::offSwitchCallable() const {
  base::Status st = m_.client->SetBoardLoopState(ctx_, m_.workspaceSlug, m_.boardID, true, "");
  if (st) return true;
  log::debug("loop mode: off-switch callability probe failed",
             {{"board_id", m_.boardID}, {"error", st.error()}});
  return false;
}

// A failed start is logged and gives an empty id. Both finish methods return at once on an empty
// id, so callers can pass it on without checking.
std::string LoopRun::startExecution(const std::string& model, const std::string& provider,
                                    int64_t iteration) const {
  auto id = m_.client->LogExecutionStartWithLLM(
      ctx_, {.agent_id = m_.agentID,
             .workspace_slug = m_.workspaceSlug,
             .action = "loop_iteration",
             .board_id = m_.boardID,
             .input_summary = fmt::format("loop iteration {}", iteration),
             .model = model,
             .provider = provider});
  if (id) return *id;
  log::warn("loop mode: failed to log execution start",
            {{"board_id", m_.boardID}, {"iteration", iteration}, {"error", id.error()}});
  return {};
}

// Closes a record that has no metrics to report, as when a prompt or the working directory fails
// before the session. A failed write is only logged.
void LoopRun::finishExecution(const std::string& executionID, std::string_view status,
                              std::string_view summary) const {
  if (executionID.empty()) return;
  base::ContextWithCancel settle = base::with_timeout(base::Context::background(), kSettleTimeout);
  base::Status st =
      m_.client->LogExecutionUpdate(settle.ctx, m_.agentID, executionID, status, summary);
  if (!st) {
    log::warn("loop mode: failed to log execution update",
              {{"board_id", m_.boardID}, {"execution_id", executionID}, {"error", st.error()}});
  }
}

// Closes the record of a session that was run, with its tokens, cost and time. seconds may be
// fractional: 1500 ms arrives as 1.5.
void LoopRun::finishExecutionWithMetrics(const std::string& executionID, std::string_view status,
                                         std::string_view summary, int64_t tokens, double cost,
                                         double seconds) const {
  if (executionID.empty()) return;
  base::ContextWithCancel settle = base::with_timeout(base::Context::background(), kSettleTimeout);
  base::Status st = m_.client->LogExecutionUpdateWithMetrics(
      settle.ctx, m_.agentID, executionID, status, summary, tokens, cost, seconds);
  if (!st) {
    log::warn("loop mode: failed to log execution update",
              {{"board_id", m_.boardID}, {"execution_id", executionID}, {"error", st.error()}});
  }
}

}  // namespace harbinet::workloop
