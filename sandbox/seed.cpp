// Seed loading: reads each entry strictly, fills defaults, and checks every reference.
#include "sandbox/seed.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <ranges>
#include <set>
#include <sstream>

#include "sandbox/json_reader.h"

namespace harbinet::sandbox {

using nlohmann::json;

namespace {

std::string item(const std::string& list, size_t i) { return list + "[" + std::to_string(i) + "]"; }

std::string jsonQuoted(std::string_view s) { return nlohmann::json(s).dump(); }

// Collects the first problem of a whole seed; readers report into it.
struct Loader {
  const std::string& now;
  State state;
  std::optional<std::string> error;

  bool failed() const { return error.has_value(); }
  void fail(std::string message) {
    if (!error) error = std::move(message);
  }
  void finish(const FieldReader& r) {
    if (auto st = r.finish(); !st) fail(st.error().message());
  }

  void users(const json& list);
  void addKey(const std::string& key, KeyOwner owner, const std::string& where);
  void agents(const json& list);
  void workspaces(const json& list);
  void boards(const json& list, const Workspace& ws, const std::string& where);
  void columns(const json& list, Board& board, const std::string& where);
  void cards(const json& list, const Board& board, const std::string& where);
  void participants(const json& list, Card& card, const std::string& where);
  void checkReferences();
};

void Loader::addKey(const std::string& key, KeyOwner owner, const std::string& where) {
  if (key.empty()) return fail(where + ": an API key may not be empty");
  // The key itself stays out of the message: it is a secret even in a seed.
  if (!state.identity.keys.emplace(key, std::move(owner)).second) {
    fail(where + ": this API key is already given to another user or agent");
  }
}

void Loader::users(const json& list) {
  for (size_t i = 0; i < list.size() && !failed(); ++i) {
    std::string where = item("users", i);
    FieldReader r(list[i], where);
    User u;
    r.require("id", u.id);
    r.read("name", u.name);
    r.read("email", u.email);
    r.read("avatar_url", u.avatar_url);
    u.created_at = now;
    r.read("created_at", u.created_at);
    std::vector<std::string> keys;
    r.read("api_keys", keys);
    finish(r);
    if (failed()) return;
    if (state.identity.users.contains(u.id))
      return fail(where + ": duplicate user id " + jsonQuoted(u.id));
    for (size_t k = 0; k < keys.size(); ++k) {
      addKey(keys[k], KeyOwner{.user_id = u.id, .agent_id = std::nullopt},
             item(where + ".api_keys", k));
    }
    state.identity.users.emplace(u.id, std::move(u));
  }
}

void Loader::agents(const json& list) {
  for (size_t i = 0; i < list.size() && !failed(); ++i) {
    std::string where = item("agents", i);
    FieldReader r(list[i], where);
    Agent a;
    r.require("id", a.id);
    r.require("api_key", a.api_key);
    r.read("user_id", a.user_id);
    a.created_at = now;
    a.updated_at = now;
    readAgentSettings(r, a);
    finish(r);
    if (failed()) return;
    if (state.identity.agents.contains(a.id))
      return fail(where + ": duplicate agent id " + jsonQuoted(a.id));
    if (a.name.empty()) a.name = a.id;
    if (a.user_id.empty()) {
      // An agent acts as a user of its own; the seed need not spell that user out.
      a.user_id = "user-" + a.id;
      state.identity.users.try_emplace(a.user_id, User{.id = a.user_id,
                                                       .name = a.name,
                                                       .email = a.id + "@agents.sandbox.invalid",
                                                       .avatar_url = std::nullopt,
                                                       .created_at = now});
    } else if (!state.identity.users.contains(a.user_id)) {
      return fail(where + ".user_id: unknown user " + jsonQuoted(a.user_id));
    }
    addKey(a.api_key, KeyOwner{.user_id = a.user_id, .agent_id = a.id}, where + ".api_key");
    state.identity.agents.emplace(a.id, std::move(a));
  }
}

void Loader::workspaces(const json& list) {
  for (size_t i = 0; i < list.size() && !failed(); ++i) {
    std::string where = item("workspaces", i);
    FieldReader r(list[i], where);
    Workspace ws;
    r.require("id", ws.id);
    r.read("slug", ws.slug);
    r.read("name", ws.name);
    if (const json* cfg = r.object("workspace_config")) ws.workspace_config = *cfg;
    const json* boardList = r.array("boards");
    finish(r);
    if (failed()) return;
    if (ws.slug.empty()) ws.slug = ws.id;
    if (ws.name.empty()) ws.name = ws.slug;
    for (const Workspace& other : state.work.workspaces) {
      if (other.id == ws.id) return fail(where + ": duplicate workspace id " + jsonQuoted(ws.id));
      if (other.slug == ws.slug)
        return fail(where + ": duplicate workspace slug " + jsonQuoted(ws.slug));
    }
    state.work.workspaces.push_back(ws);
    if (boardList) boards(*boardList, ws, where + ".boards");
  }
}

void Loader::boards(const json& list, const Workspace& ws, const std::string& listWhere) {
  for (size_t i = 0; i < list.size() && !failed(); ++i) {
    std::string where = item(listWhere, i);
    FieldReader r(list[i], where);
    Board b;
    b.workspace_id = ws.id;
    r.require("id", b.id);
    r.read("slug", b.slug);
    r.read("name", b.name);
    const json* columnList = r.array("columns");
    const json* cardList = r.array("cards");
    finish(r);
    if (failed()) return;
    if (b.slug.empty()) b.slug = b.id;
    if (b.name.empty()) b.name = b.slug;
    if (state.work.boards.contains(b.id))
      return fail(where + ": duplicate board id " + jsonQuoted(b.id));
    if (columnList) columns(*columnList, b, where + ".columns");
    if (failed()) return;
    auto [it, ok] = state.work.boards.emplace(b.id, std::move(b));
    if (cardList) cards(*cardList, it->second, where + ".cards");
  }
}

std::string titleCase(std::string_view s) {
  std::string out(s);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

void Loader::columns(const json& list, Board& board, const std::string& listWhere) {
  std::set<std::string> ids;
  for (const Board& other : state.work.boards | std::views::values) {
    for (const Column& c : other.columns) ids.insert(c.id);
  }
  for (size_t i = 0; i < list.size() && !failed(); ++i) {
    std::string where = item(listWhere, i);
    Column c;
    c.position = static_cast<double>(i + 1);
    if (list[i].is_string()) {
      // Shorthand: "review" is a column of that type named "Review".
      c.column_type = list[i].get<std::string>();
    } else {
      FieldReader r(list[i], where);
      r.read("id", c.id);
      r.read("name", c.name);
      r.read("position", c.position);
      r.require("column_type", c.column_type);
      finish(r);
      if (failed()) return;
    }
    if (!isColumnType(c.column_type)) {
      return fail(where + ": column type " + jsonQuoted(c.column_type) +
                  " is not one of backlog, active, review, done, blocked");
    }
    if (c.id.empty()) c.id = board.id + "-" + c.column_type;
    if (c.name.empty()) c.name = titleCase(c.column_type);
    if (!ids.insert(c.id).second) return fail(where + ": duplicate column id " + jsonQuoted(c.id));
    board.columns.push_back(std::move(c));
  }
  std::stable_sort(board.columns.begin(), board.columns.end(),
                   [](const Column& a, const Column& b) { return a.position < b.position; });
}

void Loader::cards(const json& list, const Board& board, const std::string& listWhere) {
  for (size_t i = 0; i < list.size() && !failed(); ++i) {
    std::string where = item(listWhere, i);
    FieldReader r(list[i], where);
    Card c;
    c.board_id = board.id;
    c.created_at = now;
    c.updated_at = now;
    std::string columnType;
    r.require("id", c.id);
    r.read("column_id", c.column_id);
    r.read("column_type", columnType);
    r.read("title", c.title);
    r.read("description", c.description);
    r.read("card_type", c.card_type);
    r.read("priority", c.priority);
    bool positioned = r.read("position", c.position);
    r.read("due_date", c.due_date);
    r.read("status", c.status);
    r.read("labels", c.labels);
    r.read("created_at", c.created_at);
    r.read("updated_at", c.updated_at);
    r.read("budget_usd_override", c.budget_usd_override);
    r.read("git_repo_slug", c.git_repo_slug);
    const json* people = r.array("participants");
    finish(r);
    if (failed()) return;
    if (state.work.cards.contains(c.id))
      return fail(where + ": duplicate card id " + jsonQuoted(c.id));
    if (c.column_id.empty() == columnType.empty()) {
      return fail(where + ": give exactly one of column_id and column_type");
    }
    if (!c.column_id.empty() && !state.work.column(board.id, c.column_id)) {
      return fail(where + ".column_id: board " + jsonQuoted(board.id) + " has no column " +
                  jsonQuoted(c.column_id));
    }
    if (!columnType.empty()) {
      const Column* col = state.work.firstColumnOfType(board.id, columnType);
      if (!col) {
        return fail(where + ".column_type: board " + jsonQuoted(board.id) + " has no " +
                    jsonQuoted(columnType) + " column");
      }
      c.column_id = col->id;
    }
    if (!positioned) {
      // Cards listed in one column keep their seed order, 1024 apart as the platform spaces them.
      double last = 0;
      for (const Card& other : state.work.cards | std::views::values) {
        if (other.column_id == c.column_id) last = std::max(last, other.position);
      }
      c.position = last + 1024;
    }
    if (people) participants(*people, c, where + ".participants");
    state.work.cards.emplace(c.id, std::move(c));
  }
}

void Loader::participants(const json& list, Card& card, const std::string& listWhere) {
  for (size_t i = 0; i < list.size() && !failed(); ++i) {
    FieldReader r(list[i], item(listWhere, i));
    CardParticipant p;
    r.read("user_id", p.user_id);
    r.read("agent_id", p.agent_id);
    r.read("role", p.role);
    finish(r);
    if (p.user_id.empty() && p.agent_id.empty()) {
      fail(item(listWhere, i) + ": give user_id, agent_id or both");
    }
    card.participants.push_back(std::move(p));
  }
}

// References that may point forward in the file are checked once everything is read.
void Loader::checkReferences() {
  for (const Agent& a : state.identity.agents | std::views::values) {
    std::string where = "agent " + jsonQuoted(a.id);
    for (const std::string& slug : a.allowed_workspaces) {
      if (!state.work.workspaceBySlug(slug)) {
        return fail(where + ": allowed_workspaces names unknown workspace " + jsonQuoted(slug));
      }
    }
    if (a.board_id && !state.work.boards.contains(*a.board_id)) {
      return fail(where + ": board_id names unknown board " + jsonQuoted(*a.board_id));
    }
  }
  for (const Card& c : state.work.cards | std::views::values) {
    for (const CardParticipant& p : c.participants) {
      if (!p.user_id.empty() && !state.identity.users.contains(p.user_id)) {
        return fail("card " + jsonQuoted(c.id) + ": participant names unknown user " +
                    jsonQuoted(p.user_id));
      }
      if (!p.agent_id.empty() && !state.identity.agents.contains(p.agent_id)) {
        return fail("card " + jsonQuoted(c.id) + ": participant names unknown agent " +
                    jsonQuoted(p.agent_id));
      }
    }
  }
}

}  // namespace

base::Result<State> stateFromSeed(const json& seed, const std::string& now) {
  Loader loader{.now = now, .state = {}, .error = std::nullopt};
  FieldReader root(seed, "seed");
  const json* users = root.array("users");
  const json* agents = root.array("agents");
  const json* workspaces = root.array("workspaces");
  root.child("description");  // free text for the reader of the file
  loader.finish(root);
  if (!loader.failed() && users) loader.users(*users);
  if (!loader.failed() && agents) loader.agents(*agents);
  if (!loader.failed() && workspaces) loader.workspaces(*workspaces);
  if (!loader.failed()) loader.checkReferences();
  if (loader.failed()) return base::fail(*loader.error);
  return std::move(loader.state);
}

base::Result<State> parseSeed(std::string_view text, const std::string& now) {
  json seed = json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
  if (seed.is_discarded()) {
    // Parse again with exceptions only to learn where the text went wrong.
    try {
      json ignored = json::parse(text, nullptr, true, true);
      (void)ignored;
    } catch (const json::exception& e) {
      return base::fail("not valid JSON: " + std::string(e.what()));
    }
    return base::fail("not valid JSON");
  }
  return stateFromSeed(seed, now);
}

base::Result<State> loadSeedFile(const std::string& path, const std::string& now) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return base::fail("reading seed file " + jsonQuoted(path) + ": it is a directory");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail("reading seed file " + jsonQuoted(path) + ": cannot open it");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::fail("reading seed file " + jsonQuoted(path) + ": read error");
  auto state = parseSeed(text.str(), now);
  if (!state) return base::fail(base::wrap("seed file " + jsonQuoted(path), state.error()));
  return state;
}

}  // namespace harbinet::sandbox
