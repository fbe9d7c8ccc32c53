// Notes, review verdicts and the reviewer learnings of a board's definition.
#include <utility>

#include "keldra/client.h"
#include "telemetry/logger.h"

namespace harbinet::keldra {

using base::json::Value;

namespace {

// The placeholders take the workspace slug, then the board id. Creating and listing use the path
// as it stands, and deletion appends one more segment for the note id.
constexpr std::string_view kNotes = "/api/workspaces/{}/boards/{}/notes";

}  // namespace

// A path that cannot be built ends the call before any request is sent.
base::Status Client::CreateNote(const base::Context& ctx, std::string_view ws,
                                std::string_view board, const NoteParams& note) const {
  auto u = url("CreateNote", kNotes, {wsSlug(ws), boardID(board)});
  if (!u) return base::fail(u.error());
  Value body{{"title", note.title},
             {"content", note.content},
             {"pinned", note.pinned},
             {"card_id", note.card_id},
             {"kind", note.kind}};
  // The five members above go out even when empty; this key is left out entirely instead of being
  // sent as "".
  if (!note.failure_class.empty()) body["failure_class"] = note.failure_class;
  return jsonRequest(ctx, "POST", std::move(*u), body);
}

// Delegates to CreateNote with a fixed kind and an unpinned note. Card "c1" with decision
// "approve" gets the title "Review: c1 — approve", and the findings become the content unchanged.
base::Status Client::CreateReviewNote(const base::Context& ctx, std::string_view ws,
                                      std::string_view board, std::string_view card,
                                      std::string_view decision, std::string_view findings) const {
  return CreateNote(ctx, ws, board,
                    {.card_id = std::string(card),
                     .kind = "review_verdict",
                     .title = "Review: " + std::string(card) + " \u2014 " + std::string(decision),
                     .content = std::string(findings),
                     .failure_class = "",
                     .pinned = false});
}

base::Result<std::vector<ReviewNote>> Client::GetCardReviewNotes(const base::Context& ctx,
                                                                 std::string_view ws,
                                                                 std::string_view board,
                                                                 std::string_view card) const {
  constexpr Client::OwnTexts texts{"building review notes request", "fetching review notes",
                                   "reading review notes body"};
  // The result starts out as the refusal and is replaced only when a card is given, so an empty id
  // reaches getWith in the same form as a path that failed to build.
  base::Result<std::string> u = base::fail(
      "GetCardReviewNotes: refusing an empty card id: the listing would hold every note of the "
      "board");
  if (!card.empty())
    u = url("GetCardReviewNotes", kNotes, {wsSlug(ws), boardID(board)},
            Query().add("card_id", card));
  auto res = getWith(ctx, std::move(u), texts);
  if (!res) return base::fail(res.error());
  if (auto st = checkStatus(*res); !st) return base::fail(st.error());
  auto notes = base::json::decode<std::vector<ReviewNote>>(res->body);
  if (!notes) return base::fail(base::wrap("parsing review notes", notes.error()));
  return notes;
}

// Cleanup is best effort. A failed listing, including the refusal of an empty card id, is returned
// before anything is deleted, but a failed deletion is only logged and the loop goes on. Success
// therefore does not prove that every note is gone.
base::Status Client::DeleteCardReviewNotes(const base::Context& ctx, std::string_view ws,
                                           std::string_view board, std::string_view card) const {
  auto notes = GetCardReviewNotes(ctx, ws, board, card);
  if (!notes) return base::fail(base::wrap("listing review notes for cleanup", notes.error()));
  for (const ReviewNote& note : *notes) {
    auto u = url("DeleteCardReviewNotes", std::string(kNotes) + "/{}",
                 {wsSlug(ws), boardID(board), noteID(note.id)});
    // A path failure is turned into a status so that it shares the warning below with a failed
    // request.
    base::Status st =
        u ? jsonRequest(ctx, "DELETE", std::move(*u)) : base::Status(base::fail(u.error()));
    if (!st)
      log::warn("failed to delete review note", {{"note_id", note.id}, {"error", st.error()}});
  }
  return {};
}

// There are three outcomes: an error, success with an empty optional, and success with a verdict.
// Callers must check the result before looking at the optional.
base::Result<std::optional<CardVerdict>> Client::GetCardVerdict(const base::Context& ctx,
                                                                std::string_view ws,
                                                                std::string_view board,
                                                                std::string_view card) const {
  constexpr Client::OwnTexts texts{"building verdict request", "fetching verdict",
                                   "reading verdict body"};
  auto res = getWith(ctx,
                     url("GetCardVerdict", "/api/workspaces/{}/boards/{}/cards/{}/verdict",
                         {wsSlug(ws), boardID(board), cardID(card)}),
                     texts);
  if (!res) return base::fail(res.error());
  // This has to come before checkStatus, so that a 404 is reported as no verdict rather than
  // judged as a failure.
  if (res->status == 404) return std::optional<CardVerdict>();
  if (auto st = checkStatus(*res); !st) return base::fail(st.error());
  auto verdict = base::json::decode<CardVerdict>(res->body);
  if (!verdict) return base::fail(base::wrap("decoding verdict", verdict.error()));
  return std::optional<CardVerdict>(std::move(*verdict));
}

base::Status Client::AppendDefinitionLearning(const base::Context& ctx, std::string_view ws,
                                              std::string_view board,
                                              std::string_view learning) const {
  constexpr Client::OwnTexts texts{"building definition GET", "fetching definition",
                                   "reading definition body"};
  auto u = url("AppendDefinitionLearning", "/api/workspaces/{}/boards/{}/definitions",
               {wsSlug(ws), boardID(board)});
  // The path is passed without a move because the PUT at the end sends to the same one.
  auto res = getWith(ctx, u, texts);
  if (!res) return base::fail(res.error());
  // The write replaces the whole content, so it may only follow a read that gave the
  // content: a failed read must never turn into a definition that holds one learning.
  Value content = Value::object();
  // On a 404 the content stays an empty object, so the first learning is written to a fresh
  // definition.
  if (res->status != 404) {
    if (auto st = checkStatus(*res); !st) {
      return base::fail(base::wrap("fetching definition", st.error()));
    }
    auto definition = base::json::decode<BoardDefinition>(res->body);
    if (!definition) return base::fail(base::wrap("decoding definition", definition.error()));
    // Taken as the base value: nlohmann would read the derived type as something to convert.
    Value& read = definition->content;
    // Content that is not an object, such as null, is dropped for the empty object, since indexing
    // by key below needs one.
    if (read.is_object()) content = std::move(read);
  }
  // A missing key is inserted as null and so takes the else branch. The reference points into
  // content and must not be used once content is moved.
  Value& learnings = content["reviewer_learnings"];
  if (learnings.is_array()) {
    learnings.push_back(learning);
  } else {
    // Any value that is not an array is replaced. From {"a":1}, learning "x" gives
    // {"a":1,"reviewer_learnings":["x"]}, and a later "y" makes the list ["x","y"]. Repeated
    // learnings are not filtered out.
    learnings = Value::array({learning});
  }
  return jsonRequest(ctx, "PUT", std::move(*u), Value{{"content", std::move(content)}});
}

}  // namespace harbinet::keldra
