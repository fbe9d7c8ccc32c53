// The forge contract: the one interface through which the work loop, stage execution and
// the sensors open, review, comment on, check, list and merge pull requests ("changes"),
// whether the repository lives on GitHub (github.h, through `gh`) or on a Gitea server
// (gitea.h, through its REST interface). registry.h picks the driver from git.forge.
//
//   auto forge = forge::registry::New(cfg, manager);   // once, when the work loop is built
//   if (!forge) return base::fail(base::wrap("selecting forge", forge.error()));
//   auto url = (*forge)->OpenChange(ctx, checkout, {.Title = card.Title, .Body = body,
//                                                   .TargetBranch = "main"});
//   auto st = (*forge)->ChangeStatusFor(ctx, checkout, *url);
//   if (st && st->State == forge::ChangeState::Merged) ...
//
// Every operation but Kind takes the caller's context first and the local checkout
// directory ("repo") that the card's work happens in: the drivers read the repository's
// identity from that checkout's remote, and a change URL (which may come from card text)
// is accepted only when it names a change of that same repository. Drivers keep no
// mutable state, never retry and never log; their errors go back to the caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace harbinet::forge {

enum class ChangeState { Open, Closed, Merged, Unknown };

// "open", "closed", "merged" or "unknown".
std::string_view ChangeStateText(ChangeState state);

// How a change is merged: "merge", "rebase" or "squash" (the configuration's text, kept
// as given so that an invalid one can be named in the error).
struct MergeStrategy {
  std::string Text{};
  bool Valid() const;
  friend bool operator==(const MergeStrategy&, const MergeStrategy&) = default;
};

// The change a merge may take: its source branch and the commit that was reviewed. An empty
// field is not checked.
struct ExpectedHead {
  std::string Branch{};
  std::string Commit{};
};

// A review's verdict: "approve", "request-changes" or "comment".
struct ReviewDecision {
  std::string Text{};
  bool Valid() const;
  friend bool operator==(const ReviewDecision&, const ReviewDecision&) = default;
};

struct ChangeStatus {
  ChangeState State = ChangeState::Unknown;
  // The change is open and can be merged now.
  bool Mergeable = false;
  friend bool operator==(const ChangeStatus&, const ChangeStatus&) = default;
};

// An open change: its number, source branch and changed paths (GitHub lists them; Gitea
// leaves the list empty).
struct ChangeFiles {
  int Number = 0;
  std::string HeadBranch{};
  std::vector<std::string> Files{};
  friend bool operator==(const ChangeFiles&, const ChangeFiles&) = default;
};

struct OpenChangeInput {
  std::string Title{};
  std::string Body{};
  // Informational: both drivers open the change from the branch checked out in the
  // checkout, which is the branch that was pushed.
  std::string SourceBranch{};
  // The branch to merge into; empty lets the forge choose (GitHub) where it can.
  std::string TargetBranch{};
};

class Provider {
 public:
  virtual ~Provider() = default;

  [[nodiscard]] virtual base::Result<ChangeStatus> ChangeStatusFor(const base::Context& ctx,
                                                                   std::string_view repo,
                                                                   std::string_view url) const = 0;
  // An empty body comments nothing and succeeds.
  [[nodiscard]] virtual base::Status CommentOn(const base::Context& ctx, std::string_view repo,
                                               std::string_view url,
                                               std::string_view body) const = 0;
  // The URL of the open change whose source is `branch`; empty when there is none or the
  // forge cannot tell (Gitea).
  [[nodiscard]] virtual base::Result<std::string> CurrentChangeForBranch(
      const base::Context& ctx, std::string_view repo, std::string_view branch) const = 0;
  [[nodiscard]] virtual base::Status EnsureBranchProtection(const base::Context& ctx,
                                                            std::string_view repo,
                                                            std::string_view branch) const = 0;
  // "github" or "gitea".
  virtual std::string_view Kind() const = 0;
  // Open changes of `slug` (owner/repo), or of the checkout's repository when it is empty.
  [[nodiscard]] virtual base::Result<std::vector<ChangeFiles>> ListOpenChanges(
      const base::Context& ctx, std::string_view repo, std::string_view slug) const = 0;
  // A failure carries the forge's own words (git::ForgeOutput), which IsTransientMergeError
  // and IsRebaseRetriableMergeError read. With `head`, a change of another source branch is
  // refused and the forge merges only while the head is the expected commit.
  [[nodiscard]] virtual base::Status Merge(const base::Context& ctx, std::string_view repo,
                                           std::string_view url, const MergeStrategy& strategy,
                                           const ExpectedHead& head = {}) const = 0;
  // The URL of the new change, or of the open one that exists already for the branch.
  [[nodiscard]] virtual base::Result<std::string> OpenChange(const base::Context& ctx,
                                                             std::string_view repo,
                                                             const OpenChangeInput& in) const = 0;
  [[nodiscard]] virtual base::Status Review(const base::Context& ctx, std::string_view repo,
                                            std::string_view url, const ReviewDecision& decision,
                                            std::string_view body) const = 0;
  // The change's source (head) branch.
  [[nodiscard]] virtual base::Result<std::string> HeadBranchFor(const base::Context& ctx,
                                                                std::string_view repo,
                                                                std::string_view url) const = 0;
  // The change's target (base) branch.
  [[nodiscard]] virtual base::Result<std::string> TargetBranchFor(const base::Context& ctx,
                                                                  std::string_view repo,
                                                                  std::string_view url) const = 0;
};

}  // namespace harbinet::forge
