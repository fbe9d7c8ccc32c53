// printf-style formatting of template values. The rules (padding, signs, the in-line
// error forms, which verb suits which kind) follow the conventions template authors know
// from the language the platform's templates are written for.
#include "templating/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"

namespace harbinet::templating::detail {
namespace {

// Index 16 holds the letter of the hexadecimal prefix, in the same case as the digits.
constexpr std::string_view kLowerDigits = "0123456789abcdefx";
constexpr std::string_view kUpperDigits = "0123456789ABCDEFX";
constexpr int kMaxWidth = 1000000;  // larger widths and precisions are refused

size_t runeCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    // Advancing by at least one byte keeps the loop moving even for a decoded width of zero.
    s.remove_prefix(std::max<size_t>(1, base::decode_rune(s).width));
    ++n;
  }
  return n;
}

// Settings of one directive. A width or precision counts only with its Present flag, which is how
// %.0f differs from %f.
struct Flags {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool plusV = false, sharpV = false;
  bool widPresent = false, precPresent = false;
  int wid = 0, prec = 0;
};

// Appends values to a string it does not own, as f asks. Methods that switch f.zero off for one
// padding call restore it, because the elements of a list are written with the same flags.
class Printer {
 public:
  explicit Printer(std::string& out) : buf_(out) {}

  Flags f;

  // Deals with nil and %T, which do not depend on the kind, before printValue. The type name goes
  // through fmtS, so width and precision apply to it.
  void printArg(const Value& v, char32_t verb) {
    if (v.isNil()) {
      if (verb == 'T' || verb == 'v') {
        padString("<nil>");
      } else {
        badVerb(verb, v);
      }
      return;
    }
    if (verb == 'T') {
      fmtS(v.typeName());
      return;
    }
    printValue(v, verb, 0);
  }

  // depth is 0 for the directive's own value and grows inside containers. Elements get the same
  // verb and flags while brackets do not: %03d over a list of 1 and 2 gives [001 002].
  void printValue(const Value& v, char32_t verb, int depth) {
    switch (v.kind()) {
      case Kind::kInvalid:
      case Kind::kNil:
        if (depth == 0) {
          printArg(v, verb);
        } else {
          buf_ += "<nil>";
        }
        return;
      case Kind::kBool:
        if (verb == 't' || verb == 'v') {
          padString(v.asBool() ? "true" : "false");
        } else {
          badVerb(verb, v);
        }
        return;
      case Kind::kInt:
        fmtInt(v, verb);
        return;
      case Kind::kFloat:
        fmtFloatVerb(v, verb);
        return;
      case Kind::kString:
        fmtStringVerb(v, verb);
        return;
      case Kind::kList: {
        buf_ += '[';
        bool first = true;
        for (const Value& item : v.asList()) {
          if (!first) buf_ += ' ';
          first = false;
          printValue(item, verb, depth + 1);
        }
        buf_ += ']';
        return;
      }
      case Kind::kMap: {
        buf_ += "map[";
        bool first = true;
        for (const auto& [key, item] : v.mapEntries()) {
          if (!first) buf_ += ' ';
          first = false;
          printValue(Value(key), verb, depth + 1);
          buf_ += ':';
          printValue(item, verb, depth + 1);
        }
        buf_ += ']';
        return;
      }
      case Kind::kRecord: {
        buf_ += '{';
        const auto& fields = v.recordType().fields();
        const auto& values = v.recordValues();
        for (size_t i = 0; i < values.size(); ++i) {
          if (i > 0) buf_ += ' ';
          if (f.plusV || f.sharpV) {
            buf_ += fields[i].name;
            buf_ += ':';
          }
          printValue(values[i], verb, depth + 1);
        }
        buf_ += '}';
        return;
      }
    }
  }

  // Shows the mistake in the output instead of failing: %d given the text hi writes %!d( , the
  // type name, =hi and a closing bracket. The inner call uses v, which every kind accepts, so it
  // cannot come back here.
  void badVerb(char32_t verb, const Value& v) {
    buf_ += "%!";
    base::append_rune(buf_, verb);
    buf_ += '(';
    if (v.isNil()) {
      buf_ += "<nil>";
    } else {
      buf_ += v.typeName();
      buf_ += '=';
      printValue(v, 'v', 0);
    }
    buf_ += ')';
  }

