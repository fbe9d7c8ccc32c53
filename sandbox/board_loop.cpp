// Board-loop configuration and what the platform derives from a board for its loop.
#include "sandbox/board_loop.h"

#include <chrono>
#include <ranges>

#include "base/text.h"
#include "sandbox/card_rules.h"
#include "sandbox/state.h"

namespace harbinet::sandbox {

using nlohmann::json;

namespace {

// An agent counts as alive for a loop when it sent a heartbeat this recently.
constexpr std::chrono::minutes kAliveWindow(5);

// An unset optional becomes JSON null, so its key stays in the reply.
template <class T>
json orNull(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// The board's executions of loop iterations, oldest first.
std::vector<const Execution*> iterations(const State& s, std::string_view board_id) {
  std::vector<const Execution*> out;
  for (const Execution& e : s.executions) {
    if (e.board_id == board_id && e.action == "loop_iteration") out.push_back(&e);
  }
  return out;
}

// An agent that was never seen, or whose timestamp does not parse, is not alive. The window
// includes its end, so exactly five minutes still counts, and a timestamp in the future counts too
// because the difference is negative.
bool seenRecently(const Agent& a) {
  if (!a.last_seen_at) return false;
  auto seen = base::parse_rfc3339(*a.last_seen_at);
  return seen && std::chrono::system_clock::now() - *seen <= kAliveWindow;
}

}  // namespace

// Changes loop in place and returns nothing. Problems are left with r, so a caller has to check
// the reader before it relies on loop.
void readLoopSettings(FieldReader& r, BoardLoop& loop) {
  r.read("enabled", loop.enabled);
  r.read("provider", loop.provider);
  r.read("model", loop.model);
  r.read("system_prompt", loop.system_prompt);
  r.read("loop_prompt", loop.loop_prompt);
  r.read("tools", loop.tools);
  r.read("max_iterations", loop.max_iterations);
  r.read("iteration_delay_seconds", loop.iteration_delay_seconds);
  r.read("iteration_timeout_seconds", loop.iteration_timeout_seconds);
  r.read("budget_usd", loop.budget_usd);
  r.read("max_consecutive_failures", loop.max_consecutive_failures);
  r.read("max_blocked_on_human", loop.max_blocked_on_human);
  r.read("starvation_policy", loop.starvation_policy);
  // Null has a meaning of its own here: it clears the stored query, while a request without the
  // member leaves the query alone.
  if (const json* q = r.child("completion_query")) {
    if (q->is_null()) {
      loop.completion_query.reset();
    } else {
      // The nested object has its own reader, whose error must be passed on to r because the
      // caller sees only r.
      FieldReader qr(*q, r.at("completion_query"));
      std::string label, exclude;
      qr.read("label", label);
      qr.read("exclude_column_type", exclude);
      if (auto st = qr.finish(); !st) r.fail(st.error().message());
      // Replaces the stored query as a whole, with both keys present: {"label": "x"} stores
      // exclude_column_type as "" and does not keep an earlier value.
      loop.completion_query = json{{"label", label}, {"exclude_column_type", exclude}};
    }
  }
  r.read("disabled_reason", loop.disabled_reason);
  r.read("version", loop.version);
  r.read("updated_at", loop.updated_at);
  r.read("budget_epoch", loop.budget_epoch);
  r.read("park_reason", loop.park_reason);
  r.read("legacy_state_write", loop.legacy_state_write);
  r.read("legacy_loop_states", loop.legacy_loop_states);
  r.read("prior_iterations", loop.prior_iterations);
  r.read("prior_spent_usd", loop.prior_spent_usd);
}

json loopConfigJson(const BoardLoop& l) {
  return {{"enabled", l.enabled},
          {"provider", l.provider},
          {"model", l.model},
          {"system_prompt", l.system_prompt},
          {"loop_prompt", l.loop_prompt},
          {"tools", l.tools},
          {"max_iterations", l.max_iterations},
          {"iteration_delay_seconds", l.iteration_delay_seconds},
          {"iteration_timeout_seconds", l.iteration_timeout_seconds},
          {"budget_usd", l.budget_usd},
          {"max_consecutive_failures", l.max_consecutive_failures},
          {"max_blocked_on_human", l.max_blocked_on_human},
          {"starvation_policy", l.starvation_policy},
          {"completion_query", orNull(l.completion_query)},
          {"disabled_reason", orNull(l.disabled_reason)},
          {"version", l.version},
          {"updated_at", l.updated_at},
          {"budget_epoch", orNull(l.budget_epoch)}};
}

// Extends loopConfigJson(), so a field added there appears here as well. reason_code,
// reason_params and diagnostic are only written out; readLoopSettings() does not take them in.
json loopStateJson(const BoardLoop& l) {
  json j = loopConfigJson(l);
  j["park_reason"] = l.park_reason;
  j["legacy_state_write"] = l.legacy_state_write;
  j["legacy_loop_states"] = l.legacy_loop_states;
  j["prior_iterations"] = l.prior_iterations;
  j["prior_spent_usd"] = l.prior_spent_usd;
  j["reason_code"] = l.reason_code;
  j["reason_params"] = l.reason_params;
  j["diagnostic"] = l.diagnostic;
  return j;
}

json loopReadinessJson(const State& s, std::string_view board_id) {
  int64_t ready = 0, blocked = 0, review = 0, awaitingMerge = 0;
  for (const Card* c : s.work.cardsOn(board_id)) {
    const std::string type = s.work.columnType(*c);
    // A label blocks a card in any column but a done one. The counts can overlap: a card in review
    // labelled "blocked" adds to both blocked and review.
    if (type == "blocked" || (hasLabel(*c, "blocked") && type != "done")) ++blocked;
    // isParked() also covers the "blocked" label, so a card never counts as ready and blocked at
    // once.
    if ((type == "backlog" || type == "active") && !isParked(*c) && s.work.dependenciesDone(*c)) {
      ++ready;
    }
    if (type == "review") ++review;
  }
  // The board of an entry is found through its card. An entry whose card no longer exists is
  // skipped, and the end() test has to come before the dereference.
  for (const MergeEntry& m : s.merge_queue) {
    auto card = s.work.cards.find(m.card_id);
    if (m.status == "queued" && card != s.work.cards.end() && card->second.board_id == board_id) {
      ++awaitingMerge;
    }
  }
  return {{"ready_count", ready},
          {"blocked_count", blocked},
          {"awaiting_merge_count", awaitingMerge},
          {"review_open_pr_count", review},
          {"actionable", ready > 0}};
}

json loopStatusJson(const State& s, std::string_view board_id, const BoardLoop& loop) {
  auto its = iterations(s, board_id);
  // Looks at all iterations and not just the latest, so an older one still running counts as in
  // flight.
  const bool inflight =
      std::ranges::any_of(its, [](const Execution* e) { return e->status == "running"; });
  int64_t bound = 0, alive = 0;
  for (const Agent& a : s.identity.agents | std::views::values) {
    if (a.board_id != board_id) continue;
    ++bound;
    if (seenRecently(a)) ++alive;
  }
  // The order of the tests sets the precedence: disabled hides a park reason, and parked hides a
  // running iteration. A disabled loop whose last iteration still runs thus reports "disabled"
  // together with has_inflight_iteration true.
  std::string state = "idle";
  if (!loop.enabled) {
    state = "disabled";
  } else if (!loop.park_reason.empty()) {
    state = "parked";
  } else if (inflight) {
    state = "running";
  }
  // The spending comes from the history, so that both replies give the same sum.
  json history = loopHistoryJson(s, board_id, loop);
  // Without iterations the last_* fields are empty strings; the empty() tests are needed because
  // back() on an empty vector is undefined.
  return {{"state", state},
          {"enabled", loop.enabled},
          {"disabled_reason", loop.disabled_reason.value_or("")},
          {"park_reason", loop.park_reason},
          {"actionable", loopReadinessJson(s, board_id)["actionable"]},
          {"has_inflight_iteration", inflight},
          {"last_iteration_at", its.empty() ? "" : its.back()->updated_at},
          {"last_iteration_status", its.empty() ? "" : its.back()->status},
          {"bound_agent_count", bound},
          {"alive_agent_count", alive},
          {"spent_usd", history["spent_usd"]},
          {"budget_usd", loop.budget_usd}};
}

json loopHistoryJson(const State& s, std::string_view board_id, const BoardLoop& loop) {
  auto its = iterations(s, board_id);
  // Starts from the spending before the sandbox: 1.5 prior plus executions of 0.25 and 0.5 gives
  // 2.25, and 10 prior iterations become 12. The status is not looked at, so failed and running
  // iterations count too.
  double spent = loop.prior_spent_usd;
  for (const Execution* e : its) spent += e->cost_usd;
  return {{"iteration_count", loop.prior_iterations + static_cast<int64_t>(its.size())},
          {"spent_usd", spent},
          {"budget_epoch", orNull(loop.budget_epoch)}};
}

}  // namespace harbinet::sandbox
