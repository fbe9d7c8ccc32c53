// The kinds that write on the board: "create_note" (a note on the card from the last agent
// or sensor step) and "create_fix_cards" (follow-up cards from a review that asked for
// changes, each made a blocker of its source card).
#include <fmt/format.h>

#include <array>

#include "base/text.h"
#include "keldra/client.h"
#include "lifecycle/walk_state.h"
#include "workloop/kinds/walk_access.h"
#include "workloop/loop/loop.h"

namespace harbinet::workloop {

namespace {

using lifecycle::Step;
using lifecycle::StepOutcome;
using lifecycle::WalkState;

// The accepted values of body_from. noteBody treats whatever it does not test for as "decision",
// so a new source has to be added in both places.
const std::vector<std::string> kBodySources = {"findings", "raw", "summary", "decision"};

// Null when the walk has no agent result or that result holds no review; callers must test it.
const reviewResult* lastReview(const WalkState& st) {
  const llmStageResult* r = llmResultFromWalk(st);
  return r && r->reviewResult ? &*r->reviewResult : nullptr;
}

// Picks the note's text. For "findings" a review takes precedence over sensor results: if a review
// exists its findings are used even when empty, and the sensor is consulted only without one.
std::string noteBody(const WalkState& st, std::string_view from) {
  const reviewResult* review = lastReview(st);
  if (from == "findings") {
    if (review) return review->Findings;
    const sensorResults* sensed = sensorResultFromWalk(st);
    return sensed ? sensed->findings : std::string();
  }
  if (from == "raw") return st.LLMRawOutput;
  if (from == "summary") return review ? review->Summary : std::string();
  // Reached for "decision", since createNoteStep has already refused names outside kBodySources.
  return review ? review->Decision : std::string();
}

// Checks the params before it looks at the card, so a misconfigured step reports a config error
// whatever state the walk is in. Any failure here, including the client call, fails the step.
base::Result<StepOutcome> createNoteStep(const base::Context& ctx, WalkState& st,
                                         const Step& step) {
  // The removed param is refused, not ignored, so a stage that still uses it fails with a message
  // naming its replacement.
  if (step.params.is_object() && step.params.contains("from_llm_output")) {
    return base::fail(configError(fmt::format(
        "create_note({}): from_llm_output param is removed; use body_from: findings instead",
        step.name)));
  }
  const std::string kind(base::trim_space(textParamOr(step, "kind", "")));
  if (kind.empty()) {
    return base::fail(
        configError(fmt::format("create_note({}): missing required param kind", step.name)));
  }
  const std::string from = textParamOr(step, "body_from", "findings");
  if (std::ranges::find(kBodySources, from) == kBodySources.end()) {
    return base::fail(
        configError(fmt::format("create_note({}): unknown body_from {} (allowed: {})", step.name,
                                base::quote(from), base::format_list(kBodySources))));
  }
  auto card = requireCard(st, step);
  if (!card) return base::fail(card.error());
  const std::string body = noteBody(st, from);
  // An empty body is an error, not a silent skip. For example, body_from "summary" in a walk that
  // has no review ends here.
  if (body.empty()) {
    return base::fail(
        fmt::format("create_note({}): resolved body is empty (body_from={})", step.name, from));
  }
  const DiscoverResult& c = **card;
  Loop& loop = loopFromWalk(st);
  auto created =
      loop.Client().CreateNote(ctx, loop.Config().Keldra.WorkspaceSlug, c.BoardID,
                               {.card_id = c.CardID,
                                .kind = kind,
                                .title = textParamOr(step, "title", "Note: " + c.CardID),
                                .content = body,
                                .failure_class = textParamOr(step, "failure_class", "")});
  if (!created) return base::fail(created.error());
  return StepOutcome{};
}

// Used when the step gives no labels or when its list cannot be read. A readable list replaces
// these and is not added to them.
const std::vector<std::string> kDefaultFixLabels = {"frontend", "ui-fix", "direct-implement",
                                                    "planned"};

// Last resort for the description of a synthesized fix card, when the review has neither findings
// nor a summary.
constexpr std::string_view kNoFixDetails =
    "The auditor failed this card (request_changes) but emitted no fix details. See the verdict "
    "note on this card for the failure.";

// Returns the id of the first column of the wanted type, in the order the board lists them. If
// several columns share the type, the later ones are never chosen.
base::Result<std::string> fixColumn(const base::Context& ctx, Loop& loop,
                                    const DiscoverResult& card, const std::string& columnType) {
  auto columns = loop.Client().GetBoard(ctx, loop.Config().Keldra.WorkspaceSlug, card.BoardID);
  if (!columns) return base::fail(base::wrap("get board", columns.error()));
  for (const keldra::BoardColumn& col : *columns) {
    if (col.column_type == columnType) return col.id;
  }
  return base::fail(fmt::format("no column with column_type {} on board {}",
                                base::quote(columnType), card.BoardID));
}

// Files follow-up cards on a best-effort basis: trouble with the column, a card or a link is
// logged as a warning and the step still succeeds. The steps after it therefore cannot take its
// success as proof that cards exist.
base::Result<StepOutcome> createFixCardsStep(const base::Context& ctx, WalkState& st,
                                             const Step& step) {
  const reviewResult* review = lastReview(st);
  const DiscoverResult* card = cardFromWalk(st);
  if (review == nullptr || card == nullptr || card->empty()) return StepOutcome{};

  // A copy, so that the card added below does not alter the review kept in the walk.
  std::vector<FixCardSpec> fixes = review->FixCards;
  if (fixes.empty()) {
    // An empty list under any decision other than request_changes means there is nothing to fix.
    if (review->Decision != "request_changes") return StepOutcome{};
    // The most detailed text available wins: findings, then summary, then the fixed message.
    std::string description = !review->Findings.empty()  ? std::string(review->Findings)
                              : !review->Summary.empty() ? review->Summary
                                                         : std::string(kNoFixDetails);
    fixes.push_back({.title = "UI fix: " + card->Title, .description = std::move(description)});
    st.Logger.warn(
        "create_fix_cards: request_changes verdict filed no fix_cards; synthesizing one umbrella "
        "card from the verdict to gate re-validation",
        {{"from_card", card->CardID}});
  }

  const std::string columnType = textParamOr(step, "to_column_type", "active");
  std::vector<std::string> labels = kDefaultFixLabels;
  if (step.params.is_object() && step.params.contains("labels")) {
    auto given = paramStringList(step, "labels");
    if (given) {
      labels = *given;
    } else {
      st.Logger.warn("create_fix_cards: labels param ignored; using the default labels",
                     {{"error", given.error()}});
    }
  }
  // Linking is on by default; the step has to set link_to_source to false to turn it off.
  const bool link = flagParam(step, "link_to_source").value_or(true);
  Loop& loop = loopFromWalk(st);
  const std::string& ws = loop.Config().Keldra.WorkspaceSlug;

  // Looked up once before the loop, as all the cards go into the same column. Without a column no
  // card is created.
  auto column = fixColumn(ctx, loop, *card, columnType);
  if (!column) {
    st.Logger.warn(
        "create_fix_cards: could not resolve target column; skipping fix-card creation",
        {{"to_column_type", columnType}, {"board_id", card->BoardID}, {"error", column.error()}});
    return StepOutcome{};
  }
  int64_t created = 0;
  for (const FixCardSpec& fix : fixes) {
    // Untitled entries are skipped without a warning but still count in "requested" below.
    if (fix.title.empty()) continue;
    auto id = loop.Client().CreateCard(ctx, ws, card->BoardID,
                                       {.column_id = *column,
                                        .title = fix.title,
                                        .description = fix.description,
                                        .card_type = textParamOr(step, "card_type", "bug"),
                                        .priority = textParamOr(step, "priority", "urgent"),
                                        .git_repo_slug = card->GitRepoSlug,
                                        .labels = labels});
    if (!id) {
      st.Logger.warn("create_fix_cards: failed to create a fix card; continuing",
                     {{"title", fix.title}, {"board_id", card->BoardID}, {"error", id.error()}});
      // One failed creation does not hold back the remaining cards.
      continue;
    }
    // Counted before linking, so a card whose link fails is still counted. With three entries, one
    // untitled and one refused by the client, the last log line shows created 1 and requested 3.
    ++created;
    st.Logger.info("create_fix_cards: filed follow-up card",
                   {{"new_card_id", *id},
                    {"title", fix.title},
                    {"from_card", card->CardID},
                    {"column", columnType},
                    {"labels", base::format_list(labels)}});
    // The dependency needs the new card's id, so it can only be added after creation. A card whose
    // link fails stays on the board.
    if (!link) continue;
    // The source card waits for its fix: it cannot pass again before the fix lands.
    if (auto dep = loop.Client().AddCardDependency(ctx, ws, card->BoardID, card->CardID, *id);
        !dep) {
      st.Logger.warn(
          "create_fix_cards: failed to link fix card as blocker of source; source may "
          "re-validate before the fix lands",
          {{"source_card", card->CardID}, {"fix_card", *id}, {"error", dep.error()}});
    }
  }
  st.Logger.info("create_fix_cards: done", {{"created", created},
                                            {"requested", static_cast<int64_t>(fixes.size())},
                                            {"from_card", card->CardID}});
  return StepOutcome{};
}

}  // namespace

void registerNoteKinds(lifecycle::Handlers& h) {
  h["create_note"] = createNoteStep;
  h["create_fix_cards"] = createFixCardsStep;
}

}  // namespace harbinet::workloop
