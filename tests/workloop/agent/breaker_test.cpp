// The empty-output circuit breaker on a fake clock.
#include "workloop/agent/breaker.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "workloop/scripted_provider.h"
#include "testing/log_capture.h"

namespace harbinet::workloop {
namespace {

using namespace std::chrono_literals;
using testing::runWith;

const std::string kTripped =
    "empty-LLM circuit breaker tripped — provider/quota failure suspected, pausing "
    "reservations";

enum Outcome { FailedEmpty, FailedWithTokens, ErrorOnly, HealthyEmpty, Healthy, Absent, Cancelled };

llm::Result resultOf(Outcome run) {
  switch (run) {
    case FailedEmpty:
      return *runWith(1, 0, 0).result;
    case FailedWithTokens:
      return *runWith(1, 10, 0).result;
    case HealthyEmpty:
      return *runWith(0, 0, 0).result;
    case Healthy:
      return *runWith(0, 1200, 250).result;
    case ErrorOnly: {
      // Exit status 0 but an error: the program could not be started at all.
      llm::Result r = *runWith(0, 0, 0).result;
      r.Error = base::Error("failed to run claude: not found");
      return r;
    }
    case Absent:
    case Cancelled:
      return *runWith(-1, 0, 0).result;
  }
  return {};
}

void feed(EmptyOutputBreaker& breaker, Outcome run) {
  auto cancelled = base::with_cancel(base::Context::background());
  cancelled.cancel();
  llm::Result result = resultOf(run);
  if (run == Absent) {
    breaker.recordLLMOutcome(base::Context::background(), nullptr);
  } else if (run == Cancelled) {
    breaker.recordLLMOutcome(cancelled.ctx, &result);
  } else {
    breaker.recordLLMOutcome(base::Context::background(), &result);
  }
}

TEST(EmptyOutputBreaker, TripsOnTheThirdFailedEmptyRunInARow) {
  struct Case {
    std::string name;
    std::vector<Outcome> runs;
    bool halted;
  };
  const Case cases[] = {
      {"two are not enough", {FailedEmpty, FailedEmpty}, false},
      {"three in a row", {FailedEmpty, FailedEmpty, FailedEmpty}, true},
      {"an error without an exit status counts", {ErrorOnly, FailedEmpty, ErrorOnly}, true},
      {"a failed run with tokens resets",
       {FailedEmpty, FailedEmpty, FailedWithTokens, FailedEmpty, FailedEmpty},
       false},
      {"a successful run resets", {FailedEmpty, FailedEmpty, Healthy, FailedEmpty}, false},
      {"a successful run without tokens resets too",
       {FailedEmpty, FailedEmpty, HealthyEmpty, FailedEmpty, FailedEmpty},
       false},
      {"a cancelled run neither counts ...", {FailedEmpty, Cancelled, FailedEmpty}, false},
      {"... nor resets", {FailedEmpty, FailedEmpty, Cancelled, FailedEmpty}, true},
      {"a missing result neither counts nor resets",
       {FailedEmpty, Absent, Absent, FailedEmpty, FailedEmpty},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    EmptyOutputBreaker breaker(clock);
    for (Outcome run : c.runs) feed(breaker, run);
    EXPECT_EQ(breaker.emptyLLMHalted(), c.halted);
  }
}

TEST(EmptyOutputBreaker, PausesFifteenMinutesThenTheNextRunIsTheProbe) {
  base::FakeClock clock;
  EmptyOutputBreaker breaker(clock);
  ::harbinet::testing::LogCapture logs;
  for (int i = 0; i < 3; ++i) feed(breaker, FailedEmpty);
  const base::SystemTime trippedAt = clock.now();

  auto line = logs.find(kTripped);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, telemetry::Level::Error);
  EXPECT_EQ(line->attrs.at("consecutive_empty_failures"), "3");
  EXPECT_EQ(line->attrs.at("resume_at"), base::format_rfc3339(trippedAt + 15min));

  clock.advance(15min - 1ns);
  EXPECT_TRUE(breaker.emptyLLMHalted());
  clock.advance(1ns);
  EXPECT_FALSE(breaker.emptyLLMHalted());

  // The probe fails empty again: the count is still past the threshold, so it trips at once.
  feed(breaker, FailedEmpty);
  EXPECT_TRUE(breaker.emptyLLMHalted());
  clock.advance(15min);
  EXPECT_FALSE(breaker.emptyLLMHalted());

  // A healthy probe closes it: the next failures start counting from zero.
  feed(breaker, Healthy);
  feed(breaker, FailedEmpty);
  feed(breaker, FailedEmpty);
  EXPECT_FALSE(breaker.emptyLLMHalted());
}

}  // namespace
}  // namespace harbinet::workloop
