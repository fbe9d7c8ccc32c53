// Seed loading of boards and what is on them: columns, repositories, cards with their
// participants, dependencies and verdicts, notes, the definition and the loop.
#include <algorithm>
#include <cctype>
#include <ranges>
#include <set>

#include "sandbox/seed_loader.h"
#include "sandbox/seed_readers.h"

namespace harbinet::sandbox {

using nlohmann::json;

// Fills the loader's state with boards and everything on them, one JSON list at a time. Each board
// is assembled locally with its columns, repositories, loop and definition, and stored only if all
// of these were accepted. Cards and notes follow, because they look up the stored board's columns
// and cards through the state. Card dependencies are only noted here and resolved after the whole
// seed is read. Failures go to the loader, which keeps the first, and the list loops stop on it.
void Loader::boards(const json& list, const Workspace& ws, const std::string& listWhere) {
  for (size_t i = 0; i < list.size() && !failed(); ++i) {
    std::string where = seedItem(listWhere, i);
    FieldReader r(list[i], where);
    Board b;
    b.workspace_id = ws.id;
    r.require("id", b.id);
    r.read("slug", b.slug);
    r.read("name", b.name);
    const json* columnList = r.array("columns");
    const json* repoList = r.array("repos");
    const json* cardList = r.array("cards");
    const json* noteList = r.array("notes");
    const json* loopEntry = r.child("loop");
    const json* definitionEntry = r.child("definition");
    finish(r);
    if (failed()) return;
    // The slug is settled before the name, which may fall back to it: a board with just the id
    // "b1" is also slugged and named "b1".
    if (b.slug.empty()) b.slug = b.id;
    if (b.name.empty()) b.name = b.slug;
    if (state.work.boards.contains(b.id))
      return fail(where + ": duplicate board id " + seedQuoted(b.id));
    if (columnList) columns(*columnList, b, where + ".columns");
    if (repoList) repos(*repoList, b, where + ".repos");
    if (loopEntry) loop(*loopEntry, b, where + ".loop");
    if (definitionEntry) definition(*definitionEntry, b, where + ".definition");
    // The four calls above may have failed and left b half filled, so it is not stored in that
    // case.
    if (failed()) return;
    // From here on the stored board is used through it->second, since b has been moved from.
    auto [it, ok] = state.work.boards.emplace(b.id, std::move(b));
    // Cards come before notes because a note may name a card. If cards fail, notes does nothing,
    // as its loop tests for failure first.
    if (cardList) cards(*cardList, it->second, where + ".cards");
    if (noteList) notes(*noteList, it->second, where + ".notes");
  }
}

namespace {

std::string titleCase(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because toupper is undefined for negative char values,
  // which bytes outside ASCII can be.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace

void Loader::columns(const json& list, Board& board, const std::string& listWhere) {
  // Column ids must be unique across all boards, not just this one. The board being read is not
  // stored yet, so its own ids join the set as they are accepted.
  std::set<std::string> ids;
  for (const Board& other : state.work.boards | std::views::values) {
    for (const Column& c : other.columns) ids.insert(c.id);
  }
  for (size_t i = 0; i < list.size() && !failed(); ++i) {
    std::string where = seedItem(listWhere, i);
    Column c;
    // Positions default to 1, 2, 3 in list order. A third entry with the position 1.5 therefore
    // lands between the first two.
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
    // Tested for both forms, since the shorthand string has not been checked at all so far.
    if (!isColumnType(c.column_type)) {
      return fail(where + ": column type " + seedQuoted(c.column_type) +
                  " is not one of backlog, active, review, done, blocked");
    }
    // On board "b1" a review column becomes "b1-review". A second review column there needs an id
    // of its own, or it is refused as a duplicate.
    if (c.id.empty()) c.id = board.id + "-" + c.column_type;
    if (c.name.empty()) c.name = titleCase(c.column_type);
    if (!ids.insert(c.id).second) return fail(where + ": duplicate column id " + seedQuoted(c.id));
    board.columns.push_back(std::move(c));
  }
  // The stable sort keeps the listed order for columns with equal positions.
  std::stable_sort(board.columns.begin(), board.columns.end(),
                   [](const Column& a, const Column& b) { return a.position < b.position; });
}

void Loader::cards(const json& list, const Board& board, const std::string& listWhere) {
  for (size_t i = 0; i < list.size() && !failed(); ++i) {
    std::string where = seedItem(listWhere, i);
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
    // The result tells whether a position was given, so a written 0 is not mistaken for a missing
    // one.
    bool positioned = r.read("position", c.position);
    r.read("due_date", c.due_date);
    r.read("status", c.status);
    r.read("labels", c.labels);
    r.read("created_at", c.created_at);
    r.read("updated_at", c.updated_at);
    r.read("budget_usd_override", c.budget_usd_override);
    r.read("git_repo_slug", c.git_repo_slug);
    r.read("pr_url", c.pr_url);
    r.read("branch_name", c.branch_name);
    std::vector<std::string> dependsOn;
    r.read("depends_on", dependsOn);
    const json* people = r.array("participants");
    const json* verdict = r.object("verdict");
    const json* context = r.object("context");
    finish(r);
    if (failed()) return;
    if (state.work.cards.contains(c.id))
      return fail(where + ": duplicate card id " + seedQuoted(c.id));
    // Equal emptiness means that both were given or neither was; either way the column would be
    // ambiguous or unknown.
    if (c.column_id.empty() == columnType.empty()) {
      return fail(where + ": give exactly one of column_id and column_type");
    }
    // The lookup is limited to this board, so a column of another board is refused even though its
    // id exists.
    if (!c.column_id.empty() && !state.work.column(board.id, c.column_id)) {
      return fail(where + ".column_id: board " + seedQuoted(board.id) + " has no column " +
                  seedQuoted(c.column_id));
    }
    if (!columnType.empty()) {
      const Column* col = state.work.firstColumnOfType(board.id, columnType);
      if (!col) {
        return fail(where + ".column_type: board " + seedQuoted(board.id) + " has no " +
                    seedQuoted(columnType) + " column");
      }
      c.column_id = col->id;
    }
    if (!positioned) {
      // Cards listed in one column keep their seed order, 1024 apart as the platform spaces them.
      double last = 0;
      // Comparing column ids is enough, because they are unique across boards. Cards with a
      // written position count too.
      for (const Card& other : state.work.cards | std::views::values) {
        if (other.column_id == c.column_id) last = std::max(last, other.position);
      }
      // The first card in an empty column gets 1024 and the next 2048. After a card written at
      // 5000 the next one gets 6024.
      c.position = last + 1024;
    }
    // A failure in here does not return at once; the card is still stored, and the loop ends at
    // its next test.
    if (people) participants(*people, c, where + ".participants");
    if (verdict) {
      Verdict v;
      // The nested object has its own reader, so it needs its own finish for its problems to reach
      // the loader.
      FieldReader vr(*verdict, where + ".verdict");
      vr.require("decision", v.decision);
      vr.read("note_id", v.note_id);
      v.created_at = now;
      vr.read("created_at", v.created_at);
      finish(vr);
      c.verdict = std::move(v);
    }
    if (context) {
      for (const auto& [key, value] : context->items()) {
        if (!value.is_string()) {
          return fail(where + ".context." + key + ": expected a string, got " + jsonKind(value));
        }
        c.context[key] = value.get<std::string>();
      }
    }
    for (const std::string& on : dependsOn) {
      // Only ids are noted, because the other card may come later in this list or on another
      // board. The place is kept so that a late error can still point to the entry.
      dependencies.push_back({c.id, on, where + ".depends_on"});
    }
    state.work.cards.emplace(c.id, std::move(c));
  }
}

void Loader::participants(const json& list, Card& card, const std::string& listWhere) {
  for (size_t i = 0; i < list.size() && !failed(); ++i) {
    FieldReader r(list[i], seedItem(listWhere, i));
    CardParticipant p;
    r.read("user_id", p.user_id);
    r.read("agent_id", p.agent_id);
    r.read("role", p.role);
    r.read("pipeline_role", p.pipeline_role);
    finish(r);
    if (p.user_id.empty() && p.agent_id.empty()) {
      // If finish has already reported a problem for this entry, that message stays, as fail does
      // not overwrite.
      fail(seedItem(listWhere, i) + ": give user_id, agent_id or both");
    }
    card.participants.push_back(std::move(p));
  }
}

void Loader::repos(const json& list, Board& board, const std::string& listWhere) {
  for (size_t i = 0; i < list.size() && !failed(); ++i) {
    auto repo = readRepo(list[i], seedItem(listWhere, i), baseDir);
    if (!repo) return fail(repo.error().message());
    // Ids and slugs need to be unique within this board only. The slug default is already filled
    // in by readRepo, so a defaulted slug is compared as well.
    for (const GitRepo& other : board.repos) {
      if (other.id == repo->id || other.slug == repo->slug) {
        return fail(seedItem(listWhere, i) + ": duplicate repository id or slug");
      }
    }
    board.repos.push_back(std::move(*repo));
  }
}

void Loader::loop(const json& entry, Board& board, const std::string& where) {
  // A written null counts as no loop: the board keeps what it had.
  if (entry.is_null()) return;
  BoardLoop l;
  l.updated_at = now;
  FieldReader r(entry, where);
  readLoopSettings(r, l);
  finish(r);
  // Assigned even when finish failed; boards() tests for failure before it stores the board.
  board.loop = std::move(l);
}

void Loader::definition(const json& entry, Board& board, const std::string& where) {
  if (entry.is_null()) return;
  Definition d;
  FieldReader r(entry, where);
  r.read("scope", d.scope);
  if (const json* content = r.object("content")) d.content = *content;
  finish(r);
  board.definition = std::move(d);
}

void Loader::notes(const json& list, const Board& board, const std::string& listWhere) {
  for (size_t i = 0; i < list.size() && !failed(); ++i) {
    std::string where = seedItem(listWhere, i);
    Note n;
    n.board_id = board.id;
    n.created_at = now;
    FieldReader r(list[i], where);
    r.read("id", n.id);
    r.read("card_id", n.card_id);
    r.read("kind", n.kind);
    r.read("title", n.title);
    r.read("content", n.content);
    r.read("pinned", n.pinned);
    r.read("failure_class", n.failure_class);
    r.read("created_at", n.created_at);
    finish(r);
    if (failed()) return;
    if (n.kind.empty()) n.kind = "system";
    // The result matters only when card_id is not empty. A note without a card belongs to the
    // board alone, and a card on another board is refused like an unknown one.
    auto card = state.work.cards.find(n.card_id);
    if (!n.card_id.empty() &&
        (card == state.work.cards.end() || card->second.board_id != board.id)) {
      return fail(where + ".card_id: board " + seedQuoted(board.id) + " has no card " +
                  seedQuoted(n.card_id));
    }
    if (n.id.empty()) n.id = state.newId("note");
    // Generated ids are tested too, as an earlier note may have been written with the same id.
    if (state.note(n.id)) return fail(where + ": duplicate note id " + seedQuoted(n.id));
    state.notes.push_back(std::move(n));
  }
}

}  // namespace harbinet::sandbox
