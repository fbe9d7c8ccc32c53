// The "go-test" sensor: runs `go test -json` in the checkout and grades the tests by their
// events. It runs code the agent wrote, so the child gets the runner's environment without
// the runner's secrets, and the whole process group is killed when the run outlasts its
// time-out plus a grace (a test that leaves a process behind holding go's output would
// otherwise keep `go test` waiting long after its own -timeout).
//
//   GoTestSensor s({{"packages", "./internal/..."}, {"timeout", "90s"}});
//   auto res = s.Evaluate(ctx, {.WorkingDir = checkout});
//   // res->Summary: "12/12 tests passed", "1 tests failed" or "go test failed to run"
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "harness/sensor.h"

namespace harbinet::harness {

inline constexpr std::string_view kGoTestName = "go-test";

// Variables that carry the runner's secrets (platform key, forge and role tokens, model
// API keys); none of them reaches `go test`.
inline constexpr std::array<std::string_view, 10> kGoTestSecretVars = {"KELDRA_API_KEY",
                                                                       "GH_TOKEN",
                                                                       "GITHUB_TOKEN",
                                                                       "GH_ENTERPRISE_TOKEN",
                                                                       "GITHUB_ENTERPRISE_TOKEN",
                                                                       "ANTHROPIC_API_KEY",
                                                                       "ANTHROPIC_AUTH_TOKEN",
                                                                       "CLAUDE_CODE_OAUTH_TOKEN",
                                                                       "CODEX_API_KEY",
                                                                       "OPENAI_API_KEY"};

// The longest line of `go test -json` output that is read; reading stops at a longer one.
inline constexpr size_t kGoTestMaxLine = 65536;

// How long past its time-out a run may go on (building, several packages) before its
// process group is killed.
inline constexpr base::Duration kGoTestKillGrace = std::chrono::minutes(5);

// Grades tests by the events of `go test -json`, one line at a time. Tests are keyed by
// package and name; a test passes only on its "pass" event, so one that printed output
// and never finished (a time-out, a crash) counts as failed. A skipped test counts neither
// way.
class GoTestEventReader {
 public:
  // Reads one line (without its line feed). Lines that are not events are skipped. Returns
  // false, and ignores every later line, once a line is longer than kGoTestMaxLine.
  bool Feed(std::string_view line);
  bool Stopped() const { return stopped_; }
  // Whether any test or package outcome was read.
  bool Empty() const { return tests_.empty() && packages_.empty(); }
  // The result of a run whose program exited with status 0 or not: findings for the failed
  // tests (ordered by package and name), the share of passing tests and the summary.
  SensorResult Result(bool exitedZero) const;

 private:
  struct Test {
    enum class State { kPending, kPassed, kFailed, kSkipped } state = State::kPending;
    std::vector<std::string> output;
  };
  std::map<std::string, Test> tests_;     // "<package>::<test>"
  std::map<std::string, bool> packages_;  // package -> passed
  bool stopped_ = false;
};

class GoTestSensor : public Sensor {
 public:
  // Options "packages" ("./..."), "timeout" ("120s", handed to go unchecked) and "tags"
  // (empty). Construction never fails.
  explicit GoTestSensor(const base::json::Value& config);

  std::string Name() const override { return std::string(kGoTestName); }
  SensorKind Kind() const override { return SensorKind::kComputational; }
  [[nodiscard]] base::Result<SensorResult> Evaluate(const base::Context& ctx,
                                                    const SensorInput& input) const override;

  const std::string& Packages() const { return packages_; }
  const std::string& Timeout() const { return timeout_; }
  const std::string& Tags() const { return tags_; }

  // The arguments after "go": test -json -timeout <timeout> [-tags <tags>] <packages>.
  std::vector<std::string> Args() const;
  // When the run's process group is killed: the time-out plus the grace (120s plus the
  // grace when the time-out does not parse, go then refuses it at once); zero when the
  // time-out is zero or negative, which go takes as "no limit".
  base::Duration KillAfter() const;
  void SetKillGrace(base::Duration grace) { killGrace_ = grace; }

 private:
  std::string packages_;
  std::string timeout_;
  std::string tags_;
  base::Duration killGrace_ = kGoTestKillGrace;
};

}  // namespace harbinet::harness
