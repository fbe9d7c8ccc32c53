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
#include "sandbox/seed_loader.h"
#include "sandbox/seed_readers.h"

namespace harbinet::sandbox {

using nlohmann::json;

// Builds the sandbox's initial state from JSON text, a file or an already parsed document. The
// file path leads to the text parser and that to stateFromSeed, where one Loader carries the
// growing state and the first error through every stage. Users come before agents, and workspaces
// with their boards before approvals, because later stages look up what earlier ones stored.
// References that may point forward are checked between workspaces and approvals. Once an error is
// set the remaining stages are skipped and no state is returned.
std::string seedItem(const std::string& list, size_t i) {
  return list + "[" + std::to_string(i) + "]";
}

// Dumping as a JSON string adds the quotes and escapes what is inside, so a stray quote or line
// break in an id stays visible in the message.
std::string seedQuoted(std::string_view s) { return nlohmann::json(s).dump(); }

namespace {

const auto& item = seedItem;
const auto& jsonQuoted = seedQuoted;

}  // namespace

// User and agent keys share one map, so a key is unique across both kinds. On a clash emplace
// keeps the first owner.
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
    // The default goes in first, and a created_at in the entry then replaces it.
    u.created_at = now;
    r.read("created_at", u.created_at);
    std::vector<std::string> keys;
    r.read("api_keys", keys);
    finish(r);
    if (failed()) return;
    if (state.identity.users.contains(u.id))
      return fail(where + ": duplicate user id " + jsonQuoted(u.id));
    for (size_t k = 0; k < keys.size(); ++k) {
      // Done before u is moved into the map, while u.id can still be copied. A user's own key has
      // no agent_id, which sets it apart from an agent's key.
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
    // Filled in before the user below is made, so that an unnamed agent and its user share the
    // same name.
    if (a.name.empty()) a.name = a.id;
    if (a.user_id.empty()) {
      // An agent acts as a user of its own; the seed need not spell that user out.
      a.user_id = "user-" + a.id;
      // Agent "bot" gets the user "user-bot". If that user is already there, try_emplace leaves
      // its name and email untouched.
      state.identity.users.try_emplace(a.user_id, User{.id = a.user_id,
                                                       .name = a.name,
                                                       .email = a.id + "@agents.sandbox.invalid",
                                                       .avatar_url = std::nullopt,
                                                       .created_at = now});
    } else if (!state.identity.users.contains(a.user_id)) {
      // A named user must exist by now: either listed under users or made for an agent earlier in
      // the list.
      return fail(where + ".user_id: unknown user " + jsonQuoted(a.user_id));
    }
    // The agent's key maps to both ids, so a lookup gives the agent and the user it acts as.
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
    if (const json* prompts = r.array("prompt_configs")) ws.prompt_configs = *prompts;
    if (const json* llm = r.object("assignment_llm")) ws.assignment_llm = *llm;
    const json* boardList = r.array("boards");
    finish(r);
    if (failed()) return;
    // The order matters: name falls back to the slug, which may itself have come from the id. An
    // entry with just the id "w1" ends up with "w1" in all three.
    if (ws.slug.empty()) ws.slug = ws.id;
    if (ws.name.empty()) ws.name = ws.slug;
    for (const Workspace& other : state.work.workspaces) {
      if (other.id == ws.id) return fail(where + ": duplicate workspace id " + jsonQuoted(ws.id));
      if (other.slug == ws.slug)
        return fail(where + ": duplicate workspace slug " + jsonQuoted(ws.slug));
    }
    // Stored as a copy, because ws is still needed for the boards below.
    state.work.workspaces.push_back(ws);
    if (boardList) boards(*boardList, ws, where + ".boards");
  }
}

// References that may point forward in the file are checked once everything is read.
void Loader::checkReferences() {
  // Agents are read before workspaces, so the slugs and board ids they name can only be looked up
  // now.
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
      // An empty id means that side of the participant was not given; when both are given, both
      // must exist.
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
  for (const Dependency& d : dependencies) {
    if (!state.work.cards.contains(d.depends_on)) {
      return fail(d.where + ": unknown card " + jsonQuoted(d.depends_on));
    }
    // The lookup by card_id cannot miss: cards() stores each card right after noting its
    // dependencies, and this check does not run after a failure.
    state.work.cards.at(d.card_id).depends_on.push_back(d.depends_on);
  }
}

