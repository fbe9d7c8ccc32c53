// The next-assignment exchange: the runner asks the platform for work and gets one card
// reserved for it, with its board, column, repository and the agent settings the platform
// chose.
//
//   std::string body = base::json::encode(keldra::NextAssignmentRequest{.board_id = "b1"});
//   auto next = base::json::decode<keldra::NextAssignmentResponse>(answer);
//   if (next && next->repo) clone(next->repo->url);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "keldra/board.h"

namespace harbinet::keldra {

// Describes both sides of the request for work as plain value types that the JSON layer can encode
// and decode. Each struct lists its members in json_fields, which ties a member to its key, so a
// new member needs an entry there to travel. NextAssignmentResponse gathers the smaller structs by
// value and so owns the data it carries. Nothing here checks contents: ids, branch names and times
// are taken as text, and judging them is left to the code that uses them.
struct NextAssignmentRequest {
  std::string role_override{};  // ask for work of this role
  std::string board_id{};       // restrict to one board

  // Both filters are marked omitempty, so an unset one is left out instead of being sent as empty
  // text: with only board_id "b1" the body is {"board_id":"b1"}.
  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omitempty;
    return base::json::fields(
        field(&NextAssignmentRequest::role_override, "role_override", omitempty),
        field(&NextAssignmentRequest::board_id, "board_id", omitempty));
  }
  // Compares member by member, so a member added later takes part without a change here.
  friend bool operator==(const NextAssignmentRequest&, const NextAssignmentRequest&) = default;
};

struct AssignmentBoard {
  std::string id{};
  std::string slug{};
  std::string name{};

  // No key is marked omitempty, so an empty slug or name is still written when a board is encoded.
  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&AssignmentBoard::id, "id"),
                              field(&AssignmentBoard::slug, "slug"),
                              field(&AssignmentBoard::name, "name"));
  }
  friend bool operator==(const AssignmentBoard&, const AssignmentBoard&) = default;
};

struct AssignmentColumn {
  std::string id{};
  std::string name{};
  // Free text rather than an enum, so a type this program doesn't know still fits; code that
  // branches on it needs a case for unknown values.
  std::string column_type{};

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&AssignmentColumn::id, "id"),
                              field(&AssignmentColumn::name, "name"),
                              field(&AssignmentColumn::column_type, "column_type"));
  }
  friend bool operator==(const AssignmentColumn&, const AssignmentColumn&) = default;
};

struct AssignmentRepo {
  std::string id{};
  std::string slug{};
  std::string name{};
  std::string url{};
  std::string default_branch{};
  // Empty when there is none. A plain string can't tell a missing key from an empty one, so both
  // have to mean the same to the reader.
  std::string integration_branch{};

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omitempty;
    return base::json::fields(
        field(&AssignmentRepo::id, "id"), field(&AssignmentRepo::slug, "slug"),
        field(&AssignmentRepo::name, "name"), field(&AssignmentRepo::url, "url"),
        field(&AssignmentRepo::default_branch, "default_branch"),
        field(&AssignmentRepo::integration_branch, "integration_branch", omitempty));
  }
  friend bool operator==(const AssignmentRepo&, const AssignmentRepo&) = default;
};

struct AssignmentToolPolicy {
  // Tools the agent must not use; empty: the runner applies its own safe floor.
  std::vector<std::string> deny{};

  static constexpr auto json_fields() {
    using base::json::field;
    // Encodes as an object around the list, such as {"deny":["x"]}, not as a bare array.
    return base::json::fields(field(&AssignmentToolPolicy::deny, "deny"));
  }
  friend bool operator==(const AssignmentToolPolicy&, const AssignmentToolPolicy&) = default;
};

// The agent settings the platform chose for an assignment.
struct AssignmentLLM {
  std::string provider{};
  std::string model{};
  std::string tier{};
  std::string prompt_slug{};
  // Held by value, so it is there even when no tool is denied; test deny for emptiness, not the
  // policy for presence.
  AssignmentToolPolicy tool_policy{};
  // The schema travels as a JSON string, not as a nested object, so its user has to parse this
  // text separately.
  std::string output_schema{};  // a JSON schema for the agent's answer, as text

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(
        field(&AssignmentLLM::provider, "provider"), field(&AssignmentLLM::model, "model"),
        field(&AssignmentLLM::tier, "tier"), field(&AssignmentLLM::prompt_slug, "prompt_slug"),
        field(&AssignmentLLM::tool_policy, "tool_policy"),
        field(&AssignmentLLM::output_schema, "output_schema"));
  }
  friend bool operator==(const AssignmentLLM&, const AssignmentLLM&) = default;
};

// The platform's hold on a card for this agent.
struct Reservation {
  std::string id{};
  // Kept as the text received, so it must be parsed before it is compared with a clock.
  std::string expires_at{};

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&Reservation::id, "id"),
                              field(&Reservation::expires_at, "expires_at"));
  }
  // Expiry times compare as text: the same instant written once with "Z" and once with "+00:00"
  // makes two reservations unequal.
  friend bool operator==(const Reservation&, const Reservation&) = default;
};

struct NextAssignmentResponse {
  Card card{};
  AssignmentBoard board{};
  AssignmentColumn column{};
  // Test it before use, since dereferencing an empty optional is undefined. The other parts are
  // plain members and can be read directly, though they may hold empty defaults.
  std::optional<AssignmentRepo> repo{};  // absent: no repository to work in
  std::string role{};
  std::string stage_action{};
  Reservation reservation{};
  // An ordered map: iteration follows the keys, not the order in the answer, and a key holds one
  // value.
  std::map<std::string, std::string> context{};
  AssignmentLLM llm{};

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omitempty;
    // These keys are the wire format: a member can be renamed freely, but changing a quoted key
    // breaks the exchange with the platform.
    return base::json::fields(field(&NextAssignmentResponse::card, "card"),
                              field(&NextAssignmentResponse::board, "board"),
                              field(&NextAssignmentResponse::column, "column"),
                              field(&NextAssignmentResponse::repo, "repo", omitempty),
                              field(&NextAssignmentResponse::role, "role"),
                              field(&NextAssignmentResponse::stage_action, "stage_action"),
                              field(&NextAssignmentResponse::reservation, "reservation"),
                              field(&NextAssignmentResponse::context, "context"),
                              field(&NextAssignmentResponse::llm, "llm"));
  }
  // The reservation counts too, so the same card handed out again under a new reservation id is a
  // different answer. Two absent repositories are equal; an absent one never equals a present one,
  // even one with empty fields.
  friend bool operator==(const NextAssignmentResponse&, const NextAssignmentResponse&) = default;
};

}  // namespace harbinet::keldra
