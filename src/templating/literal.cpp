// Decoding of the texts, characters and numbers written inside actions.
#include "templating/literal.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "base/text.h"
#include "base/utf8.h"

namespace harbinet::templating::detail {
namespace {

// Decodes the literal tokens of an action into strings and Values. The string and character paths
// share unquoteChar, which takes one character off the front of a view per call, so its callers
// loop or check what is left. Numbers are tried as integers first and as floats only when the
// integer syntax does not fit. Errors come back as message text without a position, which the
// parser adds.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Unquoted {
  char32_t value = 0;
  bool multibyte = false;  // a rune to encode as UTF-8, rather than one byte
};

// One character of a quoted literal at the front of s, escapes resolved; advances s.
bool unquoteChar(std::string_view& s, char quote, Unquoted& out) {
  if (s.empty()) return false;
  const auto c = static_cast<unsigned char>(s[0]);
  // A bare quote is never content, so it fails without being consumed. parseCharConstant relies on
  // this to refuse a constant that starts with its own closing quote.
  if (c == static_cast<unsigned char>(quote)) return false;
  if (c >= 0x80) {
    const auto d = base::decode_rune(s);
    out = {d.rune, true};
    s.remove_prefix(d.width);
    return true;
  }
  if (c != '\\') {
    out = {c, false};
    s.remove_prefix(1);
    return true;
  }
  if (s.size() < 2) return false;
  const char e = s[1];
  // From here s is already past the backslash and the escape letter. A later failure leaves it
  // partly advanced, so callers must give up on false rather than retry.
  s.remove_prefix(2);
  switch (e) {
    case 'a':
      out = {'\a', false};
      return true;
    case 'b':
      out = {'\b', false};
      return true;
    case 'f':
      out = {'\f', false};
      return true;
    case 'n':
      out = {'\n', false};
      return true;
    case 'r':
      out = {'\r', false};
      return true;
    case 't':
      out = {'\t', false};
      return true;
    case 'v':
      out = {'\v', false};
      return true;
    case '\\':
      out = {'\\', false};
      return true;
    case '\'':
    case '"':
      // Only the delimiter itself may be escaped: \' fails inside double quotes and \" fails
      // inside a character constant.
      if (e != quote) return false;
      out = {static_cast<char32_t>(e), false};
      return true;
    case 'x':
    case 'u':
    case 'U': {
      const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      uint32_t v = 0;
      for (size_t j = 0; j < n; ++j) {
        const int h = hexValue(s[j]);
        if (h < 0) return false;
        v = (v << 4) | static_cast<uint32_t>(h);
      }
      s.remove_prefix(n);
      if (e == 'x') {
        out = {v, false};
        return true;
      }
      // Surrogate halves and values above 0x10FFFF are not Unicode scalar values and have no valid
      // UTF-8 form.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      out = {v, true};
      return true;
    }
    default:
      // Octal escapes have exactly three digits. The first is already in e, so two more must
      // follow: \101 goes 1, 8, 65, which is 'A'.
      if (e < '0' || e > '7' || s.size() < 2) return false;
      uint32_t v = static_cast<uint32_t>(e - '0');
      for (size_t j = 0; j < 2; ++j) {
        if (s[j] < '0' || s[j] > '7') return false;
        v = (v << 3) | static_cast<uint32_t>(s[j] - '0');
      }
      s.remove_prefix(2);
      // Three octal digits can reach 511, but the result must fit one byte: \377 is accepted and
      // \400 is not.
      if (v > 255) return false;
      out = {v, false};
      return true;
  }
}

// Underscores may stand only between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  // Holds the kind of the previous character: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. So 0x_1F passes, while 1__0 and 1_ fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lowercases an ASCII letter, so 0X and 0x are handled alike.
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      // In hex, e is a digit and may touch an underscore; in decimal it is an exponent mark, so
      // 1_e3 and 1e_3 fail.
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const char lc = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lc >= 'a' && lc <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class IntParse { kOk, kOverflow, kSyntax };

// An integer with a base prefix (0x, 0o, 0b, or a leading 0 for octal) and underscores.
IntParse parseInt(std::string_view text, int64_t& out) {
  // This has to come before the digit loop, which skips underscores wherever they stand.
  if (text.find('_') != std::string_view::npos && !underscoreOK(text)) return IntParse::kSyntax;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      // 017 becomes base 8 over "17", which is 15. A lone "0" is too short for this block and
      // stays decimal.
      base = 8;
      s.remove_prefix(1);
    }
  }
  if (s.empty()) return IntParse::kSyntax;
  uint64_t u = 0;
  bool overflow = false;
  bool anyDigit = false;
  for (char c : s) {
    if (c == '_') continue;
    const int d = hexValue(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) return IntParse::kSyntax;
    anyDigit = true;
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently.
    // Scanning goes on afterwards so that a later non-digit still yields kSyntax:
    // 99999999999999999999.5 must reach parseFloat and not be reported as an integer overflow.
    if (u > (std::numeric_limits<uint64_t>::max() - static_cast<unsigned>(d)) / base) {
      overflow = true;
      continue;
    }
    u = u * base + static_cast<unsigned>(d);
  }
  if (!anyDigit) return IntParse::kSyntax;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  // The magnitude 2^63 fits only when negative, as the lowest int64_t. Negating in unsigned
  // arithmetic below avoids signed overflow for exactly that value.
  if (overflow || u > kLimit || (!negative && u == kLimit)) return IntParse::kOverflow;
  out = negative ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return IntParse::kOk;
}

