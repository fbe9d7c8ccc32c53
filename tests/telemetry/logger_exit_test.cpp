// Logging while the process exits: a task that is still running, or an object with static
// lifetime, may log after main has returned.
#include <gtest/gtest.h>

#include <cstdlib>

#include "telemetry/logger.h"

namespace harbinet::telemetry {
namespace {

// Constructed before main, so destroyed after the statics that logging creates on first use.
struct LogsWhenDestroyed {
  bool armed = false;
  ~LogsWhenDestroyed() {
    if (armed) log::info("released at exit", {{"phase", "shutdown"}});
  }
};
LogsWhenDestroyed gLogsAtExit;

TEST(LoggerExitDeathTest, LoggingAfterMainReturnedIsSafe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        log::info("started");
        gLogsAtExit.armed = true;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "released at exit");
}

}  // namespace
}  // namespace harbinet::telemetry
