// Workspace, board and card records and their JSON forms.
#include "sandbox/workspaces.h"

#include <algorithm>
#include <ranges>

#include "sandbox/record_shape.h"

namespace harbinet::sandbox {

using nlohmann::json;

// Look-ups walk the workspace, board and card containers, and the functions after them turn
// records into JSON. A card holds only the ids of its board and column, so its column type, its
// place in board order and the state of its dependencies are all worked out through the column
// look-up at the time of asking. Null results stand for records that are not there. The card's
// JSON has two layers: the plain record, and a fuller view built on top of it.
bool isColumnType(std::string_view type) {
  return std::find(kColumnTypes.begin(), kColumnTypes.end(), type) != kColumnTypes.end();
}

const Workspace* Workspaces::workspaceBySlug(std::string_view slug) const {
  for (const Workspace& ws : workspaces) {
    if (ws.slug == slug) return &ws;
  }
  return nullptr;
}

const Workspace* Workspaces::workspaceById(std::string_view id) const {
  for (const Workspace& ws : workspaces) {
    if (ws.id == id) return &ws;
  }
  return nullptr;
}

// Both ids must match: a column id that exists only on another board gives null, as does an
// unknown board.
const Column* Workspaces::column(std::string_view board_id, std::string_view column_id) const {
  auto it = boards.find(board_id);
  if (it == boards.end()) return nullptr;
  for (const Column& c : it->second.columns) {
    if (c.id == column_id) return &c;
  }
  return nullptr;
}

// Nothing is sorted here; the first match is the lowest position only because the board keeps its
// columns in position order.
const Column* Workspaces::firstColumnOfType(std::string_view board_id,
                                            std::string_view type) const {
  auto it = boards.find(board_id);
  if (it == boards.end()) return nullptr;
  for (const Column& c : it->second.columns) {
    if (c.column_type == type) return &c;
  }
  return nullptr;
}

std::string Workspaces::columnType(const Card& card) const {
  const Column* col = column(card.board_id, card.column_id);
  return col ? col->column_type : "";
}

// Id order comes from the map's keys and is textual, so "board-10" comes before "board-2".
std::vector<const Board*> Workspaces::boardsOf(std::string_view workspace_id) const {
  std::vector<const Board*> out;
  for (const Board& b : boards | std::views::values) {
    if (b.workspace_id == workspace_id) out.push_back(&b);
  }
  return out;
}

std::vector<const Card*> Workspaces::cardsOn(std::string_view board_id) const {
  std::vector<const Card*> out;
  for (const Card& c : cards | std::views::values) {
    if (c.board_id == board_id) out.push_back(&c);
  }
  // A card whose column cannot be found sorts as if its column were at position 0, so it is still
  // listed.
  auto columnPosition = [&](const Card* c) {
    const Column* col = column(c->board_id, c->column_id);
    return col ? col->position : 0.0;
  };
  // Column position outweighs card position: a card at 5 in column 1 comes before a card at 0 in
  // column 2. The id breaks ties, so equal positions still give the same order on every call.
  std::ranges::stable_sort(out, [&](const Card* a, const Card* b) {
    double pa = columnPosition(a), pb = columnPosition(b);
    if (pa != pb) return pa < pb;
    if (a->position != b->position) return a->position < b->position;
    return a->id < b->id;
  });
  return out;
}

// A card without dependencies passes. An id that matches no card counts as not done and holds the
// card back. Only direct dependencies are looked at.
bool Workspaces::dependenciesDone(const Card& card) const {
  return std::ranges::all_of(card.depends_on, [&](const std::string& id) {
    auto it = cards.find(id);
    return it != cards.end() && columnType(it->second) == "done";
  });
}

json workspaceJson(const Workspace& ws) {
  return {{"id", ws.id}, {"name", ws.name}, {"slug", ws.slug}};
}

json boardJson(const Board& board) {
  return {{"id", board.id},
          {"workspace_id", board.workspace_id},
          {"name", board.name},
          {"slug", board.slug}};
}

json columnJson(const Column& c) {
  return {{"id", c.id}, {"name", c.name}, {"position", c.position}, {"column_type", c.column_type}};
}

json cardJson(const Card& card, const Workspaces& work) {
  const Column* col = work.column(card.board_id, card.column_id);
  json participants = json::array();
  for (const CardParticipant& p : card.participants) {
    participants.push_back({{"user_id", p.user_id}, {"agent_id", p.agent_id}, {"role", p.role}});
  }
  json j = {{"id", card.id},
            {"column_id", card.column_id},
            {"column_type", col ? col->column_type : ""},
            {"board_id", card.board_id},
            {"title", card.title},
            {"description", card.description},
            {"card_type", card.card_type},
            {"priority", card.priority},
            {"position", card.position},
            {"due_date", card.due_date ? json(*card.due_date) : json(nullptr)},
            {"status", card.status},
            {"labels", card.labels},
            {"participants", participants},
            {"created_at", card.created_at},
            {"updated_at", card.updated_at}};
  // These keys are absent when unset, unlike due_date, which is then null. The override is tested
  // for presence, not value, so an override of 0 is still written.
  if (card.budget_usd_override) j["budget_usd_override"] = *card.budget_usd_override;
  if (!card.git_repo_slug.empty()) j["git_repo_slug"] = card.git_repo_slug;
  if (!card.pr_url.empty()) j["pr_url"] = card.pr_url;
  if (!card.branch_name.empty()) j["branch_name"] = card.branch_name;
  return j;
}

json cardStateJson(const Card& card, const Workspaces& work) {
  json j = cardJson(card, work);
  // The index pairs both lists because cardJson writes one entry per participant in the same
  // order; filtering or sorting there would put roles on the wrong participant.
  for (size_t i = 0; i < card.participants.size(); ++i) {
    j["participants"][i]["pipeline_role"] = card.participants[i].pipeline_role;
  }
  j["depends_on"] = card.depends_on;
  j["verdict"] = card.verdict ? verdictJson(*card.verdict) : json(nullptr);
  j["context"] = card.context;
  return j;
}

json gitRepoJson(const GitRepo& r) {
  return {{"id", r.id},
          {"name", r.name},
          {"slug", r.slug},
          {"url", r.url},
          {"default_branch", r.default_branch},
          {"provider", r.provider},
          {"require_branch_protection", r.require_branch_protection}};
}

json verdictJson(const Verdict& v) {
  return {{"decision", v.decision}, {"note_id", v.note_id}, {"created_at", v.created_at}};
}

json definitionJson(const Definition& d) { return {{"scope", d.scope}, {"content", d.content}}; }

json workspaceConfigJson(const Workspace* ws) {
  json j = {{"max_rework_attempts", 0},
            {"card_cooldown_hours", 0},
            {"commit_message_template", ""},
            {"pr_description_template", ""},
            {"version", 0},
            {"pipeline_config", nullptr}};
  // Seeded keys replace whole top-level values and unknown keys are added: a seed of {"version":
  // 3} changes version and keeps the other defaults. The update throws if the seeded value is not
  // a JSON object.
  if (ws != nullptr) j.update(ws->workspace_config);
  // This must follow the merge, so that it works on the seeded pipeline and not on the null
  // default.
  j["pipeline_config"] = pipelineConfigJson(j["pipeline_config"]);
  return j;
}

}  // namespace harbinet::sandbox
