// The GitHub driver: every forge operation forwarded to the git manager's `gh` operations
// (git/gh.h), through a small interface so that the driver runs over any implementation
// of them.
//
//   auto forge = std::make_shared<forge::github::Driver>(
//       std::make_shared<forge::github::ManagerAdapter>(manager));
//
// The adapter holds a reference to the work loop's manager, so each call runs `gh` with the
// role token the poll cycle has set on it; the manager must outlive the driver.
#pragma once

#include <memory>

#include "forge/provider.h"
#include "git/manager.h"

namespace harbinet::forge::github {

// StatusFromGh turns these two strings into a ChangeStatus. They stay plain text, so a value the
// driver does not know still passes through and ends as unknown or not mergeable. For example,
// "OPEN" with "CLEAN" gives an open, mergeable change, and "OPEN" with "BLOCKED" an open one that
// is not mergeable.
struct GhStatus {
  // Compared exactly, so "open" in lower case counts as unknown, and so does the empty default.
  std::string State{};
  // Decides nothing on its own: "CLEAN" on a change whose State is "MERGED" still gives Mergeable
  // false.
  std::string MergeStateStatus{};
};

// Carries the same three values as ChangeFiles, in the same order, under gh's names; HeadRefName
// corresponds to HeadBranch.
struct GhPR {
  int Number = 0;
  std::string HeadRefName{};
  std::vector<std::string> Files{};
};

// The manager's pull-request operations, as the driver needs them.
class GhManager {
 public:
  virtual ~GhManager() = default;
  // The operations are const and take the checkout directory after the context, so one shared
  // implementation can serve several checkouts without storing which one it is on.
  [[nodiscard]] virtual base::Result<GhStatus> CheckPRStatus(const base::Context& ctx,
                                                             std::string_view repoDir,
                                                             std::string_view url) const = 0;
  [[nodiscard]] virtual base::Status CommentPR(const base::Context& ctx, std::string_view repoDir,
                                               std::string_view url,
                                               std::string_view body) const = 0;
  // The last parameter shares its name with the base namespace; base:: in an implementation still
  // finds the namespace, because lookup before :: skips variables.
  [[nodiscard]] virtual base::Result<std::string> CreatePR(const base::Context& ctx,
                                                           std::string_view repoDir,
                                                           std::string_view title,
                                                           std::string_view body,
                                                           std::string_view base) const = 0;
  [[nodiscard]] virtual base::Result<std::string> CurrentPRForBranch(
      const base::Context& ctx, std::string_view repoDir, std::string_view branch) const = 0;
  [[nodiscard]] virtual base::Status EnsureBranchProtection(const base::Context& ctx,
                                                            std::string_view repoDir,
                                                            std::string_view branch) const = 0;
  [[nodiscard]] virtual base::Result<std::vector<GhPR>> ListOpenPRs(
      const base::Context& ctx, std::string_view repoDir, std::string_view slug) const = 0;
  // The strategy arrives as bare text, so the type gives no assurance that it is one of the three
  // valid words; MergeStrategy::Valid is the check for that. An ExpectedHead with both fields
  // empty asks for no head check.
  [[nodiscard]] virtual base::Status MergePR(const base::Context& ctx, std::string_view repoDir,
                                             std::string_view url, std::string_view strategy,
                                             const ExpectedHead& head) const = 0;
  [[nodiscard]] virtual base::Result<std::string> PRHeadBranch(const base::Context& ctx,
                                                               std::string_view repoDir,
                                                               std::string_view url) const = 0;
  [[nodiscard]] virtual base::Result<std::string> PRBaseBranch(const base::Context& ctx,
                                                               std::string_view repoDir,
                                                               std::string_view url) const = 0;
  [[nodiscard]] virtual base::Status ReviewPR(const base::Context& ctx, std::string_view repoDir,
                                              std::string_view url, std::string_view decision,
                                              std::string_view body) const = 0;
};

// GhManager over a git::Manager: the operation of the same name, records copied field by
// field.
class ManagerAdapter final : public GhManager {
 public:
  // Keeps the address, not a copy. A temporary manager would bind to the reference too and leave
  // m_ dangling once the statement ends.
  explicit ManagerAdapter(const git::Manager& m) : m_(&m) {}

