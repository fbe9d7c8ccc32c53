// Who stands behind an API key: the user, the agent record the platform keeps for it, and
// the workspaces it can see. The agent record is what Init sets and every heartbeat
// replaces.
//
//   base::Result<keldra::AgentConfig> agent = base::json::decode<keldra::AgentConfig>(body);
//   if (agent && !agent->is_active) ...  // deactivated on the platform
//
// Field names are the JSON keys; nullable members are std::optional, so a null budget
// stays distinct from a budget of 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace harbinet::keldra {

struct User {
  std::string id{};
  std::string email{};
  std::string name{};
  std::optional<std::string> avatar_url{};
  std::string created_at{};

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&User::id, "id"), field(&User::email, "email"),
                              field(&User::name, "name"), field(&User::avatar_url, "avatar_url"),
                              field(&User::created_at, "created_at"));
  }
  friend bool operator==(const User&, const User&) = default;
};

struct TeamMembership {
  std::string team_id{};
  std::string team_name{};
  std::string role{};  // the agent's role within the team

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&TeamMembership::team_id, "team_id"),
                              field(&TeamMembership::team_name, "team_name"),
                              field(&TeamMembership::role, "role"));
  }
  friend bool operator==(const TeamMembership&, const TeamMembership&) = default;
};

struct AgentConfig {
  std::string id{};
  std::string name{};
  std::string agent_type{};
  std::string description{};
  bool is_active = false;                         // false: deactivated, the runner must stop
  std::vector<std::string> allowed_workspaces{};  // empty: no restriction
  std::vector<std::string> allowed_actions{};
  int64_t max_requests_per_minute = 0;  // above 0: agent invocations per minute
  std::optional<double> budget_usd{};
  std::optional<std::string> api_key_prefix{};
  std::optional<std::string> last_seen_at{};
  std::string created_at{};
  std::string updated_at{};
  std::optional<TeamMembership> team_membership{};

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(
        field(&AgentConfig::id, "id"), field(&AgentConfig::name, "name"),
        field(&AgentConfig::agent_type, "agent_type"),
        field(&AgentConfig::description, "description"),
        field(&AgentConfig::is_active, "is_active"),
        field(&AgentConfig::allowed_workspaces, "allowed_workspaces"),
        field(&AgentConfig::allowed_actions, "allowed_actions"),
        field(&AgentConfig::max_requests_per_minute, "max_requests_per_minute"),
        field(&AgentConfig::budget_usd, "budget_usd"),
        field(&AgentConfig::api_key_prefix, "api_key_prefix"),
        field(&AgentConfig::last_seen_at, "last_seen_at"),
        field(&AgentConfig::created_at, "created_at"),
        field(&AgentConfig::updated_at, "updated_at"),
        field(&AgentConfig::team_membership, "team_membership"));
  }
  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

struct Workspace {
  std::string id{};
  std::string name{};
  std::string slug{};

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&Workspace::id, "id"), field(&Workspace::name, "name"),
                              field(&Workspace::slug, "slug"));
  }
  friend bool operator==(const Workspace&, const Workspace&) = default;
};

}  // namespace harbinet::keldra