  void writePadding(int n) {
    if (n <= 0) return;
    // Zeros are used on the left only; on the right they would change how a number reads.
    buf_.append(static_cast<size_t>(n), f.zero && !f.minus ? '0' : ' ');
  }

  // s padded to the width, which counts runes.
  void padString(std::string_view s) {
    if (!f.widPresent || f.wid == 0) {
      buf_ += s;
      return;
    }
    // Negative when s is already wider than the width; writePadding then adds nothing and s is not
    // cut.
    const int width = f.wid - static_cast<int>(runeCount(s));
    if (!f.minus) {
      writePadding(width);
      buf_ += s;
    } else {
      buf_ += s;
      writePadding(width);
    }
  }

  // --- texts ---

  std::string_view truncate(std::string_view s) const {
    if (!f.precPresent) return s;
    return base::truncate_runes(s, static_cast<size_t>(f.prec));
  }

  void fmtS(std::string_view s) { padString(truncate(s)); }

  void fmtStringVerb(const Value& v, char32_t verb) {
    const std::string& s = v.asString();
    switch (verb) {
      case 'v':
        if (f.sharpV) {
          fmtQ(s);
        } else {
          fmtS(s);
        }
        return;
      case 's':
        fmtS(s);
        return;
      case 'x':
        fmtSx(s, kLowerDigits);
        return;
      case 'X':
        fmtSx(s, kUpperDigits);
        return;
      case 'q':
        fmtQ(s);
        return;
      default:
        badVerb(verb, v);
    }
  }

  void fmtQ(std::string_view s) {
    // Precision cuts the text before it is quoted, while the width counts the quoted form.
    s = truncate(s);
    if (f.sharp && canBackquote(s)) {
      std::string q = "`";
      q += s;
      q += '`';
      padString(q);
      return;
    }
    padString(base::quote(s));
  }

  // Text between backquotes has no escapes, so this refuses invalid UTF-8, a backquote, a byte
  // order mark and ASCII control characters other than tab.
  static bool canBackquote(std::string_view s) {
    while (!s.empty()) {
      const auto d = base::decode_rune(s);
      // The width tells a broken byte from a real U+FFFD in the text, which takes three bytes.
      if (d.width == 1 && d.rune == base::kRuneError) return false;
      if (d.rune == '`' || d.rune == 0xFEFF) return false;
      if (d.rune < ' ' && d.rune != '\t') return false;
      if (d.rune == 0x7F) return false;
      s.remove_prefix(d.width);
    }
    return true;
  }

  // Precision counts input bytes. The full width is worked out first so that left padding can
  // precede the digits: hi gives 6869 (4), with a space flag 68 69 (5), with # 0x6869 (6) and with
  // both 0x68 0x69 (9).
  void fmtSx(std::string_view s, std::string_view digits) {
    size_t length = s.size();
    if (f.precPresent && static_cast<size_t>(f.prec) < length) length = static_cast<size_t>(f.prec);
    if (length == 0) {
      if (f.widPresent) writePadding(f.wid);
      return;
    }
    size_t width = 2 * length;
    if (f.space) {
      if (f.sharp) width *= 2;
      width += length - 1;
    } else if (f.sharp) {
      width += 2;
    }
    const int pad = f.widPresent ? f.wid - static_cast<int>(width) : 0;
    if (!f.minus) writePadding(pad);
    if (f.sharp) {
      buf_ += '0';
      buf_ += digits[16];
    }
    for (size_t i = 0; i < length; ++i) {
      if (f.space && i > 0) {
        buf_ += ' ';
        if (f.sharp) {
          buf_ += '0';
          buf_ += digits[16];
        }
      }
      const auto c = static_cast<unsigned char>(s[i]);
      buf_ += digits[c >> 4];
      buf_ += digits[c & 0xF];
    }
    if (f.minus) writePadding(pad);
  }

  // --- integers ---

