/*
 * Holds the duration parser and formatter to Go's text forms through tables of input and expected
 * result. Values are compared as nanosecond counts, so a failure prints plain numbers, and error
 * messages are compared whole. The last test joins both halves by formatting a value and parsing
 * the text back. In the parser tests and the round trip, an ASSERT guards each use of a result, so
 * the first row that fails it ends that test.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace harbinet::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The range is lopsided: kMin lies one nanosecond further from zero than kMax. A magnitude of
// 9223372036854775808 is therefore valid only with a minus sign, and kMin cannot be negated in 64
// bits.
constexpr Duration kMax{std::numeric_limits<int64_t>::max()};
constexpr Duration kMin{std::numeric_limits<int64_t>::min()};

// A sign covers the whole text, and units may come in any order and are summed: 10.5s4m is 10.5s +
// 240s = 250.5s. Zero is the one number accepted without a unit. Long fractions pin the rounding:
// 0.8301034832854775807h is 2988.3725398277...s, and the digits past the nanosecond are cut,
// giving 49min 48s 372539827ns. For 0.3333333333333333333h an exact cut would give
// 1199999999999ns, yet 20min is expected.
TEST(ParseDuration, AcceptsGoForms) {
  struct Case {
    const char* in;
    Duration want;
  };
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"1478s", 1478s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {"1.s", 1s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"1.0040s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},
      {"12\u03bcs", 12us},
      {"1\u00b5s", 1us},
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"1h30m", 5400s},
      {"1.5h", 90min},
      {"-1.5h", -90min},
      {"3h30m", 3h + 30min},
      {"10.5s4m", 4min + 10s + 500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"52763797000ns", 52763797000ns},
      // More fraction digits than fit in 64 bits only lose precision.
      {"0.3333333333333333333h", 20min},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      // 2^53 + 1 is exact: the integer part does not go through a double.
      {"9007199254740993ns", Duration((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-9223372036s854ms775us808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const auto& c : cases) {
    auto got = parse_duration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

// Which message appears depends on where parsing stops. In 1.5.5s the second dot stands where a
// unit should be, so the unit is missing. In "1h " the blank is taken as part of the unit, which
// makes it unknown. Overflow counts as invalid, whether in one number or in the sum:
// 9223372036854ms775us808ns passes the maximum by 1ns only once the last part is added. Split
// literals such as "\xff" "ff" keep the hex escape from swallowing the letters after it.
TEST(ParseDuration, RejectsWithGoTexts) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"x", R"(time: invalid duration "x")"},
      {"--5s", R"(time: invalid duration "--5s")"},
      {" 5s", R"(time: invalid duration " 5s")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"120", R"(time: missing unit in duration "120")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1.5.5s", R"(time: missing unit in duration "1.5.5s")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"3d", R"(time: unknown unit "d" in duration "3d")"},
      {"1h ", R"(time: unknown unit "h " in duration "1h ")"},
      {"5S", R"(time: unknown unit "S" in duration "5S")"},
      // The time package's own quoting: every byte of a non-ASCII rune as \x.., and
      // quotes and backslashes escaped.
      {"3\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "3\xc2\xb5")"},
      {"1\"", R"(time: unknown unit "\"" in duration "1\"")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"hello \xff"
       "ff world",
       R"(time: invalid duration "hello \xffff world")"},
      {"\ufffd", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"\t1s", R"(time: invalid duration "\x091s")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999ns", R"(time: invalid duration "99999999999999999999ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
  };
  for (const auto& c : cases) {
    auto got = parse_duration(c.in);
    // got->count() is evaluated only when the assertion fails, which is when a value exists.
    ASSERT_FALSE(got.has_value()) << c.in << " parsed as " << got->count() << "ns";
    EXPECT_EQ(got.error().message(), c.want) << c.in;
  }
}

// Below one second the largest fitting unit is used, with a fraction: 2200us gives 2.2ms. From one
// second on, leading zero units are left out but later ones are kept, so 1h reads 1h0m0s. Trailing
// zeros of a fraction are dropped, while zeros inside it stay, as in 8m0.000000001s.
TEST(FormatDuration, MatchesGoString) {
  struct Case {
    Duration in;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {100ns, "100ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1100ns, "1.1\u00b5s"},
      {500ms, "500ms"},
      {2200us, "2.2ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {60s, "1m0s"},
      {2min, "2m0s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {1h, "1h0m0s"},
      {1h + 30min, "1h30m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1ns, "-1ns"},
      {-3s, "-3s"},
      {-(1h + 30min), "-1h30m0s"},
      {-1500us, "-1.5ms"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.in), c.want) << c.in.count() << "ns";
}

// The odd nanosecond in many values forces a full-length fraction, so one lost digit shows up: 1us
// + 1ns must pass through 1.001 microseconds and come back as 1001. kMin checks that the parser
// takes the one magnitude that has no positive counterpart.
TEST(FormatDuration, ReadsBackToTheSameValue) {
  const Duration values[] = {0ns,  1ns,       999ns,          1us + 1ns, 1ms + 1ns, 1s + 1ns,
                             -7ns, 59s + 1ns, 1h + 1min + 1s, kMax,      kMin,      -kMax};
  for (Duration d : values) {
    const std::string text = format_duration(d);
    auto back = parse_duration(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message();
    EXPECT_EQ(back->count(), d.count()) << text;
  }
}

}  // namespace
}  // namespace harbinet::base
