// The conflict-check sensor: git merge-tree against the default branch, conflicted paths
// and the conflict regions of each merged file.
#include "harness/sensor_conflict.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/duration.h"
#include "base/text.h"
#include "harness/git_child.h"
#include "harness/options.h"

namespace harbinet::harness {

namespace {

// Merges HEAD with the default branch through git and turns the answer into findings. Evaluate
// sets the time bound and hands over to evaluate, which runs merge-tree, sorts out the outcome by
// how the process ended and its exit code, and reads the tree id from the first output line. The
// remaining lines go through ParseConflictedPaths, and for each path a further git call reads the
// merged file from that tree to count its conflict regions. All these git calls share one
// deadline.
constexpr std::string_view kConflictMarker = "<<<<<<<";

// The mode tells path lines from the messages merge-tree prints after them: "100644" passes,
// "CONFLICT" does not.
bool isFileMode(std::string_view field) {
  return field.size() == 6 &&
         std::ranges::all_of(field, [](char c) { return c >= '0' && c <= '7'; });
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The fields are views into `line`, so they must not outlive it. Runs of blanks count as one
// separator.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    // Blanks at the end of the line leave `i` equal to `start`, and no empty field is added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<std::string> conflictedPathOf(std::string_view line) {
  // The first tab is the separator, since git escapes a tab inside a path. "100644 <id> 2<tab>a
  // b.txt" has three fields before the tab and gives "a b.txt" with its blank kept.
  if (auto tab = line.find('\t'); tab != std::string_view::npos) {
    auto head = fieldsOf(line.substr(0, tab));
    if (head.size() < 3 || !isFileMode(head[0]) || tab + 1 == line.size()) return std::nullopt;
    return UnquoteGitPath(line.substr(tab + 1));
  }
  auto fields = fieldsOf(line);
  if (fields.size() < 4 || !isFileMode(fields[0])) return std::nullopt;
  std::string path;
  // Fields 0 to 2 stand before the path. Joining the rest turns a run of blanks in a name into a
  // single one.
  for (size_t i = 3; i < fields.size(); ++i) {
    if (!path.empty()) path += ' ';
    path += fields[i];
  }
  return UnquoteGitPath(path);
}

// "a\n\nb\n" gives "a", "" and "b": inner empty lines are kept, but the final newline adds none.
// The results are views into `text`.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Conflict regions git left in the merged file; 0 when the file cannot be read.
int countConflictRegions(const base::Context& ctx, std::string_view dir, std::string_view tree,
                         const std::string& path) {
  int count = 0;
  // Lines are counted as they arrive, so a large merged file is not held in memory.
  auto out =
      RunGit(ctx, dir, {"show", std::string(tree) + ":" + path}, [&count](std::string_view line) {
        if (line.starts_with(kConflictMarker)) ++count;
      });
  // A count from a run that failed part way is dropped, as it could be too low.
  return out.ok() ? count : 0;
}

// The steady clock keeps the duration right when the system time is changed; fractions of a
// millisecond are cut off.
int64_t millisSince(base::SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::SteadyClock::now() - start)
      .count();
}

}  // namespace

std::vector<std::string> ParseConflictedPaths(std::string_view lines) {
  std::vector<std::string> paths;
  for (std::string_view line : splitLines(lines)) {
    if (line.empty()) continue;
    if (auto path = conflictedPathOf(line)) paths.push_back(std::move(*path));
  }
  // One conflicted file is listed once per stage, up to three times. unique removes only
  // neighbouring duplicates, so the sort has to come first.
  std::ranges::sort(paths);
  auto dup = std::ranges::unique(paths);
  paths.erase(dup.begin(), dup.end());
  return paths;
}