  void fmtInt(const Value& v, char32_t verb) {
    const int64_t n = v.asInt();
    switch (verb) {
      case 'v':
      case 'd':
        fmtInteger(n, 10, verb, kLowerDigits);
        return;
      case 'b':
        fmtInteger(n, 2, verb, kLowerDigits);
        return;
      case 'o':
      case 'O':
        fmtInteger(n, 8, verb, kLowerDigits);
        return;
      case 'x':
        fmtInteger(n, 16, verb, kLowerDigits);
        return;
      case 'X':
        fmtInteger(n, 16, verb, kUpperDigits);
        return;
      case 'c':
        fmtC(n);
        return;
      case 'q':
        fmtQc(n);
        return;
      case 'U':
        fmtUnicode(n);
        return;
      default:
        badVerb(verb, v);
    }
  }

  static char32_t toRune(int64_t n) {
    // Negative numbers, surrogates and values past 0x10FFFF have no UTF-8 encoding, so the error
    // rune stands in for them.
    if (n < 0 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return base::kRuneError;
    return static_cast<char32_t>(n);
  }

  void fmtC(int64_t n) {
    std::string s;
    base::append_rune(s, toRune(n));
    padString(s);
  }

  void fmtQc(int64_t n) {
    const char32_t r = toRune(n);
    std::string enc;
    base::append_rune(enc, r);
    // A quoted text of one rune, turned into a quoted rune: the double quote needs no
    // escape between single quotes, the single quote does.
    std::string q = base::quote(enc);
    std::string body = q.substr(1, q.size() - 2);
    if (body == "\\\"") body = "\"";
    if (body == "'") body = "\\'";
    padString("'" + body + "'");
  }

  void fmtUnicode(int64_t n) {
    char buf[32];
    // A negative number shows its 64-bit two's complement: -1 gives U+ and sixteen F digits.
    const auto u = static_cast<uint64_t>(n);
    std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(u));
    std::string s = buf;
    if (f.precPresent && f.prec > 4) {
      // A precision asks for at least that many hexadecimal digits.
      std::string digits = s.substr(2);
      if (digits.size() < static_cast<size_t>(f.prec)) {
        digits.insert(0, static_cast<size_t>(f.prec) - digits.size(), '0');
      }
      s = "U+" + digits;
    }
    // The range test comes before the narrowing to char32_t, which would otherwise drop high bits
    // and show an unrelated character.
    if (f.sharp && u <= 0x10FFFF && base::is_print(static_cast<char32_t>(u))) {
      s += " '";
      base::append_rune(s, static_cast<char32_t>(u));
      s += '\'';
    }
    const bool zero = f.zero;
    // Zero padding would put digits in front of the U, so the width is filled with spaces.
    f.zero = false;
    padString(s);
    f.zero = zero;
  }

  // Builds the number backwards, lowest digit first, then prefix and sign, and reverses it at the
  // end; hence b0 and o0. For %#x of 255 num grows from ff to ffx0 and becomes 0xff.
  void fmtInteger(int64_t value, unsigned base, char32_t verb, std::string_view digits) {
    const bool negative = value < 0;
    // Negating as unsigned also works for the smallest int64_t, whose magnitude 2^63 has no signed
    // form.
    uint64_t u = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    int prec = 0;
    if (f.precPresent) {
      prec = f.prec;
      // A zero with precision zero prints no digits, only the width in spaces.
      if (prec == 0 && u == 0) {
        const bool zero = f.zero;
        f.zero = false;
        writePadding(f.wid);
        f.zero = zero;
        return;
      }
    } else if (f.zero && !f.minus && f.widPresent) {
      // Zero padding is turned into a minimum number of digits so that the zeros follow the sign:
      // %05d of -42 asks for 5 - 1 = 4 digits and gives -0042.
      prec = f.wid;
      if (negative || f.plus || f.space) --prec;  // room for the sign
    }
    std::string num;
    do {
      num += digits[u % base];
      u /= base;
    } while (u != 0);
    while (static_cast<int>(num.size()) < prec) num += '0';
    if (f.sharp) {
      if (base == 2) {
        num += "b0";
      } else if (base == 8) {
        // The octal prefix is a single leading zero, so one already there, from padding or the
        // value 0, is not doubled.
        if (num.back() != '0') num += '0';
      } else if (base == 16) {
        num += digits[16];
        num += '0';
      }
    }
    if (verb == 'O') num += "o0";
    if (negative) {
      num += '-';
    } else if (f.plus) {
      num += '+';
    } else if (f.space) {
      num += ' ';
    }
    std::reverse(num.begin(), num.end());
    const bool zero = f.zero;
    // Any zeros wanted are in num by now. With an explicit precision the rest of the width is
    // spaces, even under the 0 flag.
    f.zero = false;
    padString(num);
    f.zero = zero;
  }

