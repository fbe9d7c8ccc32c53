// The texts of a card that every stretch of its road reads or writes: the Branch/PR block a
// shipped card carries at the end of its description, the branch name made from a card's
// title, and the commit message of a stage's work.
//
//   auto [desc, changed] = workloop::upsertBranchPRBlock(card.description, branch, url);
//   std::string url = workloop::extractPRURL(card.description);
//   std::string name = workloop::sanitizeBranch(card.id, prefix + card.title);
//
// The block is exactly three lines after one blank line:
//
//   ---
//   Branch: runner/add-search-page
//   PR: https://github.com/acme/widgets/pull/12
#pragma once

#include <string>
#include <string_view>

#include "keldra/pipeline.h"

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

// The pull request URL of a card description: the rest of the first "PR: " line (trimmed);
// before such a line, a github.com pull request URL found in a line, up to the first blank.
// Empty when there is none.
std::string extractPRURL(std::string_view description);
// The rest of the first line whose trimmed text begins with "Branch: ", or empty.
std::string extractPRBranch(std::string_view description);

// The branch name of a card from text (the stage's branch prefix and the card's title): its
// first 40 bytes lower-cased, other bytes folded into single "-"; the card ID when nothing
// is left. The git manager puts its own prefix in front.
std::string sanitizeBranch(std::string_view cardID, std::string_view text);

}  // namespace harbinet::workloop
