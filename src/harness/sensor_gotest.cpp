// The go-test sensor: the go command line, its environment and time bound, and the
// grading of its JSON test events.
#include "harness/sensor_gotest.h"

#include <algorithm>
#include <chrono>

#include "base/duration.h"
#include "base/environ.h"
#include "base/process.h"
#include "base/text.h"
#include "harness/options.h"
#include "telemetry/logger.h"

namespace harbinet::harness {

namespace {

// Runs `go test -json` and grades the events it prints. Evaluate builds the command from the
// stored options, removes secret variables from its environment and feeds each output line to a
// GoTestEventReader. The reader collects a state and the output per test, and its Result turns
// them, together with the exit status, into findings and a score. Evaluate then decides between an
// error, a timeout result, an execution failure and the graded result, in that order.
struct TestEvent {
  std::string Action{};
  std::string Package{};
  std::string Test{};
  std::string Output{};
  double Elapsed = 0;

  // The second arguments are the keys go writes, so they must keep this spelling even if a member
  // is renamed.
  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&TestEvent::Action, "Action"),
                              field(&TestEvent::Package, "Package"),
                              field(&TestEvent::Test, "Test"), field(&TestEvent::Output, "Output"),
                              field(&TestEvent::Elapsed, "Elapsed"));
  }
};

// The "=" must follow the name directly. For a listed name TOKEN, "TOKEN=x" matches but
// "TOKEN_FILE=x" does not. The size test comes first so that the index stays inside the entry.
bool isSecret(std::string_view entry) {
  return std::ranges::any_of(kGoTestSecretVars, [entry](std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  });
}

// The tests run code from the checkout and could read their environment, so the listed variables
// are taken out; go still gets the rest, such as PATH.
std::vector<std::string> childEnv() {
  auto env = base::current_environ();
  std::erase_if(env, [](const std::string& e) { return isSecret(e); });
  return env;
}

int64_t millisSince(base::SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::SteadyClock::now() - start)
      .count();
}

// Used when no test event was read. The message is the first of these that is not empty: standard
// error, the process error, a fixed text.
SensorResult failedToRun(const base::ProcessOutcome& out, int64_t elapsed) {
  std::string message(base::trim_space(out.stderr_tail));
  if (message.empty() && out.error) message = out.error->message();
  if (message.empty()) message = "go test produced no output";
  return SensorResult{
      .Passed = false,
      .Findings = {Finding{
          .Severity = "error", .Message = std::move(message), .Rule = "go-test/execution"}},
      .Summary = "go test failed to run",
      .DurationMS = elapsed};
}

}  // namespace

// Returns false once reading has stopped. A line that is no event is skipped and still returns
// true.
bool GoTestEventReader::Feed(std::string_view line) {
  if (stopped_) return false;
  if (line.size() > kGoTestMaxLine) {
    // The stop is permanent, so the warning is logged once and what was read before is kept for
    // Result.
    stopped_ = true;
    log::warn("go test output line too long; later test events are not read",
              {{"limit", kGoTestMaxLine}});
    return false;
  }
  auto ev = base::json::decode<TestEvent>(line);
  if (!ev) return true;
  const bool named = !ev->Test.empty();
  // The first event of a test creates its record, so output that comes before the verdict is kept.
  // The package is part of the key because two packages may have tests of the same name.
  auto entry = [&]() -> Test& { return tests_[ev->Package + "::" + ev->Test]; };
  if (ev->Action == "fail") {
    if (named) {
      entry().state = Test::State::kFailed;
    } else {
      // An event without a test name is about the package as a whole. Result does not grade these;
      // a package that fails without a failed test shows in the exit status.
      packages_[ev->Package] = false;
    }
  } else if (ev->Action == "pass") {
    if (named) {
      entry().state = Test::State::kPassed;
    } else {
      packages_[ev->Package] = true;
    }
  } else if (ev->Action == "skip" && named) {
    // A skipped test always printed its "=== RUN" line first; it is no failure.
    entry().state = Test::State::kSkipped;
  } else if (ev->Action == "output" && named) {
    entry().output.push_back(std::move(ev->Output));
  }
  return true;
}

// Grades what has been read so far and changes nothing. With 3 tests passed, 1 failed and 1
// skipped, 4 are graded, the score is 0.75 and the summary is "1 tests failed".
SensorResult GoTestEventReader::Result(bool exitedZero) const {
  SensorResult res;
  int passed = 0;
  int graded = 0;
  for (const auto& [key, test] : tests_) {
    if (test.state == Test::State::kSkipped) continue;
    ++graded;
    // A state that is neither skipped nor passed counts as a failure.
    if (test.state == Test::State::kPassed) {
      ++passed;
      continue;
    }
    std::string message;
    // The pieces carry their own line breaks, so they are joined without a separator.
    for (const auto& text : test.output) message += text;
    // File holds the package, the part of the key before "::", because the events name no source
    // file.
    res.Findings.push_back(Finding{.Severity = "error",
                                   .File = key.substr(0, key.find("::")),
                                   .Message = std::move(message),
                                   .Rule = "go-test/fail"});
  }
  const auto failed = res.Findings.size();
  // The exit status is needed as well: a package that does not compile can leave all tests that
  // did run passed.
  res.Passed = failed == 0 && exitedZero;
  res.Score = graded == 0 ? 0 : static_cast<double>(passed) / graded;
  res.Summary = failed > 0 || !exitedZero
                    ? std::to_string(failed) + " tests failed"
                    : std::to_string(passed) + "/" + std::to_string(graded) + " tests passed";
  return res;
}