  // --- floats ---

  void fmtFloatVerb(const Value& v, char32_t verb) {
    const double x = v.asFloat();
    switch (verb) {
      case 'v':
        fmtFloat(x, 'g', f.precPresent ? f.prec : -1);
        return;
      case 'g':
      case 'G':
        fmtFloat(x, verb, f.precPresent ? f.prec : -1);
        return;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
        // Without a precision these verbs show six decimals, while %v and %g use the shortest
        // form.
        fmtFloat(x, verb, f.precPresent ? f.prec : 6);
        return;
      default:
        badVerb(verb, v);
    }
  }

  // The digits of x (finite) without a sign, as the verb and precision (-1: shortest)
  // ask.
  static std::string floatDigits(double x, char32_t verb, int prec) {
    // fmtFloat writes the sign itself, taking it from signbit so that -0 keeps its minus.
    x = std::fabs(x);
    if ((verb == 'g' || verb == 'G') && prec < 0) {
      std::string s = base::format_float(x);
      if (verb == 'G') {
        for (char& c : s) {
          if (c == 'e') c = 'E';
        }
      }
      return s;
    }
    std::chars_format fmt = std::chars_format::general;
    if (verb == 'f' || verb == 'F') fmt = std::chars_format::fixed;
    if (verb == 'e' || verb == 'E') fmt = std::chars_format::scientific;
    // A double has at most 309 digits before the point, so 400 bytes beyond the precision leave
    // room for them, the point and an exponent.
    std::string s(static_cast<size_t>(std::max(prec, 0)) + 400, '\0');
    const auto res = prec < 0 ? std::to_chars(s.data(), s.data() + s.size(), x, fmt)
                              : std::to_chars(s.data(), s.data() + s.size(), x, fmt, prec);
    s.resize(static_cast<size_t>(res.ptr - s.data()));
    if (verb == 'E' || verb == 'G') {
      for (char& c : s) {
        if (c == 'e') c = 'E';
      }
    }
    return s;
  }

  void fmtFloat(double x, char32_t verb, int prec) {
    std::string num;
    if (std::isnan(x)) {
      num = "+NaN";
    } else if (std::isinf(x)) {
      num = x > 0 ? "+Inf" : "-Inf";
    } else {
      num = (std::signbit(x) ? "-" : "+") + floatDigits(x, verb, prec);
    }
    if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
    if (num[1] == 'I' || num[1] == 'N') {
      const bool zero = f.zero;
      f.zero = false;
      // NaN loses its plus unless a sign was asked for, while infinity keeps it: %v gives NaN but
      // +Inf.
      if (num[1] == 'N' && !f.space && !f.plus) num.erase(0, 1);
      padString(num);
      f.zero = zero;
      return;
    }
    if (f.plus || num[0] != '+') {
      if (f.zero && !f.minus && f.widPresent && f.wid > static_cast<int>(num.size())) {
        // The sign goes before the zeros: %08.2f of -3.14159 has num = -3.14, five characters, so
        // three zeros follow the minus and the result is -0003.14.
        buf_ += num[0];
        writePadding(f.wid - static_cast<int>(num.size()));
        buf_.append(num, 1);
        return;
      }
      padString(num);
      return;
    }
    padString(std::string_view(num).substr(1));
  }

 private:
  std::string& buf_;
};

// Reads a decimal number at s[i..end); refuses numbers past kMaxWidth.
struct ParsedNum {
  int num = 0;
  bool isNum = false;
  size_t next = 0;
};

ParsedNum parseNum(std::string_view s, size_t start, size_t end) {
  ParsedNum r;
  r.next = start;
  if (start >= end) {
    r.next = end;
    return r;
  }
  for (; r.next < end && s[r.next] >= '0' && s[r.next] <= '9'; ++r.next) {
    // Tested before another digit is added, which keeps num within int. For a width or precision,
    // next = end also skips the rest of the format, so run() writes %!(NOVERB).
    if (r.num > kMaxWidth) return {0, false, end};
    r.num = r.num * 10 + (s[r.next] - '0');
    r.isNum = true;
  }
  return r;
}