  base::Result<GhStatus> CheckPRStatus(const base::Context& ctx, std::string_view repoDir,
                                       std::string_view url) const override;
  base::Status CommentPR(const base::Context& ctx, std::string_view repoDir, std::string_view url,
                         std::string_view body) const override;
  base::Result<std::string> CreatePR(const base::Context& ctx, std::string_view repoDir,
                                     std::string_view title, std::string_view body,
                                     std::string_view base) const override;
  base::Result<std::string> CurrentPRForBranch(const base::Context& ctx, std::string_view repoDir,
                                               std::string_view branch) const override;
  base::Status EnsureBranchProtection(const base::Context& ctx, std::string_view repoDir,
                                      std::string_view branch) const override;
  base::Result<std::vector<GhPR>> ListOpenPRs(const base::Context& ctx, std::string_view repoDir,
                                              std::string_view slug) const override;
  base::Status MergePR(const base::Context& ctx, std::string_view repoDir, std::string_view url,
                       std::string_view strategy, const ExpectedHead& head) const override;
  base::Result<std::string> PRHeadBranch(const base::Context& ctx, std::string_view repoDir,
                                         std::string_view url) const override;
  base::Result<std::string> PRBaseBranch(const base::Context& ctx, std::string_view repoDir,
                                         std::string_view url) const override;
  base::Status ReviewPR(const base::Context& ctx, std::string_view repoDir, std::string_view url,
                        std::string_view decision, std::string_view body) const override;

 private:
  // Not owned. Pointing to const limits the adapter to the manager's const operations, and a
  // pointer instead of a reference keeps the adapter assignable.
  const git::Manager* m_;
};

// Provider in terms of GhManager: change vocabulary on the outside, pull-request vocabulary
// inside. The one data member is set in the constructor and the overrides are const, so a single
// instance can be shared by several callers.
class Driver final : public Provider {
 public:
  // Shares ownership, so the implementation lives at least as long as the driver; a manager behind
  // an adapter does not gain that protection. The pointer is stored without a null check, so pass
  // a real implementation.
  explicit Driver(std::shared_ptr<const GhManager> gh) : gh_(std::move(gh)) {}

  base::Result<ChangeStatus> ChangeStatusFor(const base::Context& ctx, std::string_view repo,
                                             std::string_view url) const override;
  base::Status CommentOn(const base::Context& ctx, std::string_view repo, std::string_view url,
                         std::string_view body) const override;
  base::Result<std::string> CurrentChangeForBranch(const base::Context& ctx, std::string_view repo,
                                                   std::string_view branch) const override;
  base::Status EnsureBranchProtection(const base::Context& ctx, std::string_view repo,
                                      std::string_view branch) const override;
  // Equals the key under which the registry lists this driver. The returned view points to a
  // literal and never expires.
  std::string_view Kind() const override { return "github"; }
  base::Result<std::vector<ChangeFiles>> ListOpenChanges(const base::Context& ctx,
                                                         std::string_view repo,
                                                         std::string_view slug) const override;
  // Default arguments follow the static type of the call, not the object, so this default has to
  // match Provider::Merge; otherwise the same merge would be checked differently through a Driver
  // and through a Provider.
  base::Status Merge(const base::Context& ctx, std::string_view repo, std::string_view url,
                     const MergeStrategy& strategy, const ExpectedHead& head = {}) const override;
  // The SourceBranch of the input has no counterpart among the parameters of CreatePR, which takes
  // a title, a body and a base.
  base::Result<std::string> OpenChange(const base::Context& ctx, std::string_view repo,
                                       const OpenChangeInput& in) const override;
  base::Status Review(const base::Context& ctx, std::string_view repo, std::string_view url,
                      const ReviewDecision& decision, std::string_view body) const override;
  base::Result<std::string> HeadBranchFor(const base::Context& ctx, std::string_view repo,
                                          std::string_view url) const override;
  base::Result<std::string> TargetBranchFor(const base::Context& ctx, std::string_view repo,
                                            std::string_view url) const override;

 private:
  std::shared_ptr<const GhManager> gh_;
};

// "OPEN", "CLOSED" and "MERGED" (exactly, upper case) as states, anything else unknown;
// mergeable only when open and the merge state is exactly "CLEAN".
ChangeStatus StatusFromGh(const GhStatus& s);

}  // namespace harbinet::forge::github
