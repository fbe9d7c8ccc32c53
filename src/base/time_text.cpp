// RFC 3339 time text, formatted and parsed with Go's rules and error texts, and the quoting
// those error texts use.
#include <chrono>
#include <cstdint>
#include <limits>

#include "base/text.h"
#include "base/time_quote.h"
#include "base/utf8.h"

namespace harbinet::base {
namespace detail {

std::string time_quote(std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    // decode_rune gives width 1 for an invalid byte, and s is not empty here, so the width is at
    // least 1 and the loop moves on. For "µ" it is 2, and both bytes are written, as \xc2\xb5.
    const size_t width = c < 0x80 ? 1 : decode_rune(s).width;
    if (c >= 0x80 || c < ' ') {
      for (size_t i = 0; i < width; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
    s.remove_prefix(width);
  }
  out += '"';
  return out;
}

}  // namespace detail

namespace {

using namespace std::chrono;
using SysTime = system_clock::time_point;

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Appends v with at least `width` digits, zero padded; a negative v gets a leading '-'.
void appendInt(std::string& out, int64_t v, int width) {
  // The sign is dealt with in unsigned arithmetic: -v would overflow for the lowest int64_t, while
  // 0 - u wraps to its magnitude.
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    out += '-';
    u = uint64_t{0} - u;
  }
  char buf[24];
  int n = 0;
  // Digits come out lowest first and are copied back in reverse. The body runs once even for 0, so
  // zero yields a digit: with width 2, 5 gives "05" and 0 gives "00".
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// The date and clock part, "2006-01-02T15:04:05", of the second that holds t; the
// nanoseconds past that second go to `nanos`.
std::string dateAndClock(SysTime t, int64_t& nanos) {
  // floor rounds towards the past, where a cast would round towards zero. Half a second before the
  // epoch becomes second -1 with 500000000 nanoseconds, so the clock fields and nanos stay
  // non-negative for times before 1970.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> clock{secs - day};
  nanos = duration_cast<nanoseconds>(t - secs).count();
  std::string out;
  out.reserve(35);
  appendInt(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  appendInt(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  appendInt(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  appendInt(out, clock.hours().count(), 2);
  out += ':';
  appendInt(out, clock.minutes().count(), 2);
  out += ':';
  appendInt(out, clock.seconds().count(), 2);
  return out;
}

bool isDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Walks "2006-01-02T15:04:05Z07:00" element by element as Go's time.Parse does, with the
// strictness of Go's RFC 3339 reading: two-digit fields, '.' before a fraction, and zone
// offsets below 24 hours.
class Rfc3339Parser {
 public:
  // Both views point into the caller's text, which must outlive the parser. orig_ stays whole for
  // error texts, while value_ loses its front as elements are read.
  explicit Rfc3339Parser(std::string_view s) : orig_(s), value_(s) {}

  Result<SysTime> parse() {
    int64_t year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (value_.size() < 4 || !isDigit(value_, 0) || !isDigit(value_, 1) || !isDigit(value_, 2) ||
        !isDigit(value_, 3)) {
      return fail(cannotParse(value_, "2006"));
    }
    year = (value_[0] - '0') * 1000 + (value_[1] - '0') * 100 + (value_[2] - '0') * 10 +
           (value_[3] - '0');
    value_.remove_prefix(4);
    if (auto st = literal('-'); !st) return fail(st.error());
    if (auto st = twoDigits("01", month, 1, 12, "month"); !st) return fail(st.error());
    if (auto st = literal('-'); !st) return fail(st.error());
    // The day is checked against its month once the whole text has been read, as Go does.
    if (auto st = twoDigits("02", day, 0, 99, ""); !st) return fail(st.error());
    if (auto st = literal('T'); !st) return fail(st.error());
    if (auto st = twoDigits("15", hour, 0, 23, "hour"); !st) return fail(st.error());
    if (auto st = literal(':'); !st) return fail(st.error());
    if (auto st = twoDigits("04", minute, 0, 59, "minute"); !st) return fail(st.error());
    if (auto st = literal(':'); !st) return fail(st.error());
    if (auto st = twoDigits("05", second, 0, 59, "second"); !st) return fail(st.error());
    // A fraction cannot fail: what it does not recognise stays in value_ for zoneOffset to refuse,
    // so "05.Z" ends in an error about the zone.
    const int64_t nanos = fraction();
    auto offset = zoneOffset();
    if (!offset) return fail(offset.error());
    if (!value_.empty()) {
      return fail(Error("parsing time " + detail::time_quote(orig_) +
                        ": extra text: " + detail::time_quote(value_)));
    }
    const year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                             std::chrono::month(static_cast<unsigned>(month)),
                             std::chrono::day(static_cast<unsigned>(day))};
    // ok() knows month lengths and leap years: 2023-02-29 is refused here and 2024-02-29 passes.
    if (day < 1 || !ymd.ok()) return fail(outOfRange("day"));

    // Seconds since the epoch fit easily for years 0-9999; nanoseconds since the epoch do
    // not, so check the range before scaling.
    const int64_t secs = sys_days{ymd}.time_since_epoch().count() * 86400 + hour * 3600 +
                         minute * 60 + second - *offset;
    // The limit is 9223372035, one second below the largest count of whole seconds that fits in
    // int64_t nanoseconds, which leaves room for the fraction added below. It admits times from
    // September 1677 to April 2262.
    constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
    if (secs > kMaxSecs || secs < -kMaxSecs) return fail(outOfRange("time"));
    // The fraction counts forward from secs even before 1970, which is the split that dateAndClock
    // makes when formatting.
    return SysTime{duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos))};
  }

 private:
  Error cannotParse(std::string_view valueElem, std::string_view layoutElem) const {
    return Error("parsing time " + detail::time_quote(orig_) + " as " +
                 detail::time_quote(kLayout) + ": cannot parse " + detail::time_quote(valueElem) +
                 " as " + detail::time_quote(layoutElem));
  }

  Error outOfRange(std::string_view what) const {
    return Error("parsing time " + detail::time_quote(orig_) + ": " + std::string(what) +
                 " out of range");
  }

  Status literal(char c) {
    if (value_.empty() || value_[0] != c) return fail(cannotParse(value_, std::string(1, c)));
    value_.remove_prefix(1);
    return {};
  }

  // Takes the digits off value_ before the range check. After a failure out may hold a value
  // outside lo to hi, so the caller has to stop there.
  Status twoDigits(std::string_view elem, int& out, int lo, int hi, std::string_view name) {
    if (!isDigit(value_, 0) || !isDigit(value_, 1)) return fail(cannotParse(value_, elem));
    out = (value_[0] - '0') * 10 + (value_[1] - '0');
    value_.remove_prefix(2);
    if (out < lo || out > hi) return fail(outOfRange(name));
    return {};
  }

  // An optional ".ddd"; digits past the ninth are dropped, not rounded.
  int64_t fraction() {
    if (value_.size() < 2 || value_[0] != '.' || !isDigit(value_, 1)) return 0;
    size_t n = 1;
    int64_t nanos = 0;
    for (; isDigit(value_, n); ++n) {
      // n indexes value_ with the point at 0, so n <= 9 keeps the first nine digits; later ones
      // are stepped over so that the zone is read from the right place.
      if (n <= 9) nanos = nanos * 10 + (value_[n] - '0');
    }
    // Scales a short fraction to nanoseconds: ".5" leaves n at 2, one digit read, and eight
    // multiplications turn 5 into 500000000.
    for (size_t digits = n - 1; digits < 9; ++digits) nanos *= 10;
    value_.remove_prefix(n);
    return nanos;
  }

  // "Z" or "±hh:mm"; the offset east of UTC in seconds.
  Result<int64_t> zoneOffset() {
    if (!value_.empty() && value_[0] == 'Z') {
      value_.remove_prefix(1);
      return 0;
    }
    const std::string_view hold = value_;
    if (value_.size() < 6 || (value_[0] != '+' && value_[0] != '-') || !isDigit(value_, 1) ||
        !isDigit(value_, 2) || value_[3] != ':' || !isDigit(value_, 4) || !isDigit(value_, 5)) {
      return fail(cannotParse(hold, "Z07:00"));
    }
    const int hours = (value_[1] - '0') * 10 + (value_[2] - '0');
    const int minutes = (value_[4] - '0') * 10 + (value_[5] - '0');
    if (hours > 23) return fail(outOfRange("timezone hour"));
    if (minutes > 59) return fail(outOfRange("timezone minute"));
    // For "+05:30" this is (5 * 60 + 30) * 60 = 19800; parse() subtracts it, since a clock east of
    // UTC is ahead.
    const int64_t offset = (hours * 60 + minutes) * 60;
    const bool west = value_[0] == '-';
    value_.remove_prefix(6);
    return west ? -offset : offset;
  }

  std::string_view orig_;
  std::string_view value_;
};

}  // namespace

std::string format_rfc3339(SysTime t, bool with_millis) {
  int64_t nanos = 0;
  std::string out = dateAndClock(t, nanos);
  if (with_millis) {
    out += '.';
    // The division cuts rather than rounds, so 1999999 nanoseconds print as ".001" and no carry
    // into the seconds can arise.
    appendInt(out, nanos / 1'000'000, 3);
  }
  out += 'Z';
  return out;
}

std::string format_rfc3339_nano(SysTime t) {
  int64_t nanos = 0;
  std::string out = dateAndClock(t, nanos);
  if (nanos != 0) {
    std::string digits;
    // Nine padded digits keep the leading zeros that give the fraction its value: 5000 becomes
    // "000005000" and then "000005". nanos is not 0 here, so a digit other than '0' is found.
    appendInt(digits, nanos, 9);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

Result<SysTime> parse_rfc3339(std::string_view s) { return Rfc3339Parser(s).parse(); }

}  // namespace harbinet::base
