// The texts the card flows share: the Branch/PR block a shipped card carries at the end of
// its description, the branch name made from a card's title, commit messages, and the
// description a new execution opens with.
//
//   auto [desc, changed] = workloop::upsertBranchPRBlock(card.description, branch, url);
//   std::string url = workloop::extractPRURL(card.description);   // card_in_hand.h
//   std::string name = workloop::sanitizeBranch(card.id, prefix + card.title);
//
// The block is exactly three lines after one blank line:
//
//   ---
//   Branch: runner/add-search-page
//   PR: https://github.com/acme/widgets/pull/12
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "keldra/pipeline.h"
#include "workloop/card_in_hand.h"
#include "workloop/envelope.h"
#include "workloop/ship.h"

namespace harbinet::workloop {

// The description with the block for branch and url at its end, and whether it changed.
// A description whose only block already names this branch and url comes back unchanged;
// blocks of the same branch (whatever their URL) are removed before the new one is
// appended; a block of another branch is ordinary text and stays.
struct UpsertedDescription {
  std::string description;
  bool changed = false;
};
UpsertedDescription upsertBranchPRBlock(std::string_view description, std::string_view branch,
                                        std::string_view url);

// The commit message of a stage's work: "docs(<card>): <title>" for stages that name their
// own branch prefix (documentation work), else the workspace template rendered.
std::string commitMessageFor(const keldra::StageConfig& stage, std::string_view workspaceTemplate,
                             std::string_view cardID, std::string_view title);

// The learning line a stage leaves on the board definition: "[card] title: findings" from
// the review's findings, else from the sensors' findings; "" when neither has any.
std::string learningFromSources(std::string_view cardID, std::string_view title,
                                const std::optional<llmStageResult>& result,
                                const std::optional<sensorResults>& sensors);

}  // namespace harbinet::workloop
