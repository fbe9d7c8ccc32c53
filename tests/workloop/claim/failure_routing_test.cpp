// Which platform failures the failure routing retries, and how long it waits between tries.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "keldra/api_error.h"
#include "workloop/claim/failure_routing.h"

namespace harbinet::workloop {
namespace {

TEST(IsTransientErrorTest, RetriesOnlyRateLimitsServerErrorsAndTransportFailures) {
  struct Case {
    const char* name;
    base::Error err;
    bool transient;
  };
  // A status decides only when an APIError is in the chain: the wrapped 422 and 503 rows show it
  // is found through base::wrap, and the transport row carries no status at all yet counts as
  // transient.
  const Case cases[] = {
      {"404", keldra::NewAPIError(404, "{}"), false},
      {"409", keldra::NewAPIError(409, "{}"), false},
      {"422 wrapped", base::wrap("move", keldra::NewAPIError(422, "{}")), false},
      {"429", keldra::NewAPIError(429, "{}"), true},
      {"500", keldra::NewAPIError(500, "{}"), true},
      {"503 wrapped", base::wrap("fail execution", keldra::NewAPIError(503, "{}")), true},
      {"transport", base::Error("HTTP request failed: connection reset"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(isTransientError(c.err), c.transient) << c.name;
}

// Runs retryWithBackoff on another thread, advancing the fake clock whenever it sleeps.
struct RetryRun {
  base::Status result;
  size_t attempts = 0;
};

// Hands out the answers in order and succeeds once they run out, so one retry too many shows up as
// a higher attempts count instead of a read past the vector.
RetryRun retry(std::vector<base::Status> answers) {
  base::FakeClock clock;
  RetryRun run;
  std::atomic<bool> finished{false};
  size_t call = 0;
  std::thread t([&] {
    run.result = retryWithBackoff(base::Context::background(), clock, [&] {
      return call < answers.size() ? answers[call++] : base::Status{};
    });
    finished = true;
  });
  // The retry thread blocks on the fake clock, which nothing else moves, so this loop must keep
  // advancing it until the call returns.
  while (!finished) {
    if (clock.sleepers() > 0) {
      // Longer than any back-off step, so each advance ends exactly the pending wait.
      clock.advance(std::chrono::seconds(4));
      continue;
    }
    std::this_thread::yield();
  }
  // The thread captures locals by reference, and call is a plain size_t, so it may be read only
  // after the join.
  t.join();
  run.attempts = call;
  return run;
}

TEST(RetryWithBackoffTest, ServiceUnavailableTwiceThenSuccess) {
  RetryRun run = retry({base::fail(keldra::NewAPIError(503, "{}")),
                        base::fail(keldra::NewAPIError(503, "{}")), base::Status{}});
  EXPECT_TRUE(run.result.has_value());
  // Two 503 answers and the final success make three calls.
  EXPECT_EQ(run.attempts, 3u);
}

TEST(RetryWithBackoffTest, NotFoundIsNotRetried) {
  RetryRun run = retry({base::fail(keldra::NewAPIError(404, "{}"))});
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(base::as<keldra::APIError>(run.result.error())->StatusCode, 404);
  EXPECT_EQ(run.attempts, 1u);
}

}  // namespace
}  // namespace harbinet::workloop
