// A board's loop: the operator's configuration of the repeating headless session, and
// what the platform derives from the board for it (readiness, status, history).
//
//   if (board.loop) json cfg = loopConfigJson(*board.loop);       // BoardLoopConfig
//   json ready = loopReadinessJson(state, board.id);              // LoopReadiness
//
// A loop marked legacy_state_write emulates a platform that predates structured reasons:
// its state write refuses reason_code, reason_params and diagnostic with 422. One marked
// legacy_loop_states refuses heartbeats that report its loop as "idle_waiting" (422).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/json_reader.h"

namespace harbinet::sandbox {

struct State;

struct BoardLoop {
  bool enabled = false;
  std::string provider;
  std::string model;
  std::string system_prompt;
  std::string loop_prompt;
  std::vector<std::string> tools;
  int64_t max_iterations = 0;
  int64_t iteration_delay_seconds = 0;
  int64_t iteration_timeout_seconds = 0;
  double budget_usd = 0;
  int64_t max_consecutive_failures = 0;
  int64_t max_blocked_on_human = 0;
  std::string starvation_policy;
  std::optional<nlohmann::json> completion_query;  // {"label", "exclude_column_type"}
  std::optional<std::string> disabled_reason;
  int64_t version = 1;
  std::string updated_at;
  std::optional<std::string> budget_epoch;

  // Beside the configuration.
  std::string park_reason;
  bool legacy_state_write = false;
  // A platform that predates the "idle_waiting" loop state refuses heartbeats reporting it
  // for this board (422).
  bool legacy_loop_states = false;
  int64_t prior_iterations = 0;  // iterations before the sandbox started
  double prior_spent_usd = 0;
  // The last structured reason the loop was switched off with.
  std::string reason_code;
  nlohmann::json reason_params;
  std::string diagnostic;
};

// Reads the configuration members (and the sandbox's own: park_reason,
// legacy_state_write, legacy_loop_states, prior_iterations, prior_spent_usd) present in r
// into loop.
void readLoopSettings(FieldReader& r, BoardLoop& loop);

nlohmann::json loopConfigJson(const BoardLoop& loop);
// The control surface's view: the configuration and the sandbox's members.
nlohmann::json loopStateJson(const BoardLoop& loop);

// LoopReadiness of a board: ready cards (backlog or active, not parked, dependencies
// done), blocked cards (in a blocked column or labelled "blocked"), merge-queue entries
// still queued, cards in review; actionable when something is ready.
nlohmann::json loopReadinessJson(const State& s, std::string_view board_id);
// LoopStatus of a board with a loop.
nlohmann::json loopStatusJson(const State& s, std::string_view board_id, const BoardLoop& loop);
// LoopHistory: the prior iterations plus the board's "loop_iteration" executions.
nlohmann::json loopHistoryJson(const State& s, std::string_view board_id, const BoardLoop& loop);

}  // namespace harbinet::sandbox