// A decimal or hexadecimal (with a p exponent) floating-point number.
bool parseFloat(std::string_view text, double& out) {
  std::string s;
  if (text.find('_') != std::string_view::npos) {
    if (!underscoreOK(text)) return false;
    for (char c : text) {
      if (c != '_') s += c;
    }
  } else {
    s = text;
  }
  bool negative = false;
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  std::chars_format fmt = std::chars_format::general;
  if (s.size() >= i + 2 && s[i] == '0' && (s[i + 1] | 0x20) == 'x') {
    // A hex float needs its p exponent, and from_chars in hex format does not accept the 0x
    // prefix, so the prefix is skipped here.
    if (s.find_first_of("pP") == std::string::npos) return false;
    fmt = std::chars_format::hex;
    i += 2;
  } else if (s.find_first_of("pPxX") != std::string::npos) {
    return false;
  }
  const char* first = s.data() + i;
  const char* last = s.data() + s.size();
  if (first == last) return false;
  double v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v, fmt);
  // from_chars stops at the first character it cannot use, so anything left over makes the text
  // invalid. The end pointer is also set when the value is out of range, so this check covers that
  // case too.
  if (ptr != last) return false;
  if (ec == std::errc::result_out_of_range) {
    // Too large is an error; too small reads as what the C library rounds it to.
    const std::string c = (fmt == std::chars_format::hex ? "0x" : "") + std::string(first, last);
    // from_chars gives no usable value when out of range. strtod turns 1e400 into infinity, which
    // is refused, and 1e-400 into 0, which is kept. It needs the 0x prefix put back.
    v = std::strtod(c.c_str(), nullptr);
    if (std::isinf(v)) return false;
  } else if (ec != std::errc()) {
    return false;
  }
  // The sign was skipped before conversion because from_chars rejects a leading '+'. Applying it
  // last also keeps the sign of -0.0.
  out = negative ? -v : v;
  return true;
}

}  // namespace

std::expected<std::string, std::string> unquoteString(std::string_view token) {
  if (token.size() >= 2 && token.front() == '`' && token.back() == '`') {
    std::string out;
    for (char c : token.substr(1, token.size() - 2)) {
      if (c != '\r') out += c;
    }
    return out;
  }
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') {
    return std::unexpected("invalid syntax");
  }
  std::string_view in = token.substr(1, token.size() - 2);
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    // A literal line break is refused, while the two-character escape \n passes through
    // unquoteChar.
    if (in[0] == '\n') return std::unexpected("invalid syntax");
    Unquoted u;
    if (!unquoteChar(in, '"', u)) return std::unexpected("invalid syntax");
    // Byte escapes are written as they are, even above 0x7F, so the result need not be valid
    // UTF-8.
    if (u.value < 0x80 || !u.multibyte) {
      out += static_cast<char>(u.value);
    } else {
      base::append_rune(out, u.value);
    }
  }
  return out;
}

std::expected<Value, std::string> parseCharConstant(std::string_view token) {
  const std::string bad = "malformed character constant: " + std::string(token);
  if (token.size() < 3 || token.front() != '\'') return std::unexpected(bad);
  std::string_view in = token.substr(1);
  Unquoted u;
  // Exactly the closing quote must remain after one character: 'ab' leaves b' and fails.
  if (!unquoteChar(in, '\'', u) || in != "'") return std::unexpected(bad);
  return Value(static_cast<int64_t>(u.value));
}

std::expected<Value, std::string> parseNumber(std::string_view token) {
  // The letter i is not a digit in any accepted base, so a trailing one can only mark an imaginary
  // number.
  if (!token.empty() && token.back() == 'i') {
    return std::unexpected("complex number " + std::string(token) + " is not supported");
  }
  int64_t i = 0;
  switch (parseInt(token, i)) {
    case IntParse::kOk:
      return Value(i);
    case IntParse::kOverflow:
      return std::unexpected(std::string(token) + " overflows int");
    case IntParse::kSyntax:
      break;
  }
  double f = 0;
  if (parseFloat(token, f)) {
    // A text that fails as an integer but reads as a float without a point or exponent, such as
    // 08, is refused instead of quietly becoming 8.0.
    if (token.find_first_of(".eEpP") == std::string_view::npos) {
      return std::unexpected("integer overflow: " + base::quote(token));
    }
    return Value(f);
  }
  return std::unexpected("illegal number syntax: " + base::quote(token));
}

}  // namespace harbinet::templating::detail
