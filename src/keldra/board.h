// Boards and what lives on them: columns, linked repositories, cards with their
// participants, review notes and verdicts, executions, approvals and the agent's budget.
//
//   auto cards = base::json::decode<std::vector<keldra::Card>>(body);
//   for (const keldra::Card& c : *cards) {
//     if (c.budget_usd_override && *c.budget_usd_override > 0) ...  // per-card cap
//   }
//
// Field names are the JSON keys. Time stamps stay the platform's RFC 3339 text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "keldra/json_object.h"

namespace harbinet::keldra {

// These records are the shapes in which the platform's answers about boards and cards are decoded,
// and they hold data without behaviour. Each one pairs its members with JSON keys in json_fields,
// and that table is what ties the C++ type to the wire form. Larger answers are built by nesting:
// a Card holds its CardParticipant list, and a BoardContext may hold a BoardDefinition, whose
// content stays an open JsonObject. Members are std::optional where "not given" must stay distinct
// from an empty or zero value. The defaulted comparisons take in every member of their record.
struct Board {
  std::string id{};
  std::string workspace_id{};
  std::string name{};
  std::string slug{};

  // The table is written by hand: a member added to the struct but not listed here stays out of
  // the JSON mapping, while the defaulted operator== picks it up by itself.
  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&Board::id, "id"), field(&Board::workspace_id, "workspace_id"),
                              field(&Board::name, "name"), field(&Board::slug, "slug"));
  }
  friend bool operator==(const Board&, const Board&) = default;
};

struct BoardColumn {
  std::string id{};
  std::string name{};
  // A double leaves room between neighbours: a column at 1.5 sorts between 1 and 2 without
  // renumbering either.
  double position = 0;
  std::string column_type{};  // the runner addresses columns by type, never by name

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&BoardColumn::id, "id"), field(&BoardColumn::name, "name"),
                              field(&BoardColumn::position, "position"),
                              field(&BoardColumn::column_type, "column_type"));
  }
  friend bool operator==(const BoardColumn&, const BoardColumn&) = default;
};

// A repository linked to a board.
struct GitRepo {
  std::string id{};
  std::string name{};
  std::string slug{};
  std::string url{};  // clone URL
  std::string default_branch{};
  std::string provider{};  // forge kind
  // A plain bool, so a false that was sent and a value that was never set look the same to the
  // reader.
  bool require_branch_protection = false;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(
        field(&GitRepo::id, "id"), field(&GitRepo::name, "name"), field(&GitRepo::slug, "slug"),
        field(&GitRepo::url, "url"), field(&GitRepo::default_branch, "default_branch"),
        field(&GitRepo::provider, "provider"),
        field(&GitRepo::require_branch_protection, "require_branch_protection"));
  }
  friend bool operator==(const GitRepo&, const GitRepo&) = default;
};

struct CardParticipant {
  std::string user_id{};
  // Empty stands for no agent. Client::AddCardParticipant follows the same rule and leaves
  // agent_id out of its request when it is empty.
  std::string agent_id{};
  std::string role{};  // "hero", "helper", ...

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&CardParticipant::user_id, "user_id"),
                              field(&CardParticipant::agent_id, "agent_id"),
                              field(&CardParticipant::role, "role"));
  }
  friend bool operator==(const CardParticipant&, const CardParticipant&) = default;
};

// A card as Client::SearchCards and Client::GetCard return it. It names its column twice, by id
// and by type: moving a card needs an id, while the search filters work on the type.
struct Card {
  std::string id{};
  std::string column_id{};
  std::string column_type{};
  std::string board_id{};
  std::string title{};
  std::string description{};
  std::string card_type{};
  std::string priority{};
  double position = 0;
  // Optional, so a card without a due date is nullopt rather than an empty string; test it before
  // reading.
  std::optional<std::string> due_date{};
  std::string status{};
  std::vector<std::string> labels{};  // also the runner's state markers
  std::vector<CardParticipant> participants{};
  std::string created_at{};
  std::string updated_at{};
  // Replaces the configured spending cap when above 0.
  std::optional<double> budget_usd_override{};
  // Empty when the card names no repository. Client::CreateCard likewise sends this key only when
  // it has text.
  std::string git_repo_slug{};  // which of the board's repositories the work belongs to

  // Only the last two keys carry omitempty, so they are the ones left out of encoded JSON when
  // empty. The optional due_date is not marked that way.
  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omitempty;
    return base::json::fields(
        field(&Card::id, "id"), field(&Card::column_id, "column_id"),
        field(&Card::column_type, "column_type"), field(&Card::board_id, "board_id"),
        field(&Card::title, "title"), field(&Card::description, "description"),
        field(&Card::card_type, "card_type"), field(&Card::priority, "priority"),
        field(&Card::position, "position"), field(&Card::due_date, "due_date"),
        field(&Card::status, "status"), field(&Card::labels, "labels"),
        field(&Card::participants, "participants"), field(&Card::created_at, "created_at"),
        field(&Card::updated_at, "updated_at"),
        field(&Card::budget_usd_override, "budget_usd_override", omitempty),
        field(&Card::git_repo_slug, "git_repo_slug", omitempty));
  }
  // Labels and participants are compared element by element in order, and position exactly. Cards
  // labelled {a, b} and {b, a} therefore count as different.
  friend bool operator==(const Card&, const Card&) = default;
};

