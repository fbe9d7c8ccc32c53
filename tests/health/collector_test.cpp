/*
 * Exercises the collector that keeps a status, counters, the last error, the current card and
 * configuration errors, and hands them out together as a keldra::HealthReport. Tests write through
 * the Set and Record calls and read back through Report or the narrower getters, which have to
 * agree. Where exact times matter, a base::FakeClock starts at kStart and moves only by advance;
 * where they are compared as text, ScopedZone also fixes the time zone. The last test runs writers
 * and a reader at once.
 */
#include "health/collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

#include "base/json.h"
#include "testing/temp_dir.h"
#include "version/version.h"

namespace harbinet::health {
namespace {

using namespace std::chrono_literals;

// 2026-03-01T12:04:05.678Z
const base::SystemTime kStart =
    std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 12h + 4min + 5s + 678ms;

// Sets TZ for one scope; tzset() runs after the variable changes both ways.
class ScopedZone {
 public:
  // env_ is built before this body runs, so tzset() reads the new zone.
  explicit ScopedZone(std::string tz) : env_("TZ", std::move(tz)) { tzset(); }

 private:
  // Has to stay declared ahead of env_: members are destroyed in reverse order, and swapped,
  // tzset() would run while TZ still named the test's zone.
  struct Reset {
    ~Reset() { tzset(); }
  } reset_;  // destroyed after env_, so it sees the restored variable
  testing::ScopedEnv env_;
};

TEST(Collector, FreshReportIsIdleWithEmptyLists) {
  ScopedZone zone("UTC0");
  base::FakeClock clock(kStart);
  Collector c(2min, 30min, 0, &clock);
  keldra::HealthReport r = c.Report();

  EXPECT_EQ(r.status, "idle");
  EXPECT_EQ(r.version, version::Version);
  EXPECT_EQ(r.go_version, ToolchainVersion());
  EXPECT_FALSE(r.go_version.empty());
  // The 678 ms of kStart are cut off, not rounded up to second 06.
  EXPECT_EQ(r.started_at, "2026-03-01T12:04:05Z");
  // Smaller units are written even when zero: 2min becomes "2m0s".
  EXPECT_EQ(r.poll_interval, "2m0s");
  EXPECT_EQ(r.card_timeout, "30m0s");
  EXPECT_EQ(r.cards_processed + r.cards_failed + r.cards_skipped + r.uptime_seconds, 0);
  // The joined text is empty only if all four parts are.
  EXPECT_EQ(r.current_card_id + r.current_board_id + r.last_error + r.last_error_at, "");

  // The lists are present and empty, so they go out as [] and never as null; a zero port
  // is left out.
  const std::string body = base::json::encode(r);
  EXPECT_NE(body.find(R"("blocked_cards":[],"config_errors":[],"sensor_catalog":[])"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("health_port"), std::string::npos) << body;
  EXPECT_EQ(body.find("null"), std::string::npos) << body;
}

TEST(Collector, ReportCarriesThePort) {
  Collector c(30s, 1h + 30min, 8080);
  keldra::HealthReport r = c.Report();
  EXPECT_EQ(r.health_port, 8080);
  // 1h + 30min is 90 minutes, written as hours, minutes and seconds.
  EXPECT_EQ(r.card_timeout, "1h30m0s");
  EXPECT_NE(base::json::encode(r).find(R"("health_port":8080)"), std::string::npos);
}

TEST(Collector, TimesUseTheLocalOffset) {
  struct Case {
    std::string tz;
    std::string want;
  };
  // POSIX zone strings count hours west of Greenwich, so the sign looks reversed: "IST-5:30" lies
  // east, and 12:04 becomes 17:34, while "EST5" lies west and gives 07:04.
  const std::vector<Case> cases = {
      {"UTC0", "2026-03-01T12:04:05Z"},
      {"IST-5:30", "2026-03-01T17:34:05+05:30"},
      {"EST5", "2026-03-01T07:04:05-05:00"},
      // A zone that is not UTC but has no offset still writes Z.
      {"GMT0", "2026-03-01T12:04:05Z"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.tz);
    ScopedZone zone(tc.tz);
    base::FakeClock clock(kStart);
    Collector c(30s, 30min, 0, &clock);
    c.RecordFailure("boom");
    keldra::HealthReport r = c.Report();
    EXPECT_EQ(r.started_at, tc.want);
    EXPECT_EQ(r.last_error_at, tc.want);
  }
}

TEST(Collector, CountersAndLastError) {
  ScopedZone zone("UTC0");
  base::FakeClock clock(kStart);
  Collector c(30s, 30min, 0, &clock);

  clock.advance(10s);
  c.RecordFailure("git push: exit status 1");
  keldra::HealthReport r = c.Report();
  EXPECT_EQ(r.cards_failed, 1);
  EXPECT_EQ(r.last_error, "git push: exit status 1");
  // 12:04:05.678 plus 10 s, again without the fraction.
  EXPECT_EQ(r.last_error_at, "2026-03-01T12:04:15Z");

  clock.advance(10s);
  c.RecordFailure("second");
  EXPECT_EQ(c.Report().last_error_at, "2026-03-01T12:04:25Z");

  c.RecordSuccess();
  c.RecordSkip();
  c.RecordSkip();
  r = c.Report();
  // Both failures stay counted although the last error and its time, checked below, have been
  // cleared.
  EXPECT_EQ(r.cards_failed, 2);
  EXPECT_EQ(r.cards_processed, 1);
  EXPECT_EQ(r.cards_skipped, 2);
  EXPECT_EQ(r.last_error, "");
  EXPECT_EQ(r.last_error_at, "");
}

TEST(Collector, StatusAndCurrentCard) {
  Collector c(30s, 30min, 0);
  c.SetStatus(kStatusWorking);
  c.SetCurrentCard("c9", "b2");
  keldra::HealthReport r = c.Report();
  EXPECT_EQ(r.status, "working");
  EXPECT_EQ(c.HealthStatus(), "working");
  EXPECT_EQ(r.current_card_id, "c9");
  EXPECT_EQ(r.current_board_id, "b2");

  c.ClearCurrentCard();
  c.SetStatus(kStatusDraining);
  r = c.Report();
  EXPECT_EQ(r.current_card_id, "");
  EXPECT_EQ(r.current_board_id, "");
  EXPECT_EQ(c.HealthStatus(), "draining");
}

TEST(Collector, UptimeTruncatesTowardZero) {
  struct Case {
    base::Duration elapsed;
    int64_t want;
  };
  // 2900ms gives 2, not 3, and 26h + 1ms gives 26 * 3600 = 93600.
  const std::vector<Case> cases = {{0s, 0}, {999ms, 0}, {2900ms, 2}, {3s, 3}, {26h + 1ms, 93600}};
  for (const Case& tc : cases) {
    base::FakeClock clock(kStart);
    Collector c(30s, 30min, 0, &clock);
    clock.advance(tc.elapsed);
    EXPECT_EQ(c.UptimeSeconds(), tc.want) << tc.elapsed.count();
    EXPECT_EQ(c.Report().uptime_seconds, tc.want);
  }
}

TEST(Collector, UptimeOnTheRealClockMoves) {
  Collector c(30s, 30min, 0);
  // Holds as long as less than a second passes after construction; the check below allows for
  // more.
  EXPECT_EQ(c.UptimeSeconds(), 0);
  EXPECT_GE(c.Report().uptime_seconds, 0);
}

TEST(Collector, ConfigErrorsAreCopies) {
  Collector c(30s, 30min, 0);
  EXPECT_TRUE(c.ConfigErrors().empty());

  std::vector<keldra::ConfigError> errs = {{.code = "unknown_stage", .message = "m", .stage = "x"},
                                           {.code = "no_prompt", .message = "n"}};
  c.SetConfigErrors(errs);
  std::vector<keldra::ConfigError> got = c.ConfigErrors();
  EXPECT_EQ(got, errs);
  // Changes the caller's vector in two ways, an edit and a removal; neither may reach the
  // collector.
  got[0].code = "changed";
  got.pop_back();
  EXPECT_EQ(c.ConfigErrors(), errs);
  ASSERT_TRUE(c.Report().config_errors.has_value());
  EXPECT_EQ(*c.Report().config_errors, errs);

  // An empty list must leave the optional set, so that it is encoded as [] and not as null.
  c.SetConfigErrors({});
  ASSERT_TRUE(c.Report().config_errors.has_value());
  EXPECT_TRUE(c.Report().config_errors->empty());
}

// Writers and readers from several threads at once; a ThreadSanitizer build reports any
// field touched outside its lock, and the totals show that no update was lost.
TEST(Collector, ConcurrentWritersAndReaders) {
  Collector c(30s, 30min, 0);
  constexpr int kPerThread = 500;
  std::atomic<bool> stop{false};
  std::jthread reader([&] {
    while (!stop) {
      keldra::HealthReport r = c.Report();
      // Two writers with 500 successes each can never take the count past 1000.
      EXPECT_LE(r.cards_processed, 2 * kPerThread);
      (void)c.HealthStatus();
      (void)c.UptimeSeconds();
    }
  });
  {
    // The inner block ends by destroying these threads, and a jthread joins when destroyed, so all
    // writes are done before stop is set.
    std::vector<std::jthread> writers;
    for (int w = 0; w < 2; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kPerThread; ++i) {
          c.SetStatus(w == 0 ? kStatusWorking : kStatusIdle);
          c.SetCurrentCard("c" + std::to_string(i), "b");
          c.RecordFailure("f");
          c.RecordSuccess();
          c.RecordSkip();
          c.SetConfigErrors({{.code = "x"}});
        }
      });
    }
  }
  // Must come before the join, or the reader would loop forever.
  stop = true;
  reader.join();
  keldra::HealthReport r = c.Report();
  // Two writers times 500 rounds gives exactly 1000; a lost increment would leave less.
  EXPECT_EQ(r.cards_processed, 2 * kPerThread);
  EXPECT_EQ(r.cards_failed, 2 * kPerThread);
  EXPECT_EQ(r.cards_skipped, 2 * kPerThread);
}

}  // namespace
}  // namespace harbinet::health
