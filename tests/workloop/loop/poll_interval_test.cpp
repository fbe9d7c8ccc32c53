#include <gtest/gtest.h>

#include <limits>

#include "workloop/loop/loop.h"

namespace harbinet::workloop {
namespace {

using namespace std::chrono_literals;

TEST(PollInterval, DoublesPerIdleTickUpToTheCeiling) {
  // 2^35 + 1 ns: doubling it 30 times passes 2^64, and a wrapping shift would leave
  // 2^30 ns, about one second, under every ceiling: a runner polling flat out.
  const base::Duration wraps(std::chrono::nanoseconds((int64_t{1} << 35) + 1));
  const base::Duration huge(std::numeric_limits<base::Duration::rep>::max() / 2 + 1);
  struct Case {
    base::Duration base;
    base::Duration maxIdle;
    uint64_t idle;
    base::Duration want;
  };
  const Case cases[] = {
      {30s, 5min, 0, 30s},
      {30s, 5min, 1, 60s},
      {30s, 5min, 2, 120s},
      {30s, 5min, 3, 240s},
      {30s, 5min, 4, 300s},
      {30s, 0s, 4, 480s},    // no ceiling
      {30s, -1s, 4, 480s},   // a negative ceiling is none
      {30s, 240s, 3, 240s},  // exactly at the ceiling
      // The shift stops at 30 doublings.
      {1ns, 0s, 40, base::Duration(int64_t{1} << 30)},
      {1ns, 0s, 30, base::Duration(int64_t{1} << 30)},
      // Past what a duration holds: the ceiling, or the base interval without one.
      {30s, 5min, 40, 5min},
      {30s, 0s, 40, 30s},
      {wraps, 5min, 30, 5min},
      {wraps, 0s, 30, wraps},
      {huge, 0s, 1, huge},
      {huge, 1h, 1, huge},  // a ceiling below the base is the base
      // An idle runner never polls more often than a busy one.
      {5min, 30s, 1, 5min},
      {5min, 30s, 40, 5min},
      {5min, 5min, 3, 5min},
      // Just below the limit still doubles.
      {base::Duration(int64_t{1} << 32), 0s, 30, base::Duration(int64_t{1} << 62)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "base " << c.base.count() << "ns max " << c.maxIdle.count()
                                      << "ns idle " << c.idle);
    EXPECT_EQ(pollIntervalFor(c.base, c.maxIdle, c.idle), c.want);
  }
}

TEST(RenderCommitMessage, ReplacesBothFieldsInOnePass) {
  struct Case {
    std::string tmpl, cardID, title, want;
  };
  const Case cases[] = {
      {"feat({{.CardID}}): {{.Title}}", "c-1", "Add search", "feat(c-1): Add search"},
      {"{{.Title}} {{.Title}}", "c", "x", "x x"},
      // Inserted text is not scanned again.
      {"{{.Title}}", "c-9", "{{.CardID}}", "{{.CardID}}"},
      {"{{.CardID}}", "{{.Title}}", "t", "{{.Title}}"},
      // Nothing else is template syntax.
      {"{{ .CardID }} {{.Other}} {{.CardID", "c", "t", "{{ .CardID }} {{.Other}} {{.CardID"},
      {"", "c", "t", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(renderCommitMessage(c.tmpl, c.cardID, c.title), c.want) << c.tmpl;
  }
}

}  // namespace
}  // namespace harbinet::workloop