// The latest review verdict of a card.
struct CardVerdict {
  // Kept as text instead of an enum, so a decision this code does not know still decodes and
  // reaches the caller unchanged.
  std::string decision{};
  std::string note_id{};
  std::string created_at{};

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&CardVerdict::decision, "decision"),
                              field(&CardVerdict::note_id, "note_id"),
                              field(&CardVerdict::created_at, "created_at"));
  }
  friend bool operator==(const CardVerdict&, const CardVerdict&) = default;
};

struct ReviewNote {
  std::string id{};
  std::string title{};
  std::string content{};
  std::string created_at{};

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&ReviewNote::id, "id"), field(&ReviewNote::title, "title"),
                              field(&ReviewNote::content, "content"),
                              field(&ReviewNote::created_at, "created_at"));
  }
  friend bool operator==(const ReviewNote&, const ReviewNote&) = default;
};

// The answer to starting an execution; only id is used.
struct Execution {
  std::string id{};
  std::string agent_id{};
  std::string status{};

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&Execution::id, "id"), field(&Execution::agent_id, "agent_id"),
                              field(&Execution::status, "status"));
  }
  friend bool operator==(const Execution&, const Execution&) = default;
};

struct ApprovalStatus {
  std::string id{};
  // The list of values is open, so code that branches on it needs a path for a status it does not
  // recognise.
  std::string status{};  // pending, approved, rejected, ...
  std::string category{};
  int64_t risk_score = 0;
  std::string action_description{};
  // Nullopt means that no reason was given, which differs from a reason given as empty text.
  // expires_at below has no such distinction.
  std::optional<std::string> decision_reason{};
  std::string expires_at{};

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&ApprovalStatus::id, "id"),
                              field(&ApprovalStatus::status, "status"),
                              field(&ApprovalStatus::category, "category"),
                              field(&ApprovalStatus::risk_score, "risk_score"),
                              field(&ApprovalStatus::action_description, "action_description"),
                              field(&ApprovalStatus::decision_reason, "decision_reason"),
                              field(&ApprovalStatus::expires_at, "expires_at"));
  }
  friend bool operator==(const ApprovalStatus&, const ApprovalStatus&) = default;
};

// The agent's budget.
struct BudgetStatus {
  // Nullopt means no budget is set, while 0 is a real budget of nothing. Reading a missing value
  // as 0 would turn an unlimited agent into one that may not spend.
  std::optional<double> budget_usd{};
  double spent_usd = 0;
  // Optional on its own account, as is percentage_used: the type does not tie either to
  // budget_usd, so each needs its own test. With a budget of 20 and 5 spent, the remainder would
  // be 15.
  std::optional<double> remaining_usd{};
  std::optional<double> percentage_used{};
  // Taken over as the platform reports it. Nothing here recomputes it, so changing spent_usd or
  // budget_usd in a copy leaves this flag as it was.
  bool is_exceeded = false;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&BudgetStatus::budget_usd, "budget_usd"),
                              field(&BudgetStatus::spent_usd, "spent_usd"),
                              field(&BudgetStatus::remaining_usd, "remaining_usd"),
                              field(&BudgetStatus::percentage_used, "percentage_used"),
                              field(&BudgetStatus::is_exceeded, "is_exceeded"));
  }
  friend bool operator==(const BudgetStatus&, const BudgetStatus&) = default;
};

// A note as a board's note list gives it; pinned notes feed the project directives.
struct BoardNote {
  std::string id{};
  std::string title{};
  std::string content{};
  // Starts false, so a note counts as pinned only when something sets the flag.
  bool pinned = false;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&BoardNote::id, "id"), field(&BoardNote::title, "title"),
                              field(&BoardNote::content, "content"),
                              field(&BoardNote::pinned, "pinned"));
  }
  friend bool operator==(const BoardNote&, const BoardNote&) = default;
};

// A board's project definition: its scope and a loosely typed content object.
struct BoardDefinition {
  std::string scope{};
  // No fixed set of keys is declared, so a reader must check that a key exists and has the
  // expected type before using it.
  JsonObject content{};

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&BoardDefinition::scope, "scope"),
                              field(&BoardDefinition::content, "content"));
  }
  friend bool operator==(const BoardDefinition&, const BoardDefinition&) = default;
};

// The board context answer; a board without a definition answers null.
struct BoardContext {
  // Must be tested before use: a null definition leaves it empty. A definition that is present may
  // still have an empty scope, so the two cases are separate.
  std::optional<BoardDefinition> definition{};

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&BoardContext::definition, "definition"));
  }
  friend bool operator==(const BoardContext&, const BoardContext&) = default;
};

}  // namespace harbinet::keldra
