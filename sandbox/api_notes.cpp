// Notes of a board and its cards. A "review_verdict" note on a card also becomes the
// card's latest verdict; its decision is the title's text after the last " — ", as the
// runner's review notes write it ("Review: card-7 — approve").
#include <algorithm>

#include "sandbox/access.h"
#include "sandbox/api_routes.h"
#include "sandbox/timestamp.h"

namespace harbinet::sandbox {

using nlohmann::json;

namespace {

// Serves the creation, listing and deletion of notes under one board path. Each handler first
// resolves the scope of the call and hands back the error reply if that fails; a note or card of
// another board is then treated as not found on this one. Creation and deletion go through
// changing() and report an event to Changes, while listing goes through reading() on a const
// State. New notes are appended to s.notes, and the listing keeps that order.
constexpr const char* kNotes = "/api/workspaces/{ws}/boards/{board}/notes";

// The last separator counts, so "Review: a — b — approve" gives "approve". A title without a
// separator gives an empty decision, as does one that ends with it.
std::string decisionOf(const std::string& title) {
  static const std::string kDash = " \u2014 ";
  const size_t at = title.rfind(kDash);
  return at == std::string::npos ? "" : title.substr(at + kDash.size());
}

Reply createNote(State& s, Changes& changed, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  auto body = objectBody(call);
  if (!body) return body.error();
  Note note;
  note.board_id = scope->board->id;
  FieldReader r(*body, "body");
  r.require("title", note.title);
  r.require("content", note.content);
  r.read("pinned", note.pinned);
  r.read("card_id", note.card_id);
  r.require("kind", note.kind);
  r.read("failure_class", note.failure_class);
  if (auto bad = problem(r)) return *bad;
  if (note.kind.empty()) return invalid("body.kind: may not be empty");
  // The lookup also runs for an empty card_id, but card is dereferenced only for a non-empty one,
  // after the check below has ruled out end().
  auto card = s.work.cards.find(note.card_id);
  if (!note.card_id.empty() &&
      (card == s.work.cards.end() || card->second.board_id != note.board_id)) {
    return invalid("body.card_id: board " + jsonQuote(note.board_id) + " has no card " +
                   jsonQuote(note.card_id));
  }
  note.id = s.newId("note");
  note.created_at = nowTimestamp();
  if (note.kind == "review_verdict" && !note.card_id.empty()) {
    card->second.verdict = Verdict{decisionOf(note.title), note.id, note.created_at};
  }
  // Reads the fields of note before the move below leaves them unspecified; from then on the note
  // is reached through s.notes.back().
  changed.add("note.created",
              {{"note_id", note.id}, {"card_id", note.card_id}, {"kind", note.kind}});
  s.notes.push_back(std::move(note));
  return jsonReply(201, noteJson(s.notes.back()));
}

// Every note of the board, or with ?card_id= those of one card, oldest first.
Reply listNotes(const State& s, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  // Keeps an absent card_id apart from an empty one: "?card_id=" lists just the notes that belong
  // to no card.
  const bool byCard = call.req.has_param("card_id");
  const std::string card = call.req.get_param_value("card_id");
  json out = json::array();
  for (const Note& n : s.notes) {
    if (n.board_id == scope->board->id && (!byCard || n.card_id == card)) {
      out.push_back(noteJson(n));
    }
  }
  return jsonReply(200, out);
}

Reply deleteNote(State& s, Changes& changed, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  const std::string id = call.param("note");
  const Note* note = s.note(id);
  if (note == nullptr || note->board_id != scope->board->id) return notFound("note", id);
  // Erasing shifts or destroys elements of s.notes, so the event and the reply use the local id
  // and not the note pointer.
  std::erase_if(s.notes, [&](const Note& n) { return n.id == id; });
  changed.add("note.deleted", {{"note_id", id}});
  return jsonReply(200, json{{"deleted", id}});
}

}  // namespace

void addNoteRoutes(Router& api, Store& store) {
  api.add("POST", kNotes, changing(store, createNote));
  api.add("GET", kNotes, reading(store, listNotes));
  api.add("DELETE", std::string(kNotes) + "/{note}", changing(store, deleteNote));
}

}  // namespace harbinet::sandbox
