// Floats as Go's fmt prints them with %v and %.2f.
#include <array>
#include <charconv>
#include <cmath>
#include <string>

#include "base/text.h"

namespace harbinet::base {
namespace {

// Go's names for the values that are not numbers; %v and %.2f agree on them.
const char* specialText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return nullptr;
}

// The shortest decimal digits that read back as |v| (v finite and non-zero), with the
// position of the decimal point: |v| == 0.DIGITS * 10^point.
struct ShortestDigits {
  std::string digits;
  int point = 0;
};

ShortestDigits shortestDigits(double v) {
  std::array<char, 32> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(v),
                                 std::chars_format::scientific);
  // "d.ddde±XX": the mantissa digits, then the exponent of the first digit.
  const std::string_view text(buf.data(), res.ptr);
  const size_t e = text.find('e');
  ShortestDigits out;
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  int exp = 0;
  std::string_view expText = text.substr(e + 1);
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  out.point = exp + 1;
  return out;
}

std::string exponentForm(const ShortestDigits& d) {
  std::string out(1, d.digits[0]);
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  int exp = d.point - 1;
  out += 'e';
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  // At least two exponent digits, as C does: 1e+06, 5e-324.
  if (exp < 10) out += '0';
  out += std::to_string(exp);
  return out;
}

std::string decimalForm(const ShortestDigits& d) {
  const int nd = static_cast<int>(d.digits.size());
  std::string out;
  if (d.point > 0) {
    for (int i = 0; i < d.point; ++i) out += i < nd ? d.digits[i] : '0';
  } else {
    out += '0';
  }
  if (nd > d.point) {
    out += '.';
    for (int i = d.point; i < nd; ++i) out += i < 0 ? '0' : d.digits[i];
  }
  return out;
}

}  // namespace

std::string format_float(double v) {
  if (const char* special = specialText(v)) return special;
  const std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0) return sign + "0";
  const ShortestDigits d = shortestDigits(v);
  // Go's %g with the shortest digits switches to exponent form at a decimal exponent of -5
  // or of 6 and more, whatever the number of digits.
  const int exp = d.point - 1;
  if (exp < -4 || exp >= 6) return sign + exponentForm(d);
  return sign + decimalForm(d);
}

std::string format_fixed2(double v) {
  if (const char* special = specialText(v)) return special;
  // to_chars rounds the exact binary value, ties to even, as Go's %.2f does, and unlike
  // printf it does not depend on the locale.
  std::array<char, 400> buf{};
  const auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, 2);
  return std::string(buf.data(), res.ptr);
}

}  // namespace harbinet::base
