// Stand-ins for the commit, post-action and ship flows until they land: commit and push the
// checkout, record the branch and pull request on the card, complete the execution and move
// the card. No pull request is opened and no success action beyond the move is applied.
#include <fmt/format.h>

#include "git/manager.h"
#include "workloop/loop.h"
#include "workloop/ship.h"
#include "workloop/strategy.h"

namespace harbinet::workloop {

// Works on tickCtx in three steps, each of which stops the flow with its own prefix ("git status",
// "git commit", "git push") if it fails. A false result is no failure: finishStage reads it as
// "not finished yet" and goes on to postActionWithConfig, which ships the card and cleans the
// checkout up.
base::Result<bool> gitCommitAndPush(const base::Context&, const base::Context& tickCtx,
                                    const DataDrivenStrategy&, Loop& loop,
                                    const DiscoverResult& card, const std::string&,
                                    const std::string& checkout, const std::string&, bool,
                                    const CleanupFn&, const telemetry::Logger&,
                                    const llmStageResult&) {
  auto changed = loop.Git().HasChanges(tickCtx, checkout);
  if (!changed) return base::fail(base::wrap("git status", changed.error()));
  // A checkout without changes skips commit and push but still returns false, so the post action
  // runs for it as well.
  if (!*changed) return false;
  if (auto st =
          loop.Git().CommitAll(tickCtx, checkout,
                               renderCommitMessage(loop.WorkspaceConfig().commit_message_template,
                                                   card.CardID, card.Title));
      !st) {
    return base::fail(base::wrap("git commit", st.error()));
  }
  if (auto st = loop.Git().Push(tickCtx, checkout); !st) {
    return base::fail(base::wrap("git push", st.error()));
  }
  return false;
}

// Ships the card only for a stage whose participant role is "hero" and which names a target column
// type; in other cases st keeps its default, success, and the call comes down to the clean-up.
base::Status postActionWithConfig(const base::Context&, const base::Context& tickCtx,
                                  const DataDrivenStrategy& s, Loop& loop,
                                  const DiscoverResult& card, const std::string& executionID,
                                  const std::string&, const std::string& branch,
                                  const std::optional<llmStageResult>&,
                                  const std::optional<sensorResults>&, const CleanupFn& cleanup,
                                  const telemetry::Logger&) {
  base::Status st;
  const auto& stage = s.config();
  if (stage.claim.participant_role == "hero" && !stage.on_success.move_to_column_type.empty()) {
    st = ship(tickCtx, loop, card, executionID, branch, card.PRURL,
              stage.on_success.move_to_column_type, {});
  }
  // The ship status is held in st rather than returned at once, so that the checkout is cleaned up
  // after a failed ship too.
  cleanup();
  return st;
}

// The steps run in a fixed order: description, execution update, column look-up, move. Each
// returns on failure, so an execution is not reported as completed unless the branch record is
// already on the card.
base::Status ship(const base::Context& ctx, Loop& loop, const DiscoverResult& card,
                  const std::string& executionID, const std::string& branch,
                  const std::string& prURL, const std::string& columnType,
                  const std::vector<std::string>&) {
  const std::string& ws = loop.Config().Keldra.WorkspaceSlug;
  auto current = loop.Client().GetCard(ctx, ws, card.BoardID, card.CardID);
  if (!current) return base::fail(current.error());
  const std::string block = fmt::format("---\nBranch: {}\nPR: {}", branch, prURL);
  // The card is read fresh so the test sees its present description. A record of a different
  // branch also counts as present and is left alone, so shipping twice does not stack blocks.
  if (current->description.find(block) == std::string::npos &&
      current->description.find("\n---\nBranch: ") == std::string::npos) {
    base::json::Value fields = base::json::Value::object();
    // The blank line in front also puts a newline before the dashes when the description is empty,
    // and the search for an earlier record relies on that newline.
    fields["description"] = current->description + "\n\n" + block;
    if (auto st = loop.Client().UpdateCard(ctx, ws, card.BoardID, card.CardID, fields); !st) {
      return st;
    }
  }
  auto st =
      loop.Client().LogExecutionUpdate(ctx, loop.AgentID(), executionID, "completed",
                                       fmt::format("Shipped: branch={} pr={}", branch, prURL));
  if (!st) return st;
  auto columns = loop.Client().GetBoard(ctx, ws, card.BoardID);
  if (!columns) return base::fail(columns.error());
  // mergedPRShortcut passes the stage's column type without checking it, so an empty one can
  // arrive here and means "review".
  const std::string target = columnType.empty() ? "review" : columnType;
  for (const keldra::BoardColumn& c : *columns) {
    // The first column of the wanted type takes the card, even if the board has several.
    if (c.column_type == target) {
      return loop.Client().MoveCard(ctx, ws, card.BoardID, card.CardID, c.id, 1024);
    }
  }
  return base::fail(fmt::format("board has no column of type {}", target));
}

// False tells tickCard that nothing was salvaged, and the failed run goes on to failCard.
bool salvageCommittedImplement(const base::Context&, const DataDrivenStrategy&, Loop&,
                               const DiscoverResult&, const std::string&, const std::string&,
                               const std::string&, bool, bool, const base::Error&,
                               const telemetry::Logger&) {
  return false;
}

// Keeps lower-case letters, digits and hyphens, lowers capitals and turns each run of other bytes
// into one hyphen. "feat/Add API!" becomes "feat-add-api". The limit of 40 counts input bytes, so
// a branch prefix in front of the title uses up part of it.
std::string sanitizeBranch(std::string_view cardID, std::string_view text) {
  std::string out;
  for (unsigned char c : text.substr(0, 40)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      out += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (!out.empty() && out.back() != '-') {
      // The test on the last character folds a run into one hyphen and prevents a leading one. A
      // hyphen in the input is copied without that test, so "a - b" gives "a--b".
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // Text with no usable character, such as "!!!", leaves nothing, and the card ID is then returned
  // unchanged.
  return out.empty() ? std::string(cardID) : out;
}

}  // namespace harbinet::workloop
