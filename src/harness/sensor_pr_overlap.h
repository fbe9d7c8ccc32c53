// The "pr-overlap" sensor: which of the files this branch changes are also changed by
// other open pull requests? Informational only: it always passes, and its findings reach
// the card through the stage's review and post actions.
//
// Where the open pull requests come from is a PRListFetcher. With a forge, the registry
// wraps the forge's ListOpenChanges (a ChangeLister) in one; without, it asks `gh` through
// the git manager.
//
//   auto s = NewPROverlapSensor({{"ignore_pr_number", 42}}, fetcher);
//   auto res = (*s)->Evaluate(ctx, {.WorkingDir = checkout});
//   // res->Findings: {"info", "src/a.go", 0, "open PR #7 on branch \"feat/x\" also modifies
//   //                 src/a.go", "pr-overlap/file"}
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "harness/sensor.h"

namespace harbinet::harness {

inline constexpr std::string_view kPROverlapName = "pr-overlap";

// What the sensor needs of an open pull request.
struct PullRequestInfo {
  int64_t Number = 0;
  std::string HeadRefName{};
  std::vector<std::string> Files{};  // repository-relative paths

  friend bool operator==(const PullRequestInfo&, const PullRequestInfo&) = default;
};

class PRListFetcher {
 public:
  virtual ~PRListFetcher() = default;
  // The open pull requests of the repository checked out in repoDir, or of repoSlug
  // ("owner/name") when it is not empty.
  [[nodiscard]] virtual base::Result<std::vector<PullRequestInfo>> FetchOpenPRs(
      const base::Context& ctx, std::string_view repoDir, std::string_view repoSlug) const = 0;
};

// A forge's record of an open change, as its ListOpenChanges gives it.
struct ChangeFiles {
  int64_t Number = 0;
  std::string HeadBranch{};          // the source branch
  std::vector<std::string> Files{};  // may be empty where the forge does not list them
};

// The forge operation the sensor uses; a forge provider is adapted to it.
class ChangeLister {
 public:
  virtual ~ChangeLister() = default;
  [[nodiscard]] virtual base::Result<std::vector<ChangeFiles>> ListOpenChanges(
      const base::Context& ctx, std::string_view repoDir, std::string_view repoSlug) const = 0;
};

// Open pull requests from a forge: each change's number, head branch and files.
class ChangeListerFetcher : public PRListFetcher {
 public:
  explicit ChangeListerFetcher(std::shared_ptr<const ChangeLister> lister)
      : lister_(std::move(lister)) {}
  [[nodiscard]] base::Result<std::vector<PullRequestInfo>> FetchOpenPRs(
      const base::Context& ctx, std::string_view repoDir, std::string_view repoSlug) const override;

 private:
  std::shared_ptr<const ChangeLister> lister_;
};

// Open pull requests through `gh pr list` (the git manager's ListOpenPRs), with a manager
// of empty settings: gh's own login, no role token.
class GhPRListFetcher : public PRListFetcher {
 public:
  [[nodiscard]] base::Result<std::vector<PullRequestInfo>> FetchOpenPRs(
      const base::Context& ctx, std::string_view repoDir, std::string_view repoSlug) const override;
};

class PROverlapSensor : public Sensor {
 public:
  struct Settings {
    std::string repoSlug{};
    std::string defaultBranch = "main";
    int64_t ignorePRNumber = 0;
    base::Duration timeout = std::chrono::seconds(30);
  };

  PROverlapSensor(Settings settings, std::shared_ptr<const PRListFetcher> fetcher)
      : settings_(std::move(settings)), fetcher_(std::move(fetcher)) {}

  std::string Name() const override { return std::string(kPROverlapName); }
  SensorKind Kind() const override { return SensorKind::kInferential; }
  [[nodiscard]] base::Result<SensorResult> Evaluate(const base::Context& ctx,
                                                    const SensorInput& input) const override;

  const Settings& settings() const { return settings_; }

 private:
  [[nodiscard]] base::Result<SensorResult> evaluate(const base::Context& runCtx,
                                                    std::string_view dir) const;

  Settings settings_;
  std::shared_ptr<const PRListFetcher> fetcher_;
};

// Options "repo_slug" (text, empty), "default_branch" (text, "main"), "ignore_pr_number"
// (number, fraction cut off, 0) and "timeout" (duration text, "30s"; one that does not
// parse fails with "pr-overlap: invalid timeout %q: <cause>").
[[nodiscard]] base::Result<std::unique_ptr<PROverlapSensor>> NewPROverlapSensor(
    const base::json::Value& config, std::shared_ptr<const PRListFetcher> fetcher);

}  // namespace harbinet::harness