void Loader::approvals(const json& list) {
  for (size_t i = 0; i < list.size() && !failed(); ++i) {
    auto a = readApproval(list[i], item("approvals", i), state, now);
    if (!a) return fail(a.error().message());
    // A generated id goes through the same duplicate test as a written one, since an earlier entry
    // may have used it.
    if (a->id.empty()) a->id = state.newId("approval");
    if (state.approval(a->id)) return fail(item("approvals", i) + ": duplicate approval id");
    state.approvals.push_back(std::move(*a));
  }
}

base::Result<State> stateFromSeed(const json& seed, const std::string& now,
                                  const std::string& baseDir) {
  // The loader keeps now by reference, so the string must outlive it; here it is the caller's
  // argument.
  Loader loader{
      .now = now, .baseDir = baseDir, .state = {}, .error = std::nullopt, .dependencies = {}};
  FieldReader root(seed, "seed");
  // Each accepted top-level key has to be asked for before finish, which is why even the unused
  // description is fetched below. The pointers are null for absent lists.
  const json* users = root.array("users");
  const json* agents = root.array("agents");
  const json* workspaces = root.array("workspaces");
  const json* approvals = root.array("approvals");
  const json* gitea = root.object("gitea");
  root.read("reservation_seconds", loader.state.reservation_seconds);
  root.read("hero_by_user", loader.state.hero_by_user);
  root.child("description");  // free text for the reader of the file
  loader.finish(root);
  if (!loader.failed() && loader.state.reservation_seconds <= 0) {
    loader.fail("seed.reservation_seconds: must be greater than zero");
  }
  if (!loader.failed() && users) loader.users(*users);
  if (!loader.failed() && agents) loader.agents(*agents);
  if (!loader.failed() && workspaces) loader.workspaces(*workspaces);
  if (!loader.failed()) loader.checkReferences();
  if (!loader.failed() && approvals) loader.approvals(*approvals);
  if (!loader.failed() && gitea) {
    // This reader returns a problem text or nothing, and the text becomes the loader's error.
    if (auto problem = readGiteaSeed(*gitea, baseDir, now, loader.state.gitea)) {
      loader.fail(*problem);
    }
  }
  if (loader.failed()) return base::fail(*loader.error);
  return std::move(loader.state);
}

base::Result<State> parseSeed(std::string_view text, const std::string& now,
                              const std::string& baseDir) {
  // Comments are allowed in the text. With exceptions off, bad input gives a discarded value
  // instead of a throw.
  json seed = json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
  if (seed.is_discarded()) {
    // Parse again with exceptions only to learn where the text went wrong.
    try {
      // Comments must be ignored here too, or the parser could stop at a comment rather than at
      // the real error.
      json ignored = json::parse(text, nullptr, true, true);
      (void)ignored;
    } catch (const json::exception& e) {
      return base::fail("not valid JSON: " + std::string(e.what()));
    }
    return base::fail("not valid JSON");
  }
  return stateFromSeed(seed, now, baseDir);
}

base::Result<State> loadSeedFile(const std::string& path, const std::string& now) {
  std::error_code ec;
  // Checked first because some platforms let a stream open a directory and fail only on reading.
  // If the test itself errors it gives false, and the open below reports the trouble.
  if (std::filesystem::is_directory(path, ec)) {
    return base::fail("reading seed file " + jsonQuoted(path) + ": it is a directory");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail("reading seed file " + jsonQuoted(path) + ": cannot open it");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::fail("reading seed file " + jsonQuoted(path) + ": read error");
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name such as "basic.json" has an empty parent path, so relative repositories then
  // start at the current directory.
  auto state = parseSeed(text.str(), now, dir.empty() ? "." : dir);
  if (!state) return base::fail(base::wrap("seed file " + jsonQuoted(path), state.error()));
  return state;
}

}  // namespace harbinet::sandbox