// Splits the format into literal text and directives and hands each value to Printer. out_ and p_
// append to the same string, so text, values and error marks stay in order. Mistakes are written
// in line and do not make run() fail. argNum_ is the next argument, consumed by * and by verbs
// alike.
class Formatter {
 public:
  Formatter(std::string& out, std::span<const Value> args, size_t limit)
      : out_(out), p_(out), a_(args), limit_(limit) {}

  void run(std::string_view format) {
    const size_t end = format.size();
    size_t i = 0;
    // The limit is tested between directives, so the output can pass it by what one pass writes;
    // evalFunction checks the final size.
    while (i < end && out_.size() <= limit_) {
      goodArgNum_ = true;
      const size_t lasti = i;
      while (i < end && format[i] != '%') ++i;
      out_.append(format.substr(lasti, i - lasti));
      if (i >= end) break;
      ++i;  // past '%'
      p_.f = Flags{};
      for (; i < end; ++i) {
        const char c = format[i];
        if (c == '#') {
          p_.f.sharp = true;
        } else if (c == '0') {
          // Minus wins over 0 in either order, here and in the branch for '-'.
          p_.f.zero = !p_.f.minus;
        } else if (c == '+') {
          p_.f.plus = true;
        } else if (c == '-') {
          p_.f.minus = true;
          p_.f.zero = false;
        } else if (c == ' ') {
          p_.f.space = true;
        } else {
          break;
        }
      }
      i = argNumber(format, i);
      if (i < end && format[i] == '*') {
        ++i;
        // The width comes from an argument: %*d with 5 and 42 takes 5 here and leaves 42 for the
        // verb, giving three spaces and 42.
        p_.f.widPresent = intFromArg(p_.f.wid);
        if (!p_.f.widPresent) out_ += "%!(BADWIDTH)";
        if (p_.f.wid < 0) {
          // A negative width means left alignment. intFromArg has bounded the number, so negating
          // it cannot overflow.
          p_.f.wid = -p_.f.wid;
          p_.f.minus = true;
          p_.f.zero = false;
        }
        afterIndex_ = false;
      } else {
        const ParsedNum w = parseNum(format, i, end);
        p_.f.wid = w.num;
        p_.f.widPresent = w.isNum;
        i = w.next;
        // An index must stand directly before a * or the verb, so %[2]5d is reported as BADINDEX.
        if (afterIndex_ && p_.f.widPresent) goodArgNum_ = false;
      }
      if (i + 1 < end && format[i] == '.') {
        ++i;
        if (afterIndex_) goodArgNum_ = false;
        i = argNumber(format, i);
        if (i < end && format[i] == '*') {
          ++i;
          p_.f.precPresent = intFromArg(p_.f.prec);
          if (p_.f.prec < 0) {
            p_.f.prec = 0;
            p_.f.precPresent = false;
          }
          if (!p_.f.precPresent) out_ += "%!(BADPREC)";
          afterIndex_ = false;
        } else {
          const ParsedNum pr = parseNum(format, i, end);
          p_.f.prec = pr.num;
          // A point without digits means precision zero: %.f of 2.7 gives 3.
          p_.f.precPresent = true;
          i = pr.next;
        }
      }
      // After a * the verb may carry an index of its own, as in %[2]*[1]d.
      if (!afterIndex_) i = argNumber(format, i);
      if (i >= end) {
        out_ += "%!(NOVERB)";
        break;
      }
      char32_t verb = static_cast<unsigned char>(format[i]);
      size_t size = 1;
      // A verb outside ASCII is decoded whole, so the error mark shows the character and scanning
      // resumes after its last byte.
      if (verb >= 0x80) {
        const auto d = base::decode_rune(format.substr(i));
        verb = d.rune;
        size = d.width;
      }
      i += size;
      if (verb == '%') {
        out_ += '%';
      } else if (!goodArgNum_) {
        complain(verb, "BADINDEX");
      } else if (argNum_ >= a_.size()) {
        complain(verb, "MISSING");
      } else {
        if (verb == 'v') {
          // Under %v these flags choose a style, so they are moved aside; left in place they would
          // add signs and prefixes to the numbers.
          p_.f.sharpV = p_.f.sharp;
          p_.f.sharp = false;
          p_.f.plusV = p_.f.plus;
          p_.f.plus = false;
        }
        p_.printArg(a_[argNum_], verb);
        ++argNum_;
      }
    }
    // Arguments left over are listed at the end, unless an explicit index was used, because
    // argNum_ then no longer tells which ones were printed.
    if (!reordered_ && argNum_ < a_.size()) {
      p_.f = Flags{};
      out_ += "%!(EXTRA ";
      for (size_t k = argNum_; k < a_.size(); ++k) {
        if (k > argNum_) out_ += ", ";
        if (a_[k].isNil()) {
          out_ += "<nil>";
        } else {
          out_ += a_[k].typeName();
          out_ += '=';
          p_.printArg(a_[k], 'v');
        }
      }
      out_ += ')';
    }
  }

