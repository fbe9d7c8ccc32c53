// The "conflict-check" sensor: does the checkout's HEAD still merge cleanly into the
// default branch? It asks `git merge-tree --write-tree`, which merges in memory without
// touching the work tree, and reports one finding per conflicted file with the number of
// conflict regions git left in it.
//
//   auto s = NewConflictCheckSensor({{"default_branch", "develop"}, {"timeout", "45s"}});
//   auto res = (*s)->Evaluate(ctx, {.WorkingDir = checkout});
//   // res->Summary: "no merge conflicts against develop" or "2 file(s) conflict with develop"
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "harness/sensor.h"

namespace harbinet::harness {

inline constexpr std::string_view kConflictCheckName = "conflict-check";

class ConflictCheckSensor : public Sensor {
 public:
  ConflictCheckSensor(std::string defaultBranch, base::Duration timeout)
      : defaultBranch_(std::move(defaultBranch)), timeout_(timeout) {}

  std::string Name() const override { return std::string(kConflictCheckName); }
  SensorKind Kind() const override { return SensorKind::kComputational; }
  [[nodiscard]] base::Result<SensorResult> Evaluate(const base::Context& ctx,
                                                    const SensorInput& input) const override;

  const std::string& DefaultBranch() const { return defaultBranch_; }
  base::Duration Timeout() const { return timeout_; }

 private:
  [[nodiscard]] base::Result<SensorResult> evaluate(const base::Context& ctx,
                                                    const base::Context& runCtx,
                                                    std::string_view dir) const;

  std::string defaultBranch_;
  base::Duration timeout_;
};

// Options "default_branch" (text, "main") and "timeout" (duration text, "30s"). A timeout
// that does not parse fails: "conflict-check: invalid timeout %q: <cause>".
[[nodiscard]] base::Result<std::unique_ptr<ConflictCheckSensor>> NewConflictCheckSensor(
    const base::json::Value& config);

// The conflicted paths of merge-tree's output (the lines after the tree id): lines that
// begin with a six-digit octal file mode. The path is what follows the tab, with git's
// C-style quoting undone (so "caf\303\251.txt" reads back as café.txt); a line without a
// tab takes its fourth and later blank-separated fields joined by single blanks, quotes
// stripped. Each path once, in ascending byte order.
std::vector<std::string> ParseConflictedPaths(std::string_view lines);

}  // namespace harbinet::harness