base::Result<std::unique_ptr<ConflictCheckSensor>> NewConflictCheckSensor(
    const base::json::Value& config) {
  // A bad timeout is reported when the sensor is built, before any git command runs.
  auto timeout = ParseTimeoutOption(config, kConflictCheckName, "30s");
  if (!timeout) return base::fail(timeout.error());
  return std::make_unique<ConflictCheckSensor>(TextOption(config, "default_branch", "main"),
                                               timeout->value);
}

base::Result<SensorResult> ConflictCheckSensor::Evaluate(const base::Context& ctx,
                                                         const SensorInput& input) const {
  // Both contexts are passed on, because evaluate must tell this sensor's own timeout from a
  // cancellation by the caller.
  auto [runCtx, cancel] = base::with_timeout(ctx, timeout_);
  auto res = evaluate(ctx, runCtx, input.WorkingDir);
  cancel();
  return res;
}

base::Result<SensorResult> ConflictCheckSensor::evaluate(const base::Context& ctx,
                                                         const base::Context& runCtx,
                                                         std::string_view dir) const {
  const auto start = base::SteadyClock::now();
  // The branch comes from the stage's configuration: --end-of-options keeps a value that
  // begins with "-" from being read as an option.
  auto out = RunGit(runCtx, dir,
                    {"merge-tree", "--write-tree", "--end-of-options", defaultBranch_, "HEAD"});
  const int64_t elapsed = millisSince(start);

  const bool cutShort =
      out.error && (out.killed_by_context || out.how == base::Termination::kNotStarted);
  // If the caller's context is done too, this is not reported as a timeout but falls through to
  // the checks below.
  if (cutShort && runCtx.done() && !ctx.done()) {
    return base::fail("conflict-check: timeout after " + base::format_duration(timeout_));
  }
  // Without a normal exit there is no verdict on the merge, so this is an error and not a failed
  // check. The process error is kept as the cause.
  if (out.how != base::Termination::kExited || out.exit_code < 0) {
    return base::fail(base::Error::withCause("conflict-check: " + out.error->message() + ": " +
                                                 std::string(base::trim_space(out.stderr_tail)),
                                             *out.error));
  }
  if (out.exit_code == 0) {
    return SensorResult{.Passed = true,
                        .Summary = "no merge conflicts against " + defaultBranch_,
                        .DurationMS = elapsed};
  }
  // Exit code 1 means conflicts; a higher one means git could not do the merge, for instance
  // because the branch is unknown. With an empty standard error, code 128 reads "exit code 128".
  if (out.exit_code != 1) {
    std::string_view err = base::trim_space(out.stderr_tail);
    return base::fail(
        "conflict-check: git merge-tree failed: " +
        (err.empty() ? "exit code " + std::to_string(out.exit_code) : std::string(err)));
  }

  // `text`, `tree` and `rest` all point into `out`, which has to stay alive and unchanged until
  // the findings are built.
  std::string_view text = out.stdout_data;
  while (text.ends_with('\n')) text.remove_suffix(1);
  auto nl = text.find('\n');
  std::string_view tree = text.substr(0, nl);
  if (tree.empty()) return base::fail("conflict-check: empty merge-tree output on exit 1");
  // With a tree id and nothing after it, `rest` is empty and no path is found.
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

  // Passed follows from the exit code, not from the number of paths read below.
  SensorResult res{.Passed = false, .DurationMS = elapsed};
  for (std::string& path : ParseConflictedPaths(rest)) {
    // The count must be taken before `path` is moved into the finding. A file that git cannot
    // show, such as one missing from the merged tree, counts 0 regions but still gets its finding.
    int regions = countConflictRegions(runCtx, dir, tree, path);
    res.Findings.push_back(Finding{.Severity = "error",
                                   .File = std::move(path),
                                   .Message = "merge conflict against " + defaultBranch_ + " (" +
                                              std::to_string(regions) + " region(s))",
                                   .Rule = "conflict-check/merge"});
  }
  res.Summary = std::to_string(res.Findings.size()) + " file(s) conflict with " + defaultBranch_;
  return res;
}

}  // namespace harbinet::harness
