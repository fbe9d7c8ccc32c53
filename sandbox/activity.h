// What happens on the platform beside boards and cards: notes, executions with their
// warnings and cost, approvals waiting for a human, reservations of cards for agents, and
// the merge queue.
//
//   json note = noteJson(n);                 // as the notes route lists it
//   json exec = executionStateJson(e);       // everything the sandbox keeps of it
//   bool final = approvalDecided(a.status);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace harbinet::sandbox {

struct Note {
  std::string id;
  std::string board_id;
  std::string card_id;  // "" for a note of the board itself
  std::string kind;
  std::string title;
  std::string content;
  bool pinned = false;
  std::string failure_class;
  std::string created_at;
};

// The note as the platform lists it; its first four members are the ReviewNote record and
// id, title, content and pinned the board note the directives read.
nlohmann::json noteJson(const Note& note);

struct StatusChange {
  std::string status;
  std::string at;
};

struct ExecutionWarning {
  std::string kind;
  std::string message;
  std::string card_id;
  std::string created_at;
};

struct Execution {
  std::string id;
  std::string agent_id;
  std::string workspace_slug;
  std::string action;
  std::string board_id;
  std::string card_id;
  std::string role;
  std::string prompt_slug;
  std::string model;
  std::string provider;
  std::string input_summary;
  std::string status = "running";
  std::vector<StatusChange> status_history;
  std::string output_summary;
  std::string input_prompt;
  std::string error_message;
  int64_t tokens_used = 0;
  double cost_usd = 0;
  double duration_seconds = 0;
  std::vector<std::string> ship_warnings;
  std::vector<ExecutionWarning> warnings;
  std::string created_at;
  std::string updated_at;
};

// The statuses an execution may take.
bool isExecutionStatus(std::string_view status);

// The Execution record the platform answers ({id, agent_id, status}).
nlohmann::json executionJson(const Execution& e);
// Everything the sandbox keeps of an execution.
nlohmann::json executionStateJson(const Execution& e);

struct Approval {
  std::string id;
  std::string workspace_id;
  std::string card_id;
  std::string status = "pending";
  std::string category;
  int64_t risk_score = 0;
  std::string action_description;
  std::optional<std::string> decision_reason;
  std::string expires_at;
  std::string created_at;
};

// Whether the status ends a wait: approved, rejected, expired or auto_approved.
bool approvalDecided(std::string_view status);
// The ApprovalStatus record.
nlohmann::json approvalJson(const Approval& a);
nlohmann::json approvalStateJson(const Approval& a);

// A card held for one agent by next-assignment until it expires or the card moves.
struct Reservation {
  std::string id;
  std::string card_id;
  std::string agent_id;
  std::string role;
  std::chrono::system_clock::time_point expires;
  std::string expires_at;
};

nlohmann::json reservationJson(const Reservation& r);

struct MergeEntry {
  std::string id;
  std::string workspace_id;
  std::string card_id;
  std::string repo_id;
  std::string pr_url;
  std::string pr_branch;
  std::string integration_branch;
  std::string status = "queued";
  std::string enqueued_at;
};

nlohmann::json mergeEntryJson(const MergeEntry& m);

}  // namespace harbinet::sandbox
