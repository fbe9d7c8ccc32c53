// Loop mode's rules as plain functions: outcome, failure, cost, waits and stop texts.
#include "workloop/loopmode/loop_rules.h"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "workloop/agent/pricing.h"

namespace harbinet::workloop {

namespace {

// Holds the decisions of loop mode as functions of their arguments, with no platform calls and no
// state beyond a schema string built once. The schema tells the agent which outcome to report,
// decoding turns the reply back into a value, and the text functions carry its summary into
// records and stop reasons. Failure and cost are judged from the provider's result, while the wait
// functions turn counts of parked or failed cycles into durations.
constexpr size_t kSummaryLimit = 300;
constexpr int64_t kParkCapFactor = 10;
constexpr int64_t kFailureBackoffCapSeconds = 60;

// The agent's summary as a stop reason carries it: trimmed, at most 300 bytes and "…".
std::string summaryTail(std::string_view summary) {
  // Trimmed before the length test, so surrounding blanks do not use up the limit and a blank
  // summary adds nothing, not even the colon.
  std::string_view trimmed = base::trim_space(summary);
  if (trimmed.empty()) return {};
  std::string out(": ");
  if (trimmed.size() > kSummaryLimit) {
    out.append(base::truncate_bytes(trimmed, kSummaryLimit));
    out.append("…");
  } else {
    out.append(trimmed);
  }
  return out;
}

base::Duration seconds(int64_t n) { return std::chrono::seconds(n); }

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The enum uses the shared outcome constants, which keeps the schema in step with code that
// compares against them.
const std::string& loopOutcomeSchema() {
  static const std::string schema = [] {
    nlohmann::json s = {
        {"type", "object"},
        {"additionalProperties", false},
        {"required", {"outcome", "summary"}},
        {"properties",
         {{"outcome",
           {{"type", "string"},
            {"enum",
             {kOutcomeWorked, kOutcomeNothingReady, kOutcomeBlockedOnHuman,
              kOutcomeObjectiveComplete}},
            {"description",
             "worked: made real progress this iteration. nothing_ready: no actionable work "
             "existed. blocked_on_human: work exists but needs a human first. "
             "objective_complete: the loop's objective is finished."}}},
          {"summary",
           {{"type", "string"},
            {"description", "One or two sentences on what happened this iteration."}}}}}};
    return s.dump(2);
  }();
  return schema;
}

// Empty text, text that does not decode and an empty outcome all give nullopt, so callers handle a
// single "no outcome" case.
std::optional<loopOutcome> decodeLoopOutcome(std::string_view structuredOutput) {
  if (structuredOutput.empty()) return std::nullopt;
  auto decoded = base::json::decode<loopOutcome>(structuredOutput);
  if (!decoded || decoded->outcome.empty()) return std::nullopt;
  return std::move(*decoded);
}

bool iterationFailed(bool executeFailed, bool timedOut, const llm::Result* result) {
  if (executeFailed || timedOut || result == nullptr) return true;
  if (result->Error || result->ExitCode != 0) return true;
  // A clean exit still counts as failed when the session produced neither text nor output tokens;
  // either one is enough to pass.
  return result->Output.empty() && result->OutputTokens == 0;
}

double resultCost(const llm::Result* result, std::string_view model) {
  if (result == nullptr) return 0;
  // A reported cost is used as it is, and zero stands when no tokens were used. Zero cost with
  // tokens means the provider gave no price, so it is computed from the model's rates.
  if (result->CostUSD != 0 || (result->InputTokens == 0 && result->OutputTokens == 0)) {
    return result->CostUSD;
  }
  return runCost(priceFor(model), *result);
}

// Doubles the wait with each parked cycle up to ten times the base. With a base of 30, cycles 1 to
// 5 wait 30, 60, 120, 240 and 300 seconds. The loop stops at the cap, so a long park cannot
// overflow the doubling, and a base below 1 counts as 1.
base::Duration parkBackoff(int64_t baseSeconds, int64_t parkedCycles) {
  const int64_t base = std::max<int64_t>(baseSeconds, 1);
  const int64_t cap = base * kParkCapFactor;
  int64_t wait = base;
  for (int64_t n = 1; n < parkedCycles && wait < cap; ++n) wait *= 2;
  return seconds(std::min(wait, cap));
}

// The floor doubles from 1 second to at most 60, and the longer of floor and base wins. With a
// base of 30, the fifth failure gives 16 and waits 30, the sixth waits 32, and the seventh gives
// 64, cut to 60. A base above 60 is kept.
base::Duration failureBackoff(int64_t baseSeconds, int64_t consecutiveFailures) {
  int64_t floor = 1;
  for (int64_t n = 1; n < consecutiveFailures && floor < kFailureBackoffCapSeconds; ++n) floor *= 2;
  floor = std::min(floor, kFailureBackoffCapSeconds);
  return seconds(std::max(baseSeconds, floor));
}

base::Duration iterationDelay(int64_t baseSeconds) {
  // At least one second, so a delay of 0 cannot make the loop spin.
  return seconds(std::max<int64_t>(baseSeconds, 1));
}

// Two cards awaiting merge and one blocked give "nothing actionable: 2 awaiting merge, 1 blocked".
// Null readiness or zero counts give the bare phrase.
std::string parkReason(const keldra::LoopReadiness* readiness) {
  std::vector<std::string> parts;
  if (readiness != nullptr && readiness->awaiting_merge_count > 0) {
    parts.push_back(fmt::format("{} awaiting merge", readiness->awaiting_merge_count));
  }
  if (readiness != nullptr && readiness->blocked_count > 0) {
    parts.push_back(fmt::format("{} blocked", readiness->blocked_count));
  }
  if (parts.empty()) return "nothing actionable";
  std::string out = "nothing actionable: " + parts[0];
  for (size_t i = 1; i < parts.size(); ++i) out += ", " + parts[i];
  return out;
}

std::string objectiveCompleteReason(int64_t iteration, std::string_view summary) {
  return fmt::format("run complete (reported by iteration {})", iteration) + summaryTail(summary);
}

std::string blockedOnHumanReason(int64_t streak, std::string_view summary) {
  return fmt::format("{} consecutive iterations reported blocked_on_human", streak) +
         summaryTail(summary);
}

std::string toolManifest(const std::vector<std::string>& tools) {
  std::string out = "\n\n## Tools available\n\n";
  if (tools.empty()) out += "(the board granted no explicit allowlist)\n";
  for (const std::string& tool : tools) out += tool + "\n";
  out +=
      "\nIf keyword search misses a tool listed here, load it with "
      "ToolSearch(\"select:<name>\").\n";
  return out;
}

std::optional<std::string> budgetWarning(double spentBefore, double cost, double budgetUSD,
                                         double sessionCapUSD) {
  const double total = spentBefore + cost;
  if (budgetUSD > 0 && total >= 0.8 * budgetUSD) {
    return fmt::format("budget warning: ${:.2f} of ${:.2f} board budget ({:.0f}%)", total,
                       budgetUSD, total / budgetUSD * 100);
  }
  if (sessionCapUSD > 0 && cost >= 0.8 * sessionCapUSD) {
    return fmt::format("budget warning: session cost ${:.2f} of ${:.2f} cap ({:.0f}%)", cost,
                       sessionCapUSD, cost / sessionCapUSD * 100);
  }
  return std::nullopt;
}

std::string iterationSummary(double cost, base::Duration duration,
                             const std::optional<loopOutcome>& outcome) {
  std::string metrics =
      fmt::format("cost=${:.4f} duration={}", cost, base::format_duration(duration));
  // Without a decoded outcome only the metrics are recorded.
  if (!outcome) return metrics;
  return fmt::format("outcome={} {} — {}", outcome->outcome, metrics, outcome->summary);
}

}  // namespace harbinet::workloop
