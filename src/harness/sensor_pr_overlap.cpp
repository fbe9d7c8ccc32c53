// The pr-overlap sensor: the branch's changed files against the files of the open pull
// requests, and the two sources of those pull requests.
#include "harness/sensor_pr_overlap.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/text.h"
#include "git/manager.h"
#include "harness/git_child.h"
#include "harness/options.h"

namespace harbinet::harness {

// Finds files that the checked-out branch changes and that open pull requests change too.
// NewPROverlapSensor turns the configuration into settings and pairs them with a fetcher; Evaluate
// puts a deadline on the run, and the private evaluate collects the branch's paths from git diff,
// asks the fetcher for the pull requests and intersects the two. The fetchers differ in their
// source but return the same PullRequestInfo, so evaluate doesn't know which one it holds. An
// overlap becomes an info finding and leaves Passed true; an error comes back only when git or the
// fetch fails.
base::Result<std::vector<PullRequestInfo>> ChangeListerFetcher::FetchOpenPRs(
    const base::Context& ctx, std::string_view repoDir, std::string_view repoSlug) const {
  auto changes = lister_->ListOpenChanges(ctx, repoDir, repoSlug);
  if (!changes) return base::fail(changes.error());
  std::vector<PullRequestInfo> prs;
  prs.reserve(changes->size());
  // The loop variable is a non-const reference so that the branch name and file list are moved out
  // of changes, which is not read again.
  for (auto& c : *changes) {
    prs.push_back(PullRequestInfo{
        .Number = c.Number, .HeadRefName = std::move(c.HeadBranch), .Files = std::move(c.Files)});
  }
  return prs;
}

base::Result<std::vector<PullRequestInfo>> GhPRListFetcher::FetchOpenPRs(
    const base::Context& ctx, std::string_view repoDir, std::string_view repoSlug) const {
  // No settings: listing only reads, so it needs neither a base directory nor a role token.
  const git::Manager manager{};
  auto prs = manager.ListOpenPRs(ctx, repoDir, repoSlug);
  if (!prs) return base::fail(prs.error());
  std::vector<PullRequestInfo> out;
  out.reserve(prs->size());
  for (auto& pr : *prs) {
    out.push_back(PullRequestInfo{.Number = pr.Number,
                                  .HeadRefName = std::move(pr.HeadRefName),
                                  .Files = std::move(pr.Files)});
  }
  return out;
}

base::Result<std::unique_ptr<PROverlapSensor>> NewPROverlapSensor(
    const base::json::Value& config, std::shared_ptr<const PRListFetcher> fetcher) {
  // Parsed first, so a bad duration fails here, before a sensor exists, and not at the first run.
  auto timeout = ParseTimeoutOption(config, kPROverlapName, "30s");
  if (!timeout) return base::fail(timeout.error());
  PROverlapSensor::Settings s{.repoSlug = TextOption(config, "repo_slug", ""),
                              .defaultBranch = TextOption(config, "default_branch", "main"),
                              .ignorePRNumber = IntOption(config, "ignore_pr_number", 0),
                              .timeout = timeout->value};
  // The fetcher must not be null: evaluate calls through it without a check.
  return std::make_unique<PROverlapSensor>(std::move(s), std::move(fetcher));
}

base::Result<SensorResult> PROverlapSensor::Evaluate(const base::Context& ctx,
                                                     const SensorInput& input) const {
  // One deadline covers both git diff and the fetch, so a slow diff leaves less time for listing
  // the pull requests.
  auto [runCtx, cancel] = base::with_timeout(ctx, settings_.timeout);
  auto res = evaluate(runCtx, input.WorkingDir);
  cancel();
  return res;
}

base::Result<SensorResult> PROverlapSensor::evaluate(const base::Context& runCtx,
                                                     std::string_view dir) const {
  const auto start = base::SteadyClock::now();
  std::set<std::string, std::less<>> changed;
  // --end-of-options: the branch comes from the stage's configuration, and git diff has
  // options that write files. Paths are unquoted so that they compare with the forge's.
  auto out = RunGit(
      runCtx, dir, {"diff", "--name-only", "--end-of-options", settings_.defaultBranch + "...HEAD"},
      [&changed](std::string_view line) {
        if (!line.empty()) changed.insert(UnquoteGitPath(line));
      });
  if (out.error) {
    return base::fail(base::wrap(
        "pr-overlap", base::Error::withCause("git diff: " + RunFailureText(out), *out.error)));
  }

  auto prs = fetcher_->FetchOpenPRs(runCtx, dir, settings_.repoSlug);
  if (!prs) return base::fail(base::wrap("pr-overlap: fetch open PRs", prs.error()));

  SensorResult res{.Passed = true};
  for (const auto& pr : *prs) {
    // With the branch's own pull request number set, its files are not reported as overlapping
    // with themselves.
    if (pr.Number == settings_.ignorePRNumber) continue;
    std::vector<std::string> shared;
    for (const auto& file : pr.Files) {
      if (changed.contains(file)) shared.push_back(file);
    }
    // Sorting makes the findings' order within a pull request independent of the source's file
    // order; the pull requests keep the fetcher's order.
    std::ranges::sort(shared);
    for (auto& file : shared) {
      res.Findings.push_back(Finding{.Severity = "info",
                                     .File = file,
                                     .Message = "open PR #" + std::to_string(pr.Number) +
                                                " on branch " + base::quote(pr.HeadRefName) +
                                                " also modifies " + file,
                                     .Rule = "pr-overlap/file"});
    }
  }
  // Counts findings, not distinct files: a.go touched by open PRs 7 and 9 gives "2 overlapping
  // file(s)".
  res.Summary = res.Findings.empty()
                    ? "no open-PR file overlap detected"
                    : std::to_string(res.Findings.size()) + " overlapping file(s) across open PRs";
  res.DurationMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::SteadyClock::now() - start)
          .count();
  return res;
}

}  // namespace harbinet::harness
