/*
 * A scripted run is put under superviseInternal with a clock whose waits take no real time, and
 * the delays reported through onBackoff are compared with the expected ones. Each scripted pass
 * moves that same clock on before it crashes or returns, which is how the supervisor comes to see
 * a long or a short run. The later tests call runWithRecover directly, to check what one crash
 * leaves in the log and in the outcome.
 */
#include "runner/supervisor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace harbinet::runner {
namespace {

using namespace std::chrono_literals;
using Delays = std::vector<base::Duration>;

// A clock whose sleeps pass at once: each one moves the time on by its length.
class InstantClock final : public base::Clock {
 public:
  base::SystemTime now() const override { return now_; }
  bool sleep(const base::Context& ctx, base::Duration d) override {
    // An ended context must win over the wait, or the supervisor could not tell a cut-short
    // back-off from a finished one.
    if (ctx.done()) return false;
    now_ += d;
    return true;
  }
  base::ContextWithCancel with_timeout(const base::Context& parent, base::Duration) override {
    // The duration is ignored: such a context ends only by its cancel function or with its parent.
    return base::with_cancel(parent);
  }
  void advance(base::Duration d) { now_ += d; }

 private:
  base::SystemTime now_{};
};

// A pass of the run: how long it runs, then whether it crashes.
struct Pass {
  // The defaults make {} a pass that crashes at once, which keeps the scripts below short.
  base::Duration runsFor = 0s;
  bool crashes = true;
};

// Plays the passes in order. Under recovery a script needs a last pass that returns, or a context
// that ends: past the end, at() throws std::out_of_range, which would count as one more crash and
// start the run again.
struct Scripted {
  InstantClock clock;
  std::vector<Pass> passes;
  size_t calls = 0;

  RunOperation operation() {
    // The closure keeps a pointer to this object, so the object must stay in place while the
    // operation is in use.
    return [this](const base::Context&) -> base::Status {
      const Pass p = passes.at(calls++);
      // The time moves before the throw, so that the crash is seen to come after runsFor.
      clock.advance(p.runsFor);
      if (p.crashes) throw std::runtime_error("pass " + std::to_string(calls) + " crashed");
      return {};
    };
  }
};

TEST(Supervisor, WaitsAfterEachCrashWithBackOffAndReset) {
  struct Case {
    std::string name;
    std::vector<Pass> passes;
    Delays want;
  };
  // The wait doubles from 1 s, and after 32 s the next would be 64 s, which is cut to 60 s. A pass
  // that ran for 5 minutes or more starts the series again: in the 10-minute case the first three
  // crashes wait 1, 2 and 4 s, the long fourth pass waits 1 s and the quick fifth 2 s.
  const Case cases[] = {
      {"three quick crashes wait 1, 2 and 4 s", {{}, {}, {}, {.crashes = false}}, {1s, 2s, 4s}},
      {"the wait stops growing at 60 s",
       {{}, {}, {}, {}, {}, {}, {}, {}, {}, {.crashes = false}},
       {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}},
      {"a crash after 10 minutes of running waits 1 s",
       {{}, {}, {}, {.runsFor = 10min}, {}, {.crashes = false}},
       {1s, 2s, 4s, 1s, 2s}},
      {"exactly 5 minutes of running counts as long",
       {{}, {}, {.runsFor = 5min}, {.crashes = false}},
       {1s, 2s, 1s}},
      {"just under 5 minutes does not",
       {{}, {}, {.runsFor = 5min - 1ns}, {.crashes = false}},
       {1s, 2s, 4s}},
      {"a clean first pass never waits", {{.crashes = false}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s{.passes = c.passes};
    Delays delays;
    testing::LogCapture logs;
    base::Status st = superviseInternal(
        base::Context::background(), s.operation(),
        {.clock = &s.clock, .onBackoff = [&](base::Duration d) { delays.push_back(d); }});
    EXPECT_TRUE(st.has_value());
    EXPECT_EQ(delays, c.want);
    // Every scripted pass ran once, and none was started after the clean one.
    EXPECT_EQ(s.calls, c.passes.size());
    size_t recovered = 0, restarting = 0;
    for (const auto& line : logs.lines()) {
      recovered += line.message == "workloop panic recovered";
      restarting += line.message == "supervisor restarting after panic";
    }
    // One line of each kind per crash; the clean last pass adds neither.
    EXPECT_EQ(recovered, c.want.size());
    EXPECT_EQ(restarting, c.want.size());
  }
}

TEST(Supervisor, OwnDelaysReplaceTheDefaults) {
  // The waits go 100 ms, 200 ms, then 400 ms cut to 250 ms. The fourth pass runs for exactly
  // resetAfter, which is enough to go back to 100 ms.
  Scripted s{.passes = {{}, {}, {}, {.runsFor = 2s}, {.crashes = false}}};
  Delays delays;
  ASSERT_TRUE(superviseInternal(base::Context::background(), s.operation(),
                                {.clock = &s.clock,
                                 .initialDelay = 100ms,
                                 .maxDelay = 250ms,
                                 .resetAfter = 2s,
                                 .onBackoff = [&](base::Duration d) { delays.push_back(d); }}));
  EXPECT_EQ(delays, (Delays{100ms, 200ms, 250ms, 100ms}));
}

// An error that is returned is a result, not a crash: it comes back unchanged and the run is not
// tried again.
TEST(Supervisor, ReturnsTheRunsOwnError) {
  InstantClock clock;
  int calls = 0;
  base::Status st =
      superviseInternal(base::Context::background(),
                        [&](const base::Context&) -> base::Status {
                          ++calls;
                          return base::fail("agent not authorized for workspace \"w\"");
                        },
                        {.clock = &clock});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "agent not authorized for workspace \"w\"");
  EXPECT_EQ(calls, 1);
}

TEST(Supervisor, EndsWithTheContext) {
  // Already ended: the run never starts.
  auto [done, cancel] = base::with_cancel(base::Context::background());
  cancel();
  Scripted s{.passes = {{.crashes = false}}};
  base::Status st = superviseInternal(done, s.operation(), {.clock = &s.clock});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is_canceled(st.error()));
  EXPECT_EQ(s.calls, 0u);

  // Ended during the wait after a crash: the wait is cut short and the error returned.
  auto [ctx, stop] = base::with_cancel(base::Context::background());
  Scripted crashing{.passes = {{}, {}}};
  // Cancelling from onBackoff places the end between the first crash and the second pass, which is
  // scripted but must not start.
  st = superviseInternal(ctx, crashing.operation(),
                         {.clock = &crashing.clock, .onBackoff = [&](base::Duration) { stop(); }});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is_canceled(st.error()));
  EXPECT_EQ(crashing.calls, 1u);
}

