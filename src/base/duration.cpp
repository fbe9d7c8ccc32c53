// Duration text both ways, following Go's time.ParseDuration and Duration.String, so that
// durations in configuration and messages read and print as they do in Go programs.
#include "base/duration.h"

#include <array>
#include <cstdint>

#include "base/time_quote.h"

namespace harbinet::base {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// The magnitude of the most negative duration; a positive one stops one short of it.
constexpr uint64_t kLimit = uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

constexpr std::array<Unit, 8> kUnits{{
    {"ns", kNanosecond},
    {"us", kMicrosecond},
    {"\u00b5s", kMicrosecond},  // micro sign
    {"\u03bcs", kMicrosecond},  // Greek small letter mu
    {"ms", kMillisecond},
    {"s", kSecond},
    {"m", kMinute},
    {"h", kHour},
}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Error invalid(std::string_view orig) {
  return Error("time: invalid duration " + detail::time_quote(orig));
}

// Consumes leading digits; false when the value passes 2^63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes the digits of a fraction. Digits past what fits only lose precision, as in Go.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

const Unit* findUnit(std::string_view name) {
  for (const Unit& u : kUnits) {
    if (u.name == name) return &u;
  }
  return nullptr;
}

// Writes the fraction v / 10^prec without trailing zeros (and without the point when the
// fraction is zero) before `end`; returns the new start and leaves the integer part in v.
char* formatFraction(char* end, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

char* formatInt(char* end, uint64_t v) {
  if (v == 0) {
    *--end = '0';
    return end;
  }
  while (v > 0) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

}  // namespace

Result<Duration> parse_duration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return fail(invalid(orig));

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return fail(invalid(orig));

    uint64_t v = 0;
    const size_t before = s.size();
    if (!leadingInt(s, v)) return fail(invalid(orig));
    const bool pre = before != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t fracBefore = s.size();
      leadingFraction(s, f, scale);
      post = fracBefore != s.size();
    }
    if (!pre && !post) return fail(invalid(orig));

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) return fail(Error("time: missing unit in duration " + detail::time_quote(orig)));
    const std::string_view name = s.substr(0, i);
    s.remove_prefix(i);
    const Unit* unit = findUnit(name);
    if (unit == nullptr) {
      return fail(Error("time: unknown unit " + detail::time_quote(name) + " in duration " +
                        detail::time_quote(orig)));
    }

    if (v > kLimit / unit->nanos) return fail(invalid(orig));
    v *= unit->nanos;
    if (f > 0) {
      // Go computes the fraction in double precision; doing the same keeps results equal to
      // the nanosecond, including for fractions of hours.
      v += static_cast<uint64_t>(static_cast<double>(f) *
                                 (static_cast<double>(unit->nanos) / scale));
      if (v > kLimit) return fail(invalid(orig));
    }
    total += v;
    if (total > kLimit) return fail(invalid(orig));
  }
  if (neg) return Duration(static_cast<int64_t>(uint64_t{0} - total));
  if (total > kLimit - 1) return fail(invalid(orig));
  return Duration(static_cast<int64_t>(total));
}

std::string format_duration(Duration d) {
  // The longest text is the most negative duration: "-2562047h47m16.854775808s".
  std::array<char, 32> buf{};
  char* const end = buf.data() + buf.size();
  char* w = end;

  const int64_t count = d.count();
  const bool neg = count < 0;
  uint64_t u = static_cast<uint64_t>(count);
  if (neg) u = uint64_t{0} - u;

  if (u < kSecond) {
    // Below a second the unit shrinks instead: 1.5ms, 2µs, 7ns.
    int prec = 0;
    *--w = 's';
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      *--w = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      *--w = '\xb5';  // U+00B5 micro sign, as Go prints it
      *--w = '\xc2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = formatFraction(w, u, prec);
    w = formatInt(w, u);
  } else {
    *--w = 's';
    w = formatFraction(w, u, 9);
    w = formatInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = formatInt(w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        *--w = 'h';
        w = formatInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

}  // namespace harbinet::base
