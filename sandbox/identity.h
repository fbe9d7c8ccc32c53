// Who is behind an API key: users, agents and the keys that name them, and the records
// the platform answers about them (User, AgentConfig).
//
//   const KeyOwner* owner = identity.owner(key);        // null: 401
//   if (owner && owner->agent_id) agentConfigJson(identity.agents.at(*owner->agent_id));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/json_reader.h"

namespace harbinet::sandbox {

struct User {
  std::string id;
  std::string name;
  std::string email;
  std::optional<std::string> avatar_url;
  std::string created_at;
};

struct TeamMembership {
  std::string team_id;
  std::string team_name;
  std::string role;
};

struct Agent {
  std::string id;
  std::string user_id;  // the user the platform answers for /api/me with this agent's key
  std::string api_key;
  std::string name;
  std::string agent_type;
  std::string description;
  bool is_active = true;
  std::vector<std::string> allowed_workspaces;  // slugs; empty: every workspace
  std::vector<std::string> allowed_actions;
  int64_t max_requests_per_minute = 0;
  std::optional<double> budget_usd;
  double spent_usd = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<TeamMembership> team_membership;

  // The agent's part of its platform configuration.
  std::vector<std::string> team_roles;
  std::optional<std::string> team_role;
  std::optional<std::string> board_id;
  nlohmann::json prompt_configs = nlohmann::json::array();

  // What heartbeats left behind.
  std::optional<std::string> last_seen_at;
  std::optional<nlohmann::json> last_health_report;
  int64_t heartbeat_count = 0;
};

// A key belongs to a user, and to an agent when it is an agent key.
struct KeyOwner {
  std::string user_id;
  std::optional<std::string> agent_id;
};

struct Identity {
  std::map<std::string, User, std::less<>> users;
  std::map<std::string, Agent, std::less<>> agents;
  std::map<std::string, KeyOwner, std::less<>> keys;

  const KeyOwner* owner(std::string_view key) const;
};

// The User record.
nlohmann::json userJson(const User& user);
// The AgentConfig record.
nlohmann::json agentConfigJson(const Agent& agent);
// The control surface's view: the record plus what the sandbox keeps beside it (never the
// key itself).
nlohmann::json agentStateJson(const Agent& agent);

// Reads the members an agent entry may set (everything but id, api_key and user_id) into
// agent; seed entries and control-surface patches share it.
void readAgentSettings(FieldReader& r, Agent& agent);

}  // namespace harbinet::sandbox