TEST(Supervisor, DisableRecoverLetsTheCrashThrough) {
  Scripted s{.passes = {{}, {.crashes = false}}};
  testing::LogCapture logs;
  // The exception itself leaves superviseInternal, so the second pass is not reached and nothing
  // is logged as recovered.
  EXPECT_THROW((void)superviseInternal(base::Context::background(), s.operation(),
                                       {.clock = &s.clock, .disableRecover = true}),
               std::runtime_error);
  EXPECT_EQ(s.calls, 1u);
  EXPECT_TRUE(logs.lines().empty());
}

// Not derived from std::exception and not a text, so a handler has only the type's name to report.
struct NotAnException {
  int code;
};

// Kept out of line so that it has a stack frame of its own; the test below looks for its name in
// the logged stack.
[[gnu::noinline]] void throwFromDeepInside(int kind) {
  switch (kind) {
    case 0:
      throw std::out_of_range("index 7 out of range");
    case 1:
      throw std::string("a thrown text");
    case 2:
      throw "a thrown literal";
    default:
      throw NotAnException{kind};
  }
}

TEST(RunWithRecover, LogsTheValueAndTheStackOfTheThrow) {
  struct Case {
    int kind;
    std::string panic;
  };
  const Case cases[] = {
      {0, "std::out_of_range: index 7 out of range"},
      {1, "a thrown text"},
      {2, "a thrown literal"},
      {3, "exception of type harbinet::runner::(anonymous namespace)::NotAnException"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.panic);
    testing::LogCapture logs;
    RecoverOutcome out = runWithRecover(base::Context::background(), [&](const base::Context&) {
      throwFromDeepInside(c.kind);
      return base::Status{};
    });
    EXPECT_TRUE(out.crashed);
    // The status of a crashed run still reads as success, so callers must look at crashed first.
    EXPECT_TRUE(out.status.has_value());
    auto line = logs.find("workloop panic recovered");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, telemetry::Level::Error);
    EXPECT_EQ(line->attrs.at("panic"), c.panic);
    // The stack is the throw's, not the handler's: the throwing function is on it.
    EXPECT_NE(line->attrs.at("stack").find("throwFromDeepInside"), std::string::npos)
        << line->attrs.at("stack");
  }
}

// Only an exception that escapes the run is a crash. One handled inside leaves no log line, and
// the run's own error is passed on in status.
TEST(RunWithRecover, ExceptionsCaughtInsideTheRunAreNoCrash) {
  testing::LogCapture logs;
  RecoverOutcome out = runWithRecover(base::Context::background(), [](const base::Context&) {
    try {
      throwFromDeepInside(0);
    } catch (const std::exception&) {
    }
    return base::Status(base::fail("orderly error"));
  });
  EXPECT_FALSE(out.crashed);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "orderly error");
  EXPECT_FALSE(logs.find("workloop panic recovered"));
}

}  // namespace
}  // namespace harbinet::runner
