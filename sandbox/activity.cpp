// The JSON forms of notes, executions, approvals, reservations and merge-queue entries.
#include "sandbox/activity.h"

#include <array>
#include <ranges>

namespace harbinet::sandbox {

using nlohmann::json;

// Unset texts go out as "" rather than being left out. The order written here does not reach the
// output, because nlohmann's json keeps object keys sorted.
json noteJson(const Note& n) {
  return {{"id", n.id},
          {"title", n.title},
          {"content", n.content},
          {"created_at", n.created_at},
          {"pinned", n.pinned},
          {"kind", n.kind},
          {"card_id", n.card_id},
          {"board_id", n.board_id},
          {"failure_class", n.failure_class}};
}

// The match is exact, so "Running" and "" are refused. Keep the array size equal to the number of
// entries: a larger size would leave an empty view at the end, and "" would then pass.
bool isExecutionStatus(std::string_view status) {
  constexpr std::array<std::string_view, 5> kStatuses = {"running", "completed", "failed",
                                                         "aborted", "skipped"};
  return std::ranges::find(kStatuses, status) != kStatuses.end();
}

json executionJson(const Execution& e) {
  return {{"id", e.id}, {"agent_id", e.agent_id}, {"status", e.status}};
}

// Lists each field of Execution by hand, so a field added to the struct stays out of the answer
// until it is added here.
json executionStateJson(const Execution& e) {
  // Starting from an array makes an execution without history answer [] instead of null; the same
  // goes for the warnings.
  json history = json::array();
  for (const StatusChange& c : e.status_history) {
    history.push_back({{"status", c.status}, {"at", c.at}});
  }
  json warnings = json::array();
  for (const ExecutionWarning& w : e.warnings) {
    warnings.push_back({{"kind", w.kind},
                        {"message", w.message},
                        {"card_id", w.card_id},
                        {"created_at", w.created_at}});
  }
  return {{"id", e.id},
          {"agent_id", e.agent_id},
          {"workspace_slug", e.workspace_slug},
          {"action", e.action},
          {"board_id", e.board_id},
          {"card_id", e.card_id},
          {"role", e.role},
          {"prompt_slug", e.prompt_slug},
          {"model", e.model},
          {"provider", e.provider},
          {"input_summary", e.input_summary},
          {"status", e.status},
          {"status_history", history},
          {"output_summary", e.output_summary},
          {"input_prompt", e.input_prompt},
          {"error_message", e.error_message},
          {"tokens_used", e.tokens_used},
          {"cost_usd", e.cost_usd},
          {"duration_seconds", e.duration_seconds},
          {"ship_warnings", e.ship_warnings},
          {"warnings", warnings},
          {"created_at", e.created_at},
          {"updated_at", e.updated_at}};
}

// Any other text, "pending" or an unknown status alike, counts as undecided, so a new final status
// must be added here or waits on it will not end.
bool approvalDecided(std::string_view status) {
  return status == "approved" || status == "rejected" || status == "expired" ||
         status == "auto_approved";
}

json approvalJson(const Approval& a) {
  // A missing decision_reason goes out as null, while an empty one stays "". Both arms are wrapped
  // in json because the conditional needs a common type.
  return {{"id", a.id},
          {"status", a.status},
          {"category", a.category},
          {"risk_score", a.risk_score},
          {"action_description", a.action_description},
          {"decision_reason", a.decision_reason ? json(*a.decision_reason) : json(nullptr)},
          {"expires_at", a.expires_at}};
}

json approvalStateJson(const Approval& a) {
  // Extends the shorter record, so a member added to approvalJson shows up here as well.
  json j = approvalJson(a);
  j["workspace_id"] = a.workspace_id;
  j["card_id"] = a.card_id;
  j["created_at"] = a.created_at;
  return j;
}

// The time point in expires is left out; clients get only its text form, expires_at.
json reservationJson(const Reservation& r) {
  return {{"id", r.id},
          {"card_id", r.card_id},
          {"agent_id", r.agent_id},
          {"role", r.role},
          {"expires_at", r.expires_at}};
}

// The entry's workspace_id is not part of the answer.
json mergeEntryJson(const MergeEntry& m) {
  json j = {{"id", m.id},
            {"card_id", m.card_id},
            {"repo_id", m.repo_id},
            {"pr_url", m.pr_url},
            {"pr_branch", m.pr_branch},
            {"status", m.status},
            {"enqueued_at", m.enqueued_at}};
  // Left out altogether when empty, unlike pr_url and pr_branch, which go out as "". Readers must
  // test for the member before using it.
  if (!m.integration_branch.empty()) j["integration_branch"] = m.integration_branch;
  return j;
}

}  // namespace harbinet::sandbox
