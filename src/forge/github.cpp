// The GitHub driver and its adapter over the git manager.
#include "forge/github.h"

#include "base/text.h"

namespace harbinet::forge::github {

// Carries forge operations on GitHub pull requests down to the git manager in two layers. Driver
// takes the forge-neutral calls, checks strategies and decisions, and passes them to gh_ as plain
// text; ManagerAdapter offers calls of the same names and hands them to m_. Results travel back
// the other way, with status and open-change lists copied field by field into the next layer's
// type and errors passed up unchanged. Neither layer changes its own members here, so no order of
// calls is needed.
base::Result<GhStatus> ManagerAdapter::CheckPRStatus(const base::Context& ctx,
                                                     std::string_view repoDir,
                                                     std::string_view url) const {
  auto s = m_->CheckPRStatus(ctx, repoDir, url);
  if (!s) return base::fail(s.error());
  return GhStatus{.State = s->State, .MergeStateStatus = s->MergeStateStatus};
}

base::Status ManagerAdapter::CommentPR(const base::Context& ctx, std::string_view repoDir,
                                       std::string_view url, std::string_view body) const {
  return m_->CommentPR(ctx, repoDir, url, body);
}

// title, body and base share one type, so swapping two of them would compile and open a change
// with the wrong text or target. The order must follow the manager's.
base::Result<std::string> ManagerAdapter::CreatePR(const base::Context& ctx,
                                                   std::string_view repoDir, std::string_view title,
                                                   std::string_view body,
                                                   std::string_view base) const {
  return m_->CreatePR(ctx, repoDir, title, body, base);
}

base::Result<std::string> ManagerAdapter::CurrentPRForBranch(const base::Context& ctx,
                                                             std::string_view repoDir,
                                                             std::string_view branch) const {
  return m_->CurrentPRForBranch(ctx, repoDir, branch);
}

base::Status ManagerAdapter::EnsureBranchProtection(const base::Context& ctx,
                                                    std::string_view repoDir,
                                                    std::string_view branch) const {
  return m_->EnsureBranchProtection(ctx, repoDir, branch);
}

// Rebuilds the list in this layer's type, keeping the order. A failed listing returns the error
// and no partial list.
base::Result<std::vector<GhPR>> ManagerAdapter::ListOpenPRs(const base::Context& ctx,
                                                            std::string_view repoDir,
                                                            std::string_view slug) const {
  auto prs = m_->ListOpenPRs(ctx, repoDir, slug);
  if (!prs) return base::fail(prs.error());
  std::vector<GhPR> out;
  out.reserve(prs->size());
  // The loop variable is a non-const reference so that the moves below take the strings and file
  // lists out of prs, which is local and not read afterwards; with const they would silently copy.
  for (auto& pr : *prs) {
    out.push_back(GhPR{.Number = pr.Number,
                       .HeadRefName = std::move(pr.HeadRefName),
                       .Files = std::move(pr.Files)});
  }
  return out;
}

// Splits the expected head into the two strings the manager takes, branch before commit. Either
// may be empty and is passed on as it is, without a check here.
base::Status ManagerAdapter::MergePR(const base::Context& ctx, std::string_view repoDir,
                                     std::string_view url, std::string_view strategy,
                                     const ExpectedHead& head) const {
  return m_->MergePR(ctx, repoDir, url, strategy, head.Branch, head.Commit);
}

// The head is the branch a pull request merges from; PRBaseBranch below gives the one it merges
// into.
base::Result<std::string> ManagerAdapter::PRHeadBranch(const base::Context& ctx,
                                                     std::string_view repoDir,
                                                     std::string_view url) const {
  return m_->PRHeadBranch(ctx, repoDir, url);
}

base::Result<std::string> ManagerAdapter::PRBaseBranch(const base::Context& ctx,
                                                       std::string_view repoDir,
                                                       std::string_view url) const {
  return m_->PRBaseBranch(ctx, repoDir, url);
}

// decision arrives as plain text and is not checked here; Driver::Review does that before calling.
base::Status ManagerAdapter::ReviewPR(const base::Context& ctx, std::string_view repoDir,
                                      std::string_view url, std::string_view decision,
                                      std::string_view body) const {
  return m_->ReviewPR(ctx, repoDir, url, decision, body);
}

// Maps the upper-case words exactly, so "open" would not match. An unknown state leaves the
// default State and is not an error.
ChangeStatus StatusFromGh(const GhStatus& s) {
  ChangeStatus out;
  if (s.State == "OPEN") {
    out.State = ChangeState::Open;
  } else if (s.State == "CLOSED") {
    out.State = ChangeState::Closed;
  } else if (s.State == "MERGED") {
    out.State = ChangeState::Merged;
  }
  // Both conditions count: OPEN with CLEAN is mergeable, OPEN with BLOCKED is not, and MERGED with
  // CLEAN is not either.
  out.Mergeable = s.State == "OPEN" && s.MergeStateStatus == "CLEAN";
  return out;
}

// A failed lookup is returned as an error, so a caller can tell it from a status that was read but
// not recognised.
base::Result<ChangeStatus> Driver::ChangeStatusFor(const base::Context& ctx, std::string_view repo,
                                                   std::string_view url) const {
  auto s = gh_->CheckPRStatus(ctx, repo, url);
  if (!s) return base::fail(s.error());
  return StatusFromGh(*s);
}

base::Status Driver::CommentOn(const base::Context& ctx, std::string_view repo,
                               std::string_view url, std::string_view body) const {
  return gh_->CommentPR(ctx, repo, url, body);
}

base::Result<std::string> Driver::CurrentChangeForBranch(const base::Context& ctx,
                                                         std::string_view repo,
                                                         std::string_view branch) const {
  return gh_->CurrentPRForBranch(ctx, repo, branch);
}

base::Status Driver::EnsureBranchProtection(const base::Context& ctx, std::string_view repo,
                                            std::string_view branch) const {
  return gh_->EnsureBranchProtection(ctx, repo, branch);
}

// The second conversion of the list, from the gh layer's type to the forge-neutral one. The file
// lists come along, so no further request per change is made here.
base::Result<std::vector<ChangeFiles>> Driver::ListOpenChanges(const base::Context& ctx,
                                                               std::string_view repo,
                                                               std::string_view slug) const {
  auto prs = gh_->ListOpenPRs(ctx, repo, slug);
  if (!prs) return base::fail(prs.error());
  std::vector<ChangeFiles> out;
  out.reserve(prs->size());
  for (auto& pr : *prs) {
    out.push_back(ChangeFiles{.Number = pr.Number,
                              .HeadBranch = std::move(pr.HeadRefName),
                              .Files = std::move(pr.Files)});
  }
  return out;
}

base::Status Driver::Merge(const base::Context& ctx, std::string_view repo, std::string_view url,
                           const MergeStrategy& strategy, const ExpectedHead& head) const {
  // Checked while the typed strategy is still at hand, because the layers below receive just its
  // text.
  if (!strategy.Valid()) return base::fail("invalid merge strategy " + base::quote(strategy.Text));
  return gh_->MergePR(ctx, repo, url, strategy.Text, head);
}

base::Result<std::string> Driver::OpenChange(const base::Context& ctx, std::string_view repo,
                                             const OpenChangeInput& in) const {
  // No source branch is passed, so its choice is left to the layers below, which know the checkout
  // through repo.
  return gh_->CreatePR(ctx, repo, in.Title, in.Body, in.TargetBranch);
}

base::Status Driver::Review(const base::Context& ctx, std::string_view repo, std::string_view url,
                            const ReviewDecision& decision, std::string_view body) const {
  // An invalid decision stops here with the rejected word quoted, before anything is sent.
  if (!decision.Valid()) {
    return base::fail("invalid review decision " + base::quote(decision.Text));
  }
  return gh_->ReviewPR(ctx, repo, url, decision.Text, body);
}

base::Result<std::string> Driver::HeadBranchFor(const base::Context& ctx, std::string_view repo,
                                                std::string_view url) const {
  return gh_->PRHeadBranch(ctx, repo, url);
}

// Asks for the base of the pull request, the counterpart of HeadBranchFor; exchanging the two
// would reverse source and target for the caller.
base::Result<std::string> Driver::TargetBranchFor(const base::Context& ctx, std::string_view repo,
                                                  std::string_view url) const {
  return gh_->PRBaseBranch(ctx, repo, url);
}

}  // namespace harbinet::forge::github