 private:
  void complain(char32_t verb, std::string_view what) {
    out_ += "%!";
    base::append_rune(out_, verb);
    out_ += '(';
    out_ += what;
    out_ += ')';
  }

  // An explicit argument index "[n]" at format[i], if any.
  size_t argNumber(std::string_view format, size_t i) {
    afterIndex_ = false;
    if (i >= format.size() || format[i] != '[') return i;
    reordered_ = true;
    const std::string_view rest = format.substr(i);
    // Without a closing bracket only the [ is skipped; with one, the text through ] is skipped
    // even if the number is bad.
    size_t width = 1;
    bool ok = false;
    int index = 0;
    if (rest.size() >= 3) {
      for (size_t k = 1; k < rest.size(); ++k) {
        if (rest[k] == ']') {
          const ParsedNum n = parseNum(rest, 1, k);
          width = k + 1;
          if (n.isNum && n.next == k) {
            ok = true;
            // Indexes in the format count from 1, so [1] is a_[0] and [0] fails the range test
            // below.
            index = n.num - 1;
          }
          break;
        }
      }
    }
    if (ok && index >= 0 && static_cast<size_t>(index) < a_.size()) {
      argNum_ = static_cast<size_t>(index);
      afterIndex_ = true;
      return i + width;
    }
    goodArgNum_ = false;
    // True for a well-formed index that is out of range, such as [9] with two arguments; the
    // directive still ends as BADINDEX.
    afterIndex_ = ok;
    return i + width;
  }

  bool intFromArg(int& num) {
    num = 0;
    if (argNum_ >= a_.size()) return false;
    // The argument is consumed even when it is no integer or is too large, so the verb goes on to
    // the one after it.
    const Value& v = a_[argNum_++];
    if (v.kind() != Kind::kInt) return false;
    const int64_t n = v.asInt();
    if (n > kMaxWidth || n < -kMaxWidth) return false;
    num = static_cast<int>(n);
    return true;
  }

  std::string& out_;
  Printer p_;
  std::span<const Value> a_;
  size_t limit_;
  size_t argNum_ = 0;
  bool reordered_ = false;
  bool goodArgNum_ = true;
  bool afterIndex_ = false;
};

}  // namespace

void appendValue(std::string& out, const Value& v) { Printer(out).printArg(v, 'v'); }

// Puts a space between two neighbours only when neither is a string: 1, 2, "a", 3 gives 1 2a3.
// Stops once the output has passed the limit and leaves refusing it to the caller.
std::string sprint(std::span<const Value> args, size_t limit) {
  std::string out;
  bool prevString = false;
  for (size_t i = 0; i < args.size() && out.size() <= limit; ++i) {
    const bool isString = args[i].kind() == Kind::kString;
    if (i > 0 && !isString && !prevString) out += ' ';
    appendValue(out, args[i]);
    prevString = isString;
  }
  return out;
}

// Unlike sprint, separates all arguments with a space, strings too, and ends with a newline even
// when there are none.
std::string sprintln(std::span<const Value> args, size_t limit) {
  std::string out;
  for (size_t i = 0; i < args.size() && out.size() <= limit; ++i) {
    if (i > 0) out += ' ';
    appendValue(out, args[i]);
  }
  out += '\n';
  return out;
}

std::string sprintf(std::string_view format, std::span<const Value> args, size_t limit) {
  std::string out;
  Formatter(out, args, limit).run(format);
  return out;
}

}  // namespace harbinet::templating::detail
