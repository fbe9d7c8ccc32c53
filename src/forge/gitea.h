// The Gitea driver: the forge operations over a Gitea server's REST interface (version 1),
// with its access token in the "Authorization: token ..." header.
//
//   auto forge = std::make_shared<forge::gitea::Driver>(
//       "https://gitea.example.com", token, http, manager);
//   auto url = forge->OpenChange(ctx, checkout, {.Title = "Add search", .TargetBranch = "main"});
//
// The repository a request acts on is always the checkout's: owner and repository come
// from its remote URL (the last two parts of the path, so a Gitea below a sub-path works),
// the source branch of a new change is its checked-out branch. A change URL only gives the
// change's number, and only when its owner/repository match the checkout's. Every path
// segment taken from outside is escaped.
//
// Errors: a status outside 200-299 reads "gitea <method> <path>: status <code>: <body>";
// transport errors are the HTTP client's. Both carry a git::ForgeOutput payload (the body,
// or the transport's own description) for the merge-error classification.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/http.h"
#include "forge/provider.h"
#include "git/manager.h"

namespace harbinet::forge::gitea {

struct ChangeRef {
  std::string Owner{};
  std::string Repo{};
  int64_t Number = 0;
};

// Owner, repository and number at the end of a change URL (".../{owner}/{repo}/pulls/{n}",
// an optional final "/"; the host is ignored). Error "not a Gitea pull-request URL: %q".
[[nodiscard]] base::Result<ChangeRef> parseChangeURL(std::string_view url);

// Owner and repository of an owner/repo slug (optionally after "/" or "repos/"), as
// "/repos/{owner}/{repo}" with both escaped. Error "gitea OpenChange needs an owner/repo
// path, got %q".
[[nodiscard]] base::Result<std::string> apiRepoPath(std::string_view slug);

// Owner and repository from a remote URL ("https://h/sub/o/r.git", "git@h:o/r.git",
// "/srv/git/o/r.git"): the last two non-empty parts of its path, ".git" dropped.
[[nodiscard]] base::Result<ChangeRef> RepoFromRemoteURL(std::string_view remoteURL);

class Driver final : public Provider {
 public:
  // `manager` reads the checkout's remote and branch; its token is not used (nor kept).
  Driver(std::string baseURL, std::string token, std::shared_ptr<const base::HttpClient> http,
         const git::Manager& manager);

  base::Result<ChangeStatus> ChangeStatusFor(const base::Context& ctx, std::string_view repo,
                                             std::string_view url) const override;
  base::Status CommentOn(const base::Context& ctx, std::string_view repo, std::string_view url,
                         std::string_view body) const override;
  base::Result<std::string> CurrentChangeForBranch(const base::Context& ctx, std::string_view repo,
                                                   std::string_view branch) const override;
  base::Status EnsureBranchProtection(const base::Context& ctx, std::string_view repo,
                                      std::string_view branch) const override;
  std::string_view Kind() const override { return "gitea"; }
  base::Result<std::vector<ChangeFiles>> ListOpenChanges(const base::Context& ctx,
                                                         std::string_view repo,
                                                         std::string_view slug) const override;
  base::Status Merge(const base::Context& ctx, std::string_view repo, std::string_view url,
                     const MergeStrategy& strategy, const ExpectedHead& head = {}) const override;
  base::Result<std::string> OpenChange(const base::Context& ctx, std::string_view repo,
                                       const OpenChangeInput& in) const override;
  base::Status Review(const base::Context& ctx, std::string_view repo, std::string_view url,
                      const ReviewDecision& decision, std::string_view body) const override;
  base::Result<std::string> HeadBranchFor(const base::Context& ctx, std::string_view repo,
                                          std::string_view url) const override;
  base::Result<std::string> TargetBranchFor(const base::Context& ctx, std::string_view repo,
                                            std::string_view url) const override;

 private:
  struct Call;
  // The checkout's repository, as "/repos/{owner}/{repo}" with its raw names.
  struct Target {
    std::string path;
    std::string owner;
    std::string repo;
  };
  [[nodiscard]] base::Result<Target> checkoutRepo(const base::Context& ctx,
                                                  std::string_view repo) const;
  struct ChangeRequest;
  // A request about the change a URL names, made only when that change belongs to the
  // checkout's repository: "{repo path}/{collection}/{number}{suffix}".
  [[nodiscard]] base::Result<std::string> onChange(const base::Context& ctx, std::string_view repo,
                                                   std::string_view url,
                                                   const ChangeRequest& r) const;
  [[nodiscard]] base::Result<std::string> call(const base::Context& ctx, const Call& c) const;
  [[nodiscard]] base::Result<std::string> existingChange(const base::Context& ctx, const Target& t,
                                                         std::string_view head,
                                                         std::string_view base) const;

  std::string baseURL_;
  std::string token_;
  std::shared_ptr<const base::HttpClient> http_;
  git::Manager manager_;
};

}  // namespace harbinet::forge::gitea