// The timeout stays a text because go gets it as written; KillAfter parses it for the sensor's own
// bound.
GoTestSensor::GoTestSensor(const base::json::Value& config)
    : packages_(TextOption(config, "packages", "./...")),
      timeout_(TextOption(config, "timeout", "120s")),
      tags_(TextOption(config, "tags", "")) {}

// With tags "integration" and the other defaults this gives: test -json -timeout 120s -tags
// integration ./...
std::vector<std::string> GoTestSensor::Args() const {
  std::vector<std::string> args = {"test", "-json", "-timeout", timeout_};
  if (!tags_.empty()) {
    args.push_back("-tags");
    args.push_back(tags_);
  }
  args.push_back(packages_);
  return args;
}

// The bound lies killGrace_ beyond go's own -timeout, so that go can first stop the tests itself
// and report them. Zero means no bound, matching go, where a timeout of 0 switches the limit off.
base::Duration GoTestSensor::KillAfter() const {
  auto d = base::parse_duration(timeout_);
  if (!d) return std::chrono::seconds(120) + killGrace_;
  if (*d <= base::Duration::zero()) return base::Duration::zero();
  // The comparison subtracts the grace from the maximum, because adding it to a very long timeout
  // first could overflow.
  return *d > base::Duration::max() - killGrace_ ? base::Duration::max() : *d + killGrace_;
}

base::Result<SensorResult> GoTestSensor::Evaluate(const base::Context& ctx,
                                                  const SensorInput& input) const {
  // The pattern list is one argument after every flag, and go reads an argument that begins
  // with "-" as a flag wherever it stands (-exec, -o, -coverprofile would run or write
  // what the stage configuration says).
  if (packages_.starts_with('-')) {
    return base::fail("go-test: packages " + base::quote(packages_) +
                      " would be read as a go flag");
  }
  const auto start = base::SteadyClock::now();
  const base::Duration bound = KillAfter();
  // Without a bound the run can still be stopped through the caller's context.
  auto [runCtx, cancel] =
      bound == base::Duration::zero() ? base::with_cancel(ctx) : base::with_timeout(ctx, bound);

  GoTestEventReader reader;
  base::Command cmd{.program = "go", .args = Args(), .env = childEnv(), .dir = input.WorkingDir};
  // The callback refers to `reader`, which must therefore outlive the run. Feed's answer is
  // ignored: after an overlong line go runs on to its end and its exit code still counts.
  cmd.on_line = [&reader](std::string_view line) { reader.Feed(line); };
  log::debug("exec", {{"cmd", "go"}, {"args", cmd.args}, {"dir", input.WorkingDir}});
  base::ProcessOutcome out = base::run_process(runCtx, cmd);
  const int64_t elapsed = millisSince(start);
  // This must be read before cancel(), which would make runCtx done after a normal run as well.
  const bool timedOut = runCtx.done() && !ctx.done();
  cancel();

  // A run that ended by itself just as the deadline passed is not cut short and is graded as
  // usual.
  const bool cutShort =
      out.error && (out.killed_by_context || out.how == base::Termination::kNotStarted);
  // A cancellation by the caller says nothing about the tests, so it is an error without findings.
  if (cutShort && ctx.done()) {
    return base::fail(base::Error::withCause("go-test: " + out.error->message(), *out.error));
  }
  if (cutShort && timedOut) {
    // Tests graded before the timeout keep their findings, and the timeout is added after them.
    // Passing false keeps the result failed even if all of those tests passed.
    SensorResult res = reader.Result(false);
    res.Findings.push_back(Finding{.Severity = "error",
                                   .Message = "go test did not finish within " +
                                              base::format_duration(bound) +
                                              "; its process group was killed",
                                   .Rule = "go-test/timeout"});
    res.Summary = "go test timed out after " + base::format_duration(bound);
    res.DurationMS = elapsed;
    return res;
  }
  // This also covers a go command that could not be started while neither context was done.
  if (reader.Empty()) return failedToRun(out, elapsed);
  // The exit code counts only after a normal exit, so a process ended in another way does not
  // pass.
  SensorResult res = reader.Result(out.how == base::Termination::kExited && out.exit_code == 0);
  res.DurationMS = elapsed;
  return res;
}

}  // namespace harbinet::harness
