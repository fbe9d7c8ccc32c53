/*
 * Runs the base text helpers over tables of inputs and expected results: quoting, UTF-8 decoding
 * and validation, truncation, list and number formatting, RFC 3339 times, URL escaping,
 * lower-casing and trimming. The tests share no state and can run in any order; a loop feeds table
 * rows to the function under test. Text results, error messages included, are compared exactly, so
 * changing one character of an output fails a row. quote() is tested first and is then used to
 * make raw bytes readable in the failure messages of several later tests.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace harbinet::base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(Quote, MatchesGoStrconvQuote) {
  struct Case {
    // A std::string carries its own length, which the row starting with a NUL byte needs: built
    // from a plain literal it would end at that NUL and test an empty input.
    std::string in;
    const char* want;
  };
  // The literal holding \xff followed by "def" is split in two because a C++ hex escape takes as
  // many hex digits as follow it, and d, e and f are hex digits.
  const Case cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"it's", R"("it's")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"tab\t", R"("tab\t")"},
      {std::string("\x00\x7f\xff", 3), R"("\x00\x7f\xff")"},
      {"\x04\x1b[0m", R"("\x04\x1b[0m")"},
      {"abc\xff"
       "def",
       R"("abc\xffdef")"},
      // Broken sequences show each byte: truncated, overlong, surrogate, past U+10FFFF.
      {"\xc3", R"("\xc3")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xe0\x80\x80", R"("\xe0\x80\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xe6\x97x", R"("\xe6\x97x")"},
      // Printable non-ASCII stays as it is.
      {"h\u00e9llo", "\"h\u00e9llo\""},
      {"\u263a", "\"\u263a\""},
      {"\u65e5\u672c\u8a9e", "\"\u65e5\u672c\u8a9e\""},
      {"\u041f\u0440\u0438\u0432\u0435\u0442", "\"\u041f\u0440\u0438\u0432\u0435\u0442\""},
      {"\u0645\u0631\u062d\u0628\u0627", "\"\u0645\u0631\u062d\u0628\u0627\""},
      {"\u0928\u092e\u0938\u094d\u0924\u0947", "\"\u0928\u092e\u0938\u094d\u0924\u0947\""},
      {"e\u0301", "\"e\u0301\""},
      {"\U0001f600", "\"\U0001f600\""},
      {"\ufffd", "\"\ufffd\""},
      // Controls, format characters, separators other than the ASCII space, private use,
      // unassigned and non-characters are escaped.
      {"\u0080", R"("\u0080")"},
      {"\u009f", R"("\u009f")"},
      {"\u00ad", R"("\u00ad")"},
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\u200b", R"("\u200b")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\u0378", R"("\u0378")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
  };
  // The expected text doubles as the row's label when a comparison fails.
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

// Rows sit on both sides of the edges of printable ranges, where an off-by-one in a range table
// would show. For example 0x377 is printable, 0x378 is not, and 0x37A is again.
TEST(IsPrint, TableBoundaries) {
  struct Case {
    // A char32_t can hold values past the last code point, so is_print must answer for them too:
    // 0x110000 gives false.
    char32_t r;
    bool want;
  };
  const Case cases[] = {
      {0x1F, false},     {0x20, true},    {0x7E, true},     {0x7F, false},    {0xA0, false},
      {0xA1, true},      {0xAC, true},    {0xAD, false},    {0xAE, true},     {0x377, true},
      {0x378, false},    {0x37A, true},   {0xFFFD, true},   {0xFFFE, false},  {0x1F600, true},
      {0x20000, true},   {0x3134A, true}, {0x3134B, false}, {0x31350, true},  {0x323AF, true},
      {0x323B0, false},  {0xE0100, true}, {0xE01EF, true},  {0xE01F0, false}, {0x10FFFF, false},
      {0x110000, false},
  };
  for (const auto& c : cases) {
    // The cast prints the code point as a hex number; C++20 deletes the stream operator that would
    // write a char32_t to a narrow stream.
    EXPECT_EQ(is_print(c.r), c.want) << std::hex << static_cast<uint32_t>(c.r);
  }
}

// Width tells the cases apart: 0 means the input was empty, 1 with kRuneError means one broken
// byte. A loop that advances by width therefore moves on past bad input. A real U+FFFD in the text
// has width 3, so it is not mistaken for an error.
TEST(DecodeRune, FollowsGoRules) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t width;
  };
  // The accepted rows include the ends of the encoding lengths, such as U+0800 as the lowest
  // three-byte rune and U+10000 as the lowest four-byte one. The refused rows lie just outside: C1
  // BF would spell U+007F in two bytes, E0 9F BF would spell U+07FF in three, ED A0 80 is the
  // surrogate U+D800, and F4 90 80 80 would be U+110000. Even a four-byte broken sequence reports
  // width 1.
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", U'a', 1},
      {"\u00e9x", 0xE9, 2},
      {"\u0800", 0x800, 3},
      {"\ud7ff", 0xD7FF, 3},
      {"\ufffd", 0xFFFD, 3},
      {"\U00010000", 0x10000, 4},
      {"\U0010ffff", 0x10FFFF, 4},
      {"\x80", kRuneError, 1},
      {"\xc1\xbf", kRuneError, 1},
      {"\xc3", kRuneError, 1},
      {"\xe0\x9f\xbf", kRuneError, 1},
      {"\xed\xa0\x80", kRuneError, 1},
      {"\xe6\x97", kRuneError, 1},
      {"\xe6\x97\x41", kRuneError, 1},
      {"\xf0\x8f\xbf\xbf", kRuneError, 1},
      {"\xf4\x90\x80\x80", kRuneError, 1},
      {"\xf5\x80\x80\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    const DecodedRune got = decode_rune(c.in);
    EXPECT_EQ(static_cast<uint32_t>(got.rune), static_cast<uint32_t>(c.rune)) << quote(c.in);
    EXPECT_EQ(got.width, c.width) << quote(c.in);
  }
}

// Validity is about the encoding, not about which character is meant, so a properly encoded U+FFFD
// passes and so does the empty string. One bad byte anywhere, as in "abc\xff", fails the whole
// text.
TEST(ValidUtf8, AcceptsOnlyWellFormedText) {
  struct Case {
    std::string in;
    bool want;
  };
  // ED 9F BF is U+D7FF, the last rune before the surrogates, and F4 8F BF BF is U+10FFFF, the last
  // of them all. The next encodings up, ED A0 80 and F4 90 80 80, are in the refused rows.
  const Case cases[] = {
      {"", true},
      {"abc", true},
      {"h\u00e9llo \u65e5\u672c \U0001f600", true},
      {"\ufffd", true},
      {"\xed\x9f\xbf", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"abc\xff", false},
      {"\xc3", false},
      {"\xc0\x80", false},
      {"\xe0\x80\x80", false},
      {"\xed\xa0\x80", false},
      {"\xf0\x80\x80\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"\xe6\x97", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.in), c.want) << quote(c.in);
}

// The same n is given to both functions, as a byte limit for truncate_bytes and a rune limit for
// truncate_runes. A byte limit that falls inside a rune moves back to that rune's start, so the
// result can be shorter than n bytes and even empty.
TEST(Truncate, KeepsWholeRunes) {
  struct Case {
    std::string in;
    size_t n;
    std::string bytes;
    std::string runes;
  };
  const Case cases[] = {
      {"abc", 0, "", ""},
      {"abc", 2, "ab", "ab"},
      {"abc", 10, "abc", "abc"},
      {"", 3, "", ""},
      {"h\u00e9llo", 1, "h", "h"},
      {"h\u00e9llo", 2, "h", "h\u00e9"},
      {"h\u00e9llo", 3, "h\u00e9", "h\u00e9l"},
      {"\u65e5\u672c\u8a9e", 2, "", "\u65e5\u672c"},
      {"\u65e5\u672c\u8a9e", 5, "\u65e5", "\u65e5\u672c\u8a9e"},
      {"\u65e5\u672c\u8a9e", 6, "\u65e5\u672c", "\u65e5\u672c\u8a9e"},
      {"\U0001f600x", 3, "", "\U0001f600x"},
      // An invalid byte counts as one rune of one byte.
      {"a\xff"
       "b",
       2, "a\xff", "a\xff"},
      {"a\xe6\x97", 2, "a\xe6", "a\xe6"},
  };
  for (const auto& c : cases) {
    // n is part of the message because the same input appears in several rows with different
    // limits.
    EXPECT_EQ(truncate_bytes(c.in, c.n), c.bytes) << quote(c.in) << " " << c.n;
    EXPECT_EQ(truncate_runes(c.in, c.n), c.runes) << quote(c.in) << " " << c.n;
  }
}

// Entries are joined by one space without quotes or escapes, so the text cannot be split back into
// entries: "dev team" and "ops" read like three words. Two empty entries still show their
// separator, giving "[ ]", which differs from the empty list's "[]".
TEST(FormatList, LikeGoDefaultFormat) {
  struct Case {
    std::vector<std::string> in;
    const char* want;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{"a"}, "[a]"},
      {{"a", "b", "c"}, "[a b c]"},
      {{"", ""}, "[ ]"},
      {{"dev team", "ops"}, "[dev team ops]"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_list(c.in), c.want);
}

// The digits are the fewest that read back to the same double. Exponent form starts when the
// decimal exponent is below -4 or at least 6: 123456 has exponent 5 and stays plain, 1e6 becomes
// "1e+06", 0.0001 stays plain and 1e-5 becomes "1e-05". The exponent has a sign and at least two
// digits.
TEST(FormatFloat, LikeGoPercentV) {
  struct Case {
    double in;
    const char* want;
  };
  // 0.1 + 0.2 is a different double from 0.3, so it needs 17 digits to be told apart. The rows
  // 5e-324 and max() are the smallest and largest positive finite doubles.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {-0.5, "-0.5"},
      {2.5, "2.5"},
      {3.0, "3"},
      {100, "100"},
      {1.0 / 3, "0.3333333333333333"},
      {2.0 / 3, "0.6666666666666666"},
      {0.1 + 0.2, "0.30000000000000004"},
      {12345.678, "12345.678"},
      {123456, "123456"},
      {999999.9, "999999.9"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {-1234567, "-1.234567e+06"},
      {1e20, "1e+20"},
      {1e21, "1e+21"},
      {9007199254740992.0, "9.007199254740992e+15"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {1e-5, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {5e-324, "5e-324"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  // Comparing text covers what comparing numbers cannot: NaN is unequal to itself, and -0.0 equals
  // 0.0 although their texts differ.
  for (const auto& c : cases) EXPECT_EQ(format_float(c.in), c.want) << c.want;
}

// There are two decimals whatever the size, with no exponent form even for 1e21. The sign survives
// rounding to zero, so -0.001 gives "-0.00"; infinities and NaN become words.
TEST(FormatFixed2, LikeGoPercentPoint2f) {
  struct Case {
    double in;
    const char* want;
  };
  // Rounding works on the stored binary value, not on the decimal in the source. 0.125 and 0.375
  // are stored exactly, so they are true ties and go to the even digit, 0.12 and 0.38. 2.675 is
  // stored slightly below its decimal and rounds down to 2.67, while 0.005 is stored slightly
  // above and rounds up to 0.01.
  const Case cases[] = {
      {0, "0.00"},
      {1, "1.00"},
      {3.14159, "3.14"},
      {-1.5, "-1.50"},
      {-0.001, "-0.00"},
      // Exact ties round to even; values just below a tie round down.
      {0.125, "0.12"},
      {0.375, "0.38"},
      {2.675, "2.67"},
      {1.005, "1.00"},
      {9.995, "9.99"},
      {0.005, "0.01"},
      {1234567.891, "1234567.89"},
      {1e21, "1000000000000000000000.00"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_fixed2(c.in), c.want) << c.want;
}

// Builds an instant from a UTC date and the time since its midnight. The implicit conversion on
// return compiles only where system_clock ticks at least as finely as a nanosecond; a coarser
// clock would lose digits, which chrono refuses to do silently.
system_clock::time_point utc(year_month_day ymd, nanoseconds since_midnight = 0ns) {
  return sys_days{ymd} + since_midnight;
}

// Three forms of one instant are checked side by side. The fraction is cut, not rounded:
// .123456789 gives .123 in the millisecond form and nothing in the seconds form.
TEST(FormatRfc3339, SecondsMillisAndNanos) {
  struct Case {
    system_clock::time_point in;
    const char* seconds;
    // This form has three digits even when they are zeros, so one microsecond past midnight shows
    // as .000.
    const char* millis;
    // Trailing zeros are dropped here: 500ms gives .5, and a whole second has no decimal point.
    const char* nano;
  };
  const Case cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z",
       "1970-01-01T00:00:00Z"},
      {utc(2026y / 12 / 15, 2h), "2026-12-15T02:00:00Z", "2026-12-15T02:00:00.000Z",
       "2026-12-15T02:00:00Z"},
      {utc(2024y / 2 / 29, 23h + 59min + 59s + 123456789ns), "2024-02-29T23:59:59Z",
       "2024-02-29T23:59:59.123Z", "2024-02-29T23:59:59.123456789Z"},
      {utc(2026y / 1 / 2, 3h + 4min + 5s + 500ms), "2026-01-02T03:04:05Z",
       "2026-01-02T03:04:05.500Z", "2026-01-02T03:04:05.5Z"},
      {utc(2026y / 1 / 2, 1us), "2026-01-02T00:00:00Z", "2026-01-02T00:00:00.000Z",
       "2026-01-02T00:00:00.000001Z"},
      // Before the epoch the second is the one that holds the instant, not the one nearer
      // zero.
      {system_clock::time_point{} - 1ns, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z",
       "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.in), c.seconds);
    // The second argument switches from whole seconds to milliseconds. For the row 1ns before the
    // epoch both must round down; a plain duration_cast truncates towards zero and would land in
    // 1970.
    EXPECT_EQ(format_rfc3339(c.in, true), c.millis);
    EXPECT_EQ(format_rfc3339_nano(c.in), c.nano);
  }
}

// An offset is subtracted from the written time to reach UTC, and the date may change on the way:
// 21:00 on the 14th at -05:00 is 02:00 on the 15th, and 01:59 on the 16th at +23:59 is that same
// instant.
TEST(ParseRfc3339, OffsetsAndFractions) {
  struct Case {
    const char* in;
    system_clock::time_point want;
  };
  const auto two = utc(2026y / 12 / 15, 2h);
  // Digits past the ninth are dropped rather than rounded, so .1234567899 reads as 123456789ns and
  // not 123456790ns.
  const Case cases[] = {
      {"2026-12-15T02:00:00Z", two},
      {"2026-12-15T02:00:00+00:00", two},
      {"2026-12-15T02:00:00-00:00", two},
      {"2026-12-15T03:30:00+01:30", two},
      {"2026-12-14T21:00:00-05:00", two},
      {"2026-12-16T01:59:00+23:59", two},
      {"2026-12-15T02:00:00.5Z", two + 500ms},
      {"2026-12-15T02:00:00.000Z", two},
      {"2026-12-15T02:00:00.123456789Z", two + 123456789ns},
      {"2026-12-15T02:00:00.1234567899Z", two + 123456789ns},
      {"2026-12-15T04:00:00.25+02:00", two + 250ms},
      {"2024-02-29T00:00:00Z", utc(2024y / 2 / 29)},
      {"1970-01-01T00:00:00Z", system_clock::time_point{}},
      {"1969-12-31T23:59:59.999999999Z", system_clock::time_point{} - 1ns},
  };
  for (const auto& c : cases) {
    auto got = parse_rfc3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    // Comparing tick counts makes a failure print two integers whose difference is the error.
    EXPECT_EQ(got->time_since_epoch().count(), c.want.time_since_epoch().count()) << c.in;
  }
}

TEST(ParseRfc3339, ReadsBackWhatItFormats) {
  // The instants include a single nanosecond, the last millisecond of a year and a moment before
  // 1970. The round trip depends on the nano formatter, since the other two forms would lose the
  // 1ns.
  const system_clock::time_point times[] = {utc(2026y / 12 / 15, 2h), utc(2000y / 1 / 1, 1ns),
                                            utc(1999y / 12 / 31, 86399s + 999ms),
                                            system_clock::time_point{} - 1ns};
  for (const auto t : times) {
    auto back = parse_rfc3339(format_rfc3339_nano(t));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, t) << format_rfc3339_nano(t);
  }
}

// Reading goes left to right and stops at the first mismatch. The message then quotes the unread
// remainder and the layout element expected there: in "2026/12/15T02:00:00Z" the year is read, so
// the remainder starts at "/12" and the element is "-".
TEST(ParseRfc3339, RejectsWithGoTexts) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Range errors and extra text leave the layout out of the message. Days are checked against
  // their month and year, so 29 February 2023 fails. Hour 24 and second 60 are refused too, which
  // rules out leap seconds.
  const Case cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"garbage",
       R"(parsing time "garbage" as "2006-01-02T15:04:05Z07:00": cannot parse "garbage" as "2006")"},
      {"26-12-15T02:00:00Z",
       R"(parsing time "26-12-15T02:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "26-12-15T02:00:00Z" as "2006")"},
      {"2026/12/15T02:00:00Z",
       R"(parsing time "2026/12/15T02:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "/12/15T02:00:00Z" as "-")"},
      {"2026-1-15T02:00:00Z",
       R"(parsing time "2026-1-15T02:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-15T02:00:00Z" as "01")"},
      {"2026-12-15 02:00:00Z",
       R"(parsing time "2026-12-15 02:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 02:00:00Z" as "T")"},
      {"2026-12-15t02:00:00Z",
       R"(parsing time "2026-12-15t02:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "t02:00:00Z" as "T")"},
      {"2026-12-15T2:00:00Z",
       R"(parsing time "2026-12-15T2:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "2:00:00Z" as "15")"},
      {"2026-12-15T02:00:00",
       R"(parsing time "2026-12-15T02:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-12-15T02:00:00z",
       R"(parsing time "2026-12-15T02:00:00z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2026-12-15T02:00:00,5Z",
       R"(parsing time "2026-12-15T02:00:00,5Z" as "2006-01-02T15:04:05Z07:00": cannot parse ",5Z" as "Z07:00")"},
      {"2026-12-15T02:00:00.Z",
       R"(parsing time "2026-12-15T02:00:00.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2026-12-15T02:00:00+0100",
       R"(parsing time "2026-12-15T02:00:00+0100" as "2006-01-02T15:04:05Z07:00": cannot parse "+0100" as "Z07:00")"},
      {"2026-12-15T02:00:00Zjunk",
       R"(parsing time "2026-12-15T02:00:00Zjunk": extra text: "junk")"},
      {"2026-12-15T02:00:00+01:00:00",
       R"(parsing time "2026-12-15T02:00:00+01:00:00": extra text: ":00")"},
      {"2026-13-01T00:00:00Z", R"(parsing time "2026-13-01T00:00:00Z": month out of range)"},
      {"2026-00-01T00:00:00Z", R"(parsing time "2026-00-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2026-04-31T00:00:00Z", R"(parsing time "2026-04-31T00:00:00Z": day out of range)"},
      {"2026-04-00T00:00:00Z", R"(parsing time "2026-04-00T00:00:00Z": day out of range)"},
      {"2026-12-15T24:00:00Z", R"(parsing time "2026-12-15T24:00:00Z": hour out of range)"},
      {"2026-12-15T02:60:00Z", R"(parsing time "2026-12-15T02:60:00Z": minute out of range)"},
      {"2026-12-15T02:00:60Z", R"(parsing time "2026-12-15T02:00:60Z": second out of range)"},
      {"2026-12-15T02:00:00+24:00",
       R"(parsing time "2026-12-15T02:00:00+24:00": timezone hour out of range)"},
      {"2026-12-15T02:00:00+01:60",
       R"(parsing time "2026-12-15T02:00:00+01:60": timezone minute out of range)"},
      // The platform's clock is nanoseconds since 1970 in 64 bits: about 1678 to 2262.
      {"3000-01-01T00:00:00Z", R"(parsing time "3000-01-01T00:00:00Z": time out of range)"},
  };
  for (const auto& c : cases) {
    auto got = parse_rfc3339(c.in);
    // error() may be read only on a failed result, so an unexpected success has to end the test
    // here.
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want) << c.in;
  }
}

// The two forms differ most on spaces and plus signs. A query writes a space as "+", so a literal
// plus must become %2B; a path writes %20 and can leave the plus alone. Both encode "/", so
// path_escape suits a single segment and would break a path made of several.
TEST(UrlEscape, LikeGoNetUrl) {
  struct Case {
    const char* in;
    const char* query;
    const char* path;
  };
  // Bytes outside the kept set become uppercase hex one by one, so U+263A turns into its three
  // UTF-8 bytes, %E2%98%BA. The characters & = : @ and $ stay as they are in a path but are
  // escaped in a query.
  const Case cases[] = {
      {"", "", ""},
      {"abc", "abc", "abc"},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"one two", "one+two", "one%20two"},
      {"10%", "10%25", "10%25"},
      {"abc+def", "abc%2Bdef", "abc+def"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {" ?&=#+%!<>#\"{}|\\^[]`\u263a\t:/@$'()*,;",
       "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%"
       "29%2A%2C%3B",
       "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A%2C%"
       "3B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query_escape(c.in), c.query) << c.in;
    EXPECT_EQ(path_escape(c.in), c.path) << c.in;
  }
}

TEST(ToLower, AsciiOnly) {
  // Has both ends of the A to Z range next to digits, a hyphen and an underscore, which must not
  // change.
  EXPECT_EQ(to_lower("HeLLo-World_1 ZA"), "hello-world_1 za");
  // Non-ASCII bytes pass through untouched, so a UTF-8 sequence is never damaged.
  EXPECT_EQ(to_lower("\u00c9COLE"), "\u00c9cole");
  EXPECT_EQ(to_lower(""), "");
}

// Trimming goes by whole decoded runes rather than bytes. U+00A0 is stored as C2 A0 and is
// removed, while a lone A0 byte is not white space and stays.
TEST(TrimSpace, LikeGoStringsTrimSpace) {
  struct Case {
    std::string_view in, want;
  };
  // Both ends are handled separately: in " \xc2" the leading space goes and the broken byte
  // remains, and in "x\xff " the trailing space goes before the trim stops at the broken byte.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\u00a0key\u00a0", "key"},
      {"\u3000\u2003x\u2028\u0085", "x"},
      {"\u200bx", "\u200bx"},  // zero width space is not white space
      {"x\xff ", "x\xff"},     // an invalid byte stays and stops the trim
      {"\xa0x", "\xa0x"},      // a lone continuation byte is not U+00A0
      {" \xc2", "\xc2"},       // nor is a truncated sequence
      {"\u00e9 ", "\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_space(c.in), c.want) << quote(c.in);
}

}  // namespace
}  // namespace harbinet::base
