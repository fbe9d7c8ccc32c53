// Shipping a card: its branch and pull request recorded on the card, the move to the next
// column type, the execution completed; and the small platform steps the post actions share.
#include <algorithm>

#include "base/text.h"
#include "forge/provider.h"
#include "keldra/client.h"
#include "workloop/loop/card_text.h"
#include "workloop/loop/loop.h"
#include "workloop/ship/ship.h"
#include "workloop/ship/ship_steps.h"

namespace harbinet::workloop {

namespace {

constexpr double kMovePosition = 1024;

const std::string& workspaceOf(const Loop& loop) { return loop.Config().Keldra.WorkspaceSlug; }

}  // namespace

// Attached as the cause of the error in moveCardToColumnType, so a caller can tell a board without
// the column from a board that could not be read.
const base::Error ErrNoColumnOfType("no column of the wanted type");

base::Result<std::string> openChange(const base::Context& ctx, const Loop& loop,
                                     const std::string& checkout,
                                     const forge::OpenChangeInput& in) {
  // A missing driver becomes an ordinary error. The post actions turn it into a ship warning,
  // while salvage gives up on it.
  if (loop.Forge() == nullptr) return base::fail("no forge driver");
  return loop.Forge()->OpenChange(ctx, checkout, in);
}

base::Status moveCardToColumnType(const base::Context& ctx, Loop& loop, std::string_view ws,
                                  std::string_view boardID, std::string_view cardID,
                                  std::string_view columnType) {
  auto columns = loop.Client().GetBoard(ctx, ws, boardID);
  if (!columns) return base::fail(base::wrap("get_board", columns.error()));
  // The search takes the first match in the order the board returns its columns, so with two
  // "review" columns the later one is not used.
  auto it = std::ranges::find_if(
      *columns, [&](const keldra::BoardColumn& c) { return c.column_type == columnType; });
  if (it == columns->end()) {
    return base::fail(base::Error::withCause(
        "no column with type " + base::quote(columnType) + " found", ErrNoColumnOfType));
  }
  return loop.Client().MoveCard(ctx, ws, boardID, cardID, it->id, kMovePosition);
}

base::Status ship(const base::Context& ctx, Loop& loop, const DiscoverResult& card,
                  const std::string& executionID, const std::string& branch,
                  const std::string& prURL, const std::string& columnType,
                  const std::vector<std::string>& warnings) {
  const std::string& ws = workspaceOf(loop);
  // The description is edited below, so it has to come from a fresh read: the card in hand may
  // predate changes made while the stage ran. If the read fails, nothing has been written or moved
  // yet.
  auto current = loop.Client().GetCard(ctx, ws, card.BoardID, card.CardID);
  if (!current) return base::fail(base::wrap("get_card", current.error()));

  // A ship without a branch of its own (a pull request merged outside the pipeline) keeps
  // the branch the card has on record: writing an empty one would blank it, and a block
  // naming no branch would sit beside the card's block as a second one.
  const std::string recorded = branch.empty() ? extractPRBranch(current->description) : branch;
  base::json::Value fields{{"pr_url", prURL}};
  // With no branch given and none on record, only pr_url is written and the description stays
  // untouched.
  if (!recorded.empty()) {
    fields["branch_name"] = recorded;
    auto [description, changed] = upsertBranchPRBlock(current->description, recorded, prURL);
    // The description is sent only when the block changed it, which avoids writing back text that
    // is already there.
    if (changed) fields["description"] = description;
  }
  // A failed update is logged and the ship goes on, because the move is what hands the card to the
  // next stage.
  if (auto st = loop.Client().UpdateCard(ctx, ws, card.BoardID, card.CardID, fields); !st) {
    log::warn("ship: failed to update card pr_url/branch_name", {{"error", st.error()}});
  }

  const std::string target = columnType.empty() ? std::string("review") : columnType;
  // The move is the last step that can fail the ship. It comes before the execution update, so a
  // card left in its old column is not reported as shipped.
  if (auto st = moveCardToColumnType(ctx, loop, ws, card.BoardID, card.CardID, target); !st) {
    return base::fail(base::wrap("move_card to " + target, st.error()));
  }

  // Without an agent or an execution there is no record to complete. For branch "fix-1" and pull
  // request "u" the text reads "Shipped: branch=fix-1 pr=u". The card has moved by now, so a
  // failed update is only logged.
  if (const std::string agentID = loop.AgentID(); !agentID.empty() && !executionID.empty()) {
    auto st = loop.Client().LogExecutionUpdateWithShipWarnings(
        ctx, agentID, executionID, "completed", "Shipped: branch=" + recorded + " pr=" + prURL,
        warnings);
    if (!st) log::warn("ship: failed to update execution", {{"error", st.error()}});
  }
  return {};
}

base::Status reworkShip(const base::Context& ctx, Loop& loop, const DiscoverResult& card,
                        const std::string& executionID, const std::string& branch,
                        const std::string& prURL) {
  const std::string& ws = workspaceOf(loop);
  // The move comes first and is the only step whose failure is returned. If it fails, the helpers
  // stay on the card and the execution stays open, so the rework is not half handed over.
  if (auto st = moveCardToColumnType(ctx, loop, ws, card.BoardID, card.CardID, "review"); !st) {
    return base::fail(base::wrap("move_card to review", st.error()));
  }
  // A failed read skips only the removal of helpers; the execution is still completed, since the
  // card is back in review.
  if (auto current = loop.Client().GetCard(ctx, ws, card.BoardID, card.CardID); !current) {
    log::warn("rework ship: failed to get card for participant cleanup",
              {{"error", current.error()}});
  } else {
    for (const keldra::CardParticipant& p : current->participants) {
      if (p.role != "helper") continue;
      // A helper agent goes by its own id: its user may be a person on the card too.
      const std::string& who = p.agent_id.empty() ? p.user_id : p.agent_id;
      // Each helper is removed on its own, and a failure moves on to the next one instead of
      // leaving the rest on the card.
      auto st = loop.Client().RemoveCardParticipant(ctx, ws, card.BoardID, card.CardID, who);
      if (!st) {
        log::warn("rework ship: failed to remove helper",
                  {{"user_id", who}, {"error", st.error()}});
      }
    }
  }
  // The branch and the pull request serve only as text for the execution record here; neither is
  // written to the card.
  if (const std::string agentID = loop.AgentID(); !agentID.empty() && !executionID.empty()) {
    auto st = loop.Client().LogExecutionUpdate(ctx, agentID, executionID, "completed",
                                               "Rework shipped: branch=" + branch + " pr=" + prURL);
    if (!st) log::warn("rework ship: failed to update execution", {{"error", st.error()}});
  }
  return {};
}

void tagDocumented(const base::Context& ctx, Loop& loop, const DiscoverResult& card,
                   const std::string& executionID) {
  const std::string& ws = workspaceOf(loop);
  // Labels are read again because the update below sends a complete list. Building it from the
  // card in hand could drop a label added since that card was loaded.
  auto current = loop.Client().GetCard(ctx, ws, card.BoardID, card.CardID);
  if (!current) {
    log::warn("tag documented: failed to get card", {{"error", current.error()}});
    return;
  }
  // A card with "bug" is updated to "bug" and "documented". A card that has the label already is
  // not written, which keeps repeated runs from adding it twice.
  if (std::ranges::find(current->labels, "documented") == current->labels.end()) {
    std::vector<std::string> labels = current->labels;
    labels.emplace_back("documented");
    auto st = loop.Client().UpdateCard(ctx, ws, card.BoardID, card.CardID,
                                       base::json::Value{{"labels", labels}});
    if (!st) log::warn("tag documented: failed to update card labels", {{"error", st.error()}});
  }
  // This runs whether or not the label had to be added, and also after a failed label update, so
  // the execution does not stay open over a label.
  if (const std::string agentID = loop.AgentID(); !agentID.empty() && !executionID.empty()) {
    auto st =
        loop.Client().LogExecutionUpdate(ctx, agentID, executionID, "completed", "Card documented");
    if (!st) log::warn("tag documented: failed to update execution", {{"error", st.error()}});
  }
}

}  // namespace harbinet::workloop
