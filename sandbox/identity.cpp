// Identity records and their JSON forms.
#include "sandbox/identity.h"

namespace harbinet::sandbox {

using nlohmann::json;

namespace {

// Looks up key owners, turns users and agents into JSON, and reads agent settings from JSON.
// agentStateJson extends the result of agentConfigJson, so a field added to the config record also
// appears in the state view. readAgentSettings passes one FieldReader through plain reads and
// helpers for the nested members, leaving problems in that reader rather than returning them.
template <class T>
json orNull(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// The platform shows the start of a key so that an operator can tell keys apart; short
// keys (seeds are hand-written) show nothing rather than most of the key.
json keyPrefix(const std::string& key) {
  constexpr size_t kShown = 8;
  // A key of 15 characters gives null and one of 16 shows its first 8, so at least half of a key
  // stays hidden.
  if (key.size() < 2 * kShown) return nullptr;
  return key.substr(0, kShown);
}

}  // namespace

// Null means an unknown key. The pointer refers into the map and stays valid until that entry is
// removed.
const KeyOwner* Identity::owner(std::string_view key) const {
  auto it = keys.find(key);
  return it == keys.end() ? nullptr : &it->second;
}

json userJson(const User& user) {
  return {{"id", user.id},
          {"email", user.email},
          {"name", user.name},
          {"avatar_url", orNull(user.avatar_url)},
          {"created_at", user.created_at}};
}

json agentConfigJson(const Agent& a) {
  // Starts as null so that team_membership is present in the record even for an agent without a
  // team.
  json team = nullptr;
  if (a.team_membership) {
    team = {{"team_id", a.team_membership->team_id},
            {"team_name", a.team_membership->team_name},
            {"role", a.team_membership->role}};
  }
  return {{"id", a.id},
          {"name", a.name},
          {"agent_type", a.agent_type},
          {"description", a.description},
          {"is_active", a.is_active},
          {"allowed_workspaces", a.allowed_workspaces},
          {"allowed_actions", a.allowed_actions},
          {"max_requests_per_minute", a.max_requests_per_minute},
          {"budget_usd", orNull(a.budget_usd)},
          {"api_key_prefix", keyPrefix(a.api_key)},
          {"last_seen_at", orNull(a.last_seen_at)},
          {"created_at", a.created_at},
          {"updated_at", a.updated_at},
          {"team_membership", team}};
}

json agentStateJson(const Agent& a) {
  json j = agentConfigJson(a);
  j["user_id"] = a.user_id;
  j["spent_usd"] = a.spent_usd;
  j["team_roles"] = a.team_roles;
  j["team_role"] = orNull(a.team_role);
  j["board_id"] = orNull(a.board_id);
  j["prompt_configs"] = a.prompt_configs;
  j["last_health_report"] = orNull(a.last_health_report);
  j["heartbeat_count"] = a.heartbeat_count;
  return j;
}

namespace {

// A missing member leaves the membership alone, null clears it, and an object replaces it whole:
// sending only a role does not keep the old team_id.
void readTeamMembership(FieldReader& r, Agent& agent) {
  const json* v = r.child("team_membership");
  if (v == nullptr) return;
  if (v->is_null()) {
    agent.team_membership.reset();
    return;
  }
  TeamMembership team;
  FieldReader tr(*v, r.at("team_membership"));
  tr.read("team_id", team.team_id);
  tr.read("team_name", team.team_name);
  tr.read("role", team.role);
  // The nested reader collects its own errors, so they are handed to r; the agent is assigned only
  // after this check.
  if (auto st = tr.finish(); !st) {
    r.fail(st.error().message());
    return;
  }
  agent.team_membership = std::move(team);
}

// Replaces the whole list, and only once each element has proved to be an object, so a bad element
// leaves the old list in place.
void readPromptConfigs(FieldReader& r, Agent& agent) {
  const json* list = r.array("prompt_configs");
  if (list == nullptr) return;
  for (size_t i = 0; i < list->size(); ++i) {
    if (!(*list)[i].is_object()) {
      r.fail(r.at("prompt_configs") + "[" + std::to_string(i) + "]: expected an object, got " +
             jsonKind((*list)[i]));
      return;
    }
  }
  agent.prompt_configs = *list;
}

}  // namespace

// Writes straight into agent with no rollback, so fields read before a problem may already have
// changed.
void readAgentSettings(FieldReader& r, Agent& agent) {
  r.read("name", agent.name);
  r.read("agent_type", agent.agent_type);
  r.read("description", agent.description);
  r.read("is_active", agent.is_active);
  r.read("allowed_workspaces", agent.allowed_workspaces);
  r.read("allowed_actions", agent.allowed_actions);
  r.read("max_requests_per_minute", agent.max_requests_per_minute);
  r.read("budget_usd", agent.budget_usd);
  r.read("spent_usd", agent.spent_usd);
  r.read("created_at", agent.created_at);
  r.read("updated_at", agent.updated_at);
  readTeamMembership(r, agent);
  r.read("team_roles", agent.team_roles);
  r.read("team_role", agent.team_role);
  r.read("board_id", agent.board_id);
  readPromptConfigs(r, agent);
}

}  // namespace harbinet::sandbox
