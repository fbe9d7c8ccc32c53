// A board's loop: the operator's configuration of the repeating headless session, its
// readiness and status as the platform sees them, the history of its spending, and the
// structured reason the runner gives when it switches a loop off.
//
//   auto cfg = base::json::decode<keldra::BoardLoopConfig>(body);
//   if (cfg && !cfg->enabled) stop(cfg->disabled_reason.value_or(""));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace harbinet::keldra {

// The condition under which a loop's work is complete.
struct LoopCompletionQuery {
  std::string label{};
  std::string exclude_column_type{};

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(
        field(&LoopCompletionQuery::label, "label"),
        field(&LoopCompletionQuery::exclude_column_type, "exclude_column_type"));
  }
  friend bool operator==(const LoopCompletionQuery&, const LoopCompletionQuery&) = default;
};

struct BoardLoopConfig {
  bool enabled = false;
  std::string provider{};
  std::string model{};
  std::string system_prompt{};
  std::string loop_prompt{};  // the operator-authored prompt run each iteration
  std::vector<std::string> tools{};
  int64_t max_iterations = 0;
  int64_t iteration_delay_seconds = 0;
  int64_t iteration_timeout_seconds = 0;
  double budget_usd = 0;
  int64_t max_consecutive_failures = 0;
  int64_t max_blocked_on_human = 0;
  std::string starvation_policy{};  // for example "always_run"
  std::optional<LoopCompletionQuery> completion_query{};
  std::optional<std::string> disabled_reason{};
  int64_t version = 0;
  std::string updated_at{};
  std::optional<std::string> budget_epoch{};  // start of the current budget period

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(
        field(&BoardLoopConfig::enabled, "enabled"), field(&BoardLoopConfig::provider, "provider"),
        field(&BoardLoopConfig::model, "model"),
        field(&BoardLoopConfig::system_prompt, "system_prompt"),
        field(&BoardLoopConfig::loop_prompt, "loop_prompt"),
        field(&BoardLoopConfig::tools, "tools"),
        field(&BoardLoopConfig::max_iterations, "max_iterations"),
        field(&BoardLoopConfig::iteration_delay_seconds, "iteration_delay_seconds"),
        field(&BoardLoopConfig::iteration_timeout_seconds, "iteration_timeout_seconds"),
        field(&BoardLoopConfig::budget_usd, "budget_usd"),
        field(&BoardLoopConfig::max_consecutive_failures, "max_consecutive_failures"),
        field(&BoardLoopConfig::max_blocked_on_human, "max_blocked_on_human"),
        field(&BoardLoopConfig::starvation_policy, "starvation_policy"),
        field(&BoardLoopConfig::completion_query, "completion_query"),
        field(&BoardLoopConfig::disabled_reason, "disabled_reason"),
        field(&BoardLoopConfig::version, "version"),
        field(&BoardLoopConfig::updated_at, "updated_at"),
        field(&BoardLoopConfig::budget_epoch, "budget_epoch"));
  }
  friend bool operator==(const BoardLoopConfig&, const BoardLoopConfig&) = default;
};

struct LoopReadiness {
  int64_t ready_count = 0;
  int64_t blocked_count = 0;
  int64_t awaiting_merge_count = 0;
  int64_t review_open_pr_count = 0;
  bool actionable = false;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&LoopReadiness::ready_count, "ready_count"),
                              field(&LoopReadiness::blocked_count, "blocked_count"),
                              field(&LoopReadiness::awaiting_merge_count, "awaiting_merge_count"),
                              field(&LoopReadiness::review_open_pr_count, "review_open_pr_count"),
                              field(&LoopReadiness::actionable, "actionable"));
  }
  friend bool operator==(const LoopReadiness&, const LoopReadiness&) = default;
};

struct LoopStatus {
  std::string state{};
  bool enabled = false;
  std::string disabled_reason{};
  std::string park_reason{};
  bool actionable = false;
  bool has_inflight_iteration = false;
  std::string last_iteration_at{};
  std::string last_iteration_status{};
  int64_t bound_agent_count = 0;
  int64_t alive_agent_count = 0;
  double spent_usd = 0;
  double budget_usd = 0;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(
        field(&LoopStatus::state, "state"), field(&LoopStatus::enabled, "enabled"),
        field(&LoopStatus::disabled_reason, "disabled_reason"),
        field(&LoopStatus::park_reason, "park_reason"),
        field(&LoopStatus::actionable, "actionable"),
        field(&LoopStatus::has_inflight_iteration, "has_inflight_iteration"),
        field(&LoopStatus::last_iteration_at, "last_iteration_at"),
        field(&LoopStatus::last_iteration_status, "last_iteration_status"),
        field(&LoopStatus::bound_agent_count, "bound_agent_count"),
        field(&LoopStatus::alive_agent_count, "alive_agent_count"),
        field(&LoopStatus::spent_usd, "spent_usd"), field(&LoopStatus::budget_usd, "budget_usd"));
  }
  friend bool operator==(const LoopStatus&, const LoopStatus&) = default;
};

struct LoopHistory {
  int64_t iteration_count = 0;
  double spent_usd = 0;
  std::optional<std::string> budget_epoch{};

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&LoopHistory::iteration_count, "iteration_count"),
                              field(&LoopHistory::spent_usd, "spent_usd"),
                              field(&LoopHistory::budget_epoch, "budget_epoch"));
  }
  friend bool operator==(const LoopHistory&, const LoopHistory&) = default;
};

// A reason code for switching a board loop off; loop mode defines the values.
using BoardLoopReasonCode = std::string;

// Why the runner switched a loop off, in a form the platform can show and count. Never
// decoded: the loop-state request spells out its own keys.
struct BoardLoopStructuredReason {
  BoardLoopReasonCode Code{};
  base::json::Value Params{};
  std::string Diagnostic{};

  friend bool operator==(const BoardLoopStructuredReason&,
                         const BoardLoopStructuredReason&) = default;
};

}  // namespace harbinet::keldra
