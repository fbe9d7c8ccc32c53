// Card holders, parked labels, search filters and the stage match of next-assignment.
#include "sandbox/card_rules.h"

#include <algorithm>
#include <charconv>

namespace harbinet::sandbox {

using nlohmann::json;

// Answers questions about a single card: who holds it, whether a label parks it, how its priority
// ranks, and whether a search or a stage takes it. SearchFilter::parse() turns query parameters
// into a filter or an error, and matches() tests one card against that filter. stageTakes() reads
// its conditions from the stage's JSON instead. Both get the column type and the state of the
// dependencies from Workspaces.
bool hasLabel(const Card& card, std::string_view label) {
  return std::ranges::find(card.labels, label) != card.labels.end();
}

bool isParked(const Card& card) {
  return hasLabel(card, "blocked") || hasLabel(card, "awaiting-approval") ||
         hasLabel(card, "repo-slug-unresolved");
}

// The first "hero" wins if there are several. The pointer leads into card.participants, so it must
// not be kept across a change to that list.
const CardParticipant* holderOf(const Card& card) {
  for (const CardParticipant& p : card.participants) {
    if (p.role == "hero") return &p;
  }
  return nullptr;
}

// An empty id is skipped, or it would match participants whose own id is empty. agent_id is
// compared with user_id as well, and an empty role accepts every role.
bool participates(const Card& card, std::string_view agent_id, std::string_view user_id,
                  std::string_view role) {
  return std::ranges::any_of(card.participants, [&](const CardParticipant& p) {
    const bool who = (!agent_id.empty() && (p.agent_id == agent_id || p.user_id == agent_id)) ||
                     (!user_id.empty() && p.user_id == user_id);
    return who && (role.empty() || p.role == role);
  });
}

// A higher number is more pressing; unknown or empty text ranks below "low".
int priorityRank(std::string_view priority) {
  if (priority == "urgent") return 4;
  if (priority == "high") return 3;
  if (priority == "medium") return 2;
  if (priority == "low") return 1;
  return 0;
}

namespace {

// Case matters: "True" is an error, not true.
base::Result<bool> parseBool(std::string_view key, std::string_view v) {
  if (v == "true" || v == "1") return true;
  if (v == "false" || v == "0") return false;
  return base::fail("query " + std::string(key) + ": " + json(v).dump() +
                    " is not a boolean (true or false)");
}

// A label filter of a discover section: one label as text, or a list; only non-empty
// texts count.
std::vector<std::string> labelsOf(const json& filters, const char* key) {
  std::vector<std::string> out;
  auto it = filters.find(key);
  if (it == filters.end()) return out;
  if (it->is_string() && !it->get_ref<const std::string&>().empty()) {
    out.push_back(it->get<std::string>());
  } else if (it->is_array()) {
    for (const json& l : *it) {
      if (l.is_string() && !l.get_ref<const std::string&>().empty()) out.push_back(l);
    }
  }
  return out;
}

// A missing member and one that is not text both read as "", which stageTakes() treats as no
// condition.
std::string textAt(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

base::Result<SearchFilter> SearchFilter::parse(const httplib::Request& req) {
  SearchFilter f;
  auto param = [&](const char* key) { return req.get_param_value(key); };
  // An absent parameter reads as "", which matches() takes as no condition, so the text filters
  // need no has_param test.
  f.assignee_id = param("assignee_id");
  f.column_type = param("column_type");
  f.exclude_column_type = param("exclude_column_type");
  f.label = param("label");
  f.priority = param("priority");
  if (req.has_param("has_assignee")) {
    auto v = parseBool("has_assignee", param("has_assignee"));
    if (!v) return base::fail(v.error());
    f.has_assignee = *v;
  }
  if (req.has_param("all_dependencies_done")) {
    auto v = parseBool("all_dependencies_done", param("all_dependencies_done"));
    if (!v) return base::fail(v.error());
    f.all_dependencies_done = *v;
  }
  if (req.has_param("limit")) {
    const std::string text = param("limit");
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars stops at the first character that does not fit, so "10x" yields 10 and is caught
    // by the end test. Empty or overflowing text fails through ec, and "-1" through the sign test;
    // 0 is accepted.
    if (ec != std::errc() || end != text.data() + text.size() || n < 0) {
      return base::fail("query limit: " + json(text).dump() + " is not a count");
    }
    f.limit = n;
  }
  return f;
}

bool SearchFilter::matches(const Card& card, const Workspaces& work) const {
  const std::string type = work.columnType(card);
  // The same id is passed as agent and as user, so assignee_id may name either.
  if (!assignee_id.empty() && !participates(card, assignee_id, assignee_id)) return false;
  if (!column_type.empty() && type != column_type) return false;
  if (!exclude_column_type.empty() && type == exclude_column_type) return false;
  // Rejects when the wish equals empty(): true with no participants, or false with some. A
  // participant of any role counts as an assignee.
  if (has_assignee && *has_assignee == card.participants.empty()) return false;
  if (!label.empty() && !hasLabel(card, label)) return false;
  if (!priority.empty() && card.priority != priority) return false;
  if (all_dependencies_done && !work.dependenciesDone(card)) return false;
  return true;
}

bool stageTakes(const json& stage, const Card& card, const Workspaces& work,
                std::string_view agent_id) {
  // Stands in for a discover or filters member that is absent or not an object, so the look-ups
  // below find nothing instead of failing.
  static const json kNone = json::object();
  const json& discover =
      stage.contains("discover") && stage["discover"].is_object() ? stage["discover"] : kNone;
  const json& filters =
      discover.contains("filters") && discover["filters"].is_object() ? discover["filters"] : kNone;
  const std::string type = work.columnType(card);
  const std::string want = textAt(discover, "column_type");
  // A card whose review asked for changes goes back to the agent that implemented it, from
  // the active column, as the platform hands back reworks.
  const CardParticipant* hero = holderOf(card);
  const bool reworkBack = textAt(discover, "strategy") == "unassigned_or_rework" &&
                          type == "active" && hero != nullptr && hero->agent_id == agent_id &&
                          card.verdict && card.verdict->decision == "request_changes";
  // With no column type wanted, every column but done passes. A rework skips this test alone: with
  // "backlog" wanted, the hero's active card gets through, but the exclusion, parking, dependency
  // and label tests still apply to it.
  if (!reworkBack && (want.empty() ? type == "done" : type != want)) return false;
  const std::string exclude = textAt(discover, "column_type_exclude");
  if (!exclude.empty() && type == exclude) return false;
  if (isParked(card) || !work.dependenciesDone(card)) return false;
  // A card needs all the included labels, whereas a single excluded one is enough to refuse it.
  for (const std::string& l : labelsOf(filters, "include_label")) {
    if (!hasLabel(card, l)) return false;
  }
  for (const std::string& l : labelsOf(filters, "exclude_label")) {
    if (hasLabel(card, l)) return false;
  }
  const CardParticipant* holder = holderOf(card);
  if (textAt(discover, "strategy") == "column_scan") {
    // A reviewer never gets the card it implemented, unless the stage allows it.
    const bool allowSelf = filters.value("allow_self_participant", json(false)) == json(true);
    // Outside review the holder plays no part, so a scan also takes cards that another agent
    // holds. In review only the agent's own card is refused, and allow_self_participant has to be
    // the JSON value true to lift that.
    return type != "review" || allowSelf || holder == nullptr || holder->agent_id != agent_id;
  }
  // New work, or the agent's own card coming back for rework.
  return holder == nullptr || holder->agent_id == agent_id;
}

}  // namespace harbinet::sandbox
