// The JSON pull reader: tokens, strings and numbers by Go's rules, and the iterative walk
// that checks, spans or builds whole values without recursing on the input's nesting.
#include "base/json_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include "base/json_utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace harbinet::base::json {
namespace {

// Bytes a string may hold as they stand; the reader looks at the others one by one.
constexpr std::array<bool, 256> plainTable(bool highIsPlain) {
  // Entries below 0x20 stay false, so a raw control character stops the scan just as a quote or a
  // backslash does.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  for (int c = 0x80; c < 0x100; ++c) t[c] = highIsPlain;
  return t;
}
// For decoding, bytes from 0x80 up need a UTF-8 check; for skipping, any of them will do.
constexpr auto kDecodePlain = plainTable(false);
constexpr auto kScanPlain = plainTable(true);

// Moves p over plain string bytes (as the tables above say), sixteen or eight at a time
// while a whole block is plain, then byte by byte. Long texts in agent streams and platform records
// are mostly plain, so this is where reading them spends its time.
template <bool kHighIsPlain>
const char* skipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    // v <= 0x1F, unsigned: the minimum of the two is v itself.
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v));
    int mask = _mm_movemask_epi8(stop);
    // movemask gathers the top bit of each byte, which is set exactly for bytes from 0x80 up, so
    // those stop the block as well.
    if constexpr (!kHighIsPlain) mask |= _mm_movemask_epi8(v);
    // A block holding any stop byte is left whole to the narrower loops below, which find the
    // exact position.
    if (mask != 0) break;
    p += 16;
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  // Non-zero when some byte of v is zero. A borrow can also mark a byte above a true zero, which
  // does no harm because the result is used only as a yes or no for the whole block.
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  while (end - p >= 8) {
    uint64_t w;
    // Copied through memcpy because p may have any alignment.
    std::memcpy(&w, p, 8);
    // XOR turns each byte equal to the wanted character into zero. The third term finds bytes
    // below 0x20: 0x1F - 0x20 wraps to 0xFF and sets the top bit, while 0x20 gives 0. Its ~w drops
    // bytes from 0x80 up, which the next line adds back when they must stop the scan.
    uint64_t stop = hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\')) |
                    ((w - kOnes * 0x20) & ~w & kHigh);
    if constexpr (!kHighIsPlain) stop |= w & kHigh;
    if (stop != 0) break;
    p += 8;
  }
  constexpr const auto& table = kHighIsPlain ? kScanPlain : kDecodePlain;
  while (p != end && table[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte in a syntax error text, quoted as Go's scanner quotes it: the byte read as the code
// point of the same value.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::string_view kShortFrom = "\a\b\f\n\r\t\v\\";
  static constexpr std::string_view kShortTo = "abfnrtv\\";
  std::string s = "'";
  // The two tables run in parallel: a newline is at index 3 of the first, and index 3 of the
  // second is the letter n.
  if (size_t k = kShortFrom.find(static_cast<char>(c)); k != std::string_view::npos) {
    s += '\\';
    s += kShortTo[k];
  } else if (c >= 0x20 && c < 0x7F) {
    s += static_cast<char>(c);
  } else if (c < 0xA1 || c == 0xAD) {  // controls, no-break space, soft hyphen
    s += c < 0x80 ? "\\x" : "\\u00";
    s += kHex[c >> 4];
    s += kHex[c & 0xF];
  } else {
    append_rune(s, c);
  }
  s += '\'';
  return s;
}

// For a number that parsed out of range: whether it is too small rather than too large,
// that is whether the power of ten of its first non-zero digit is negative.
bool isTiny(std::string_view text) {
  // For 0.001e-400 the first non-zero digit has index 3 and there is one integer digit, so the
  // power is 1 - 3 - 1 - 400 = -403: too small. For 123e400 it is 3 - 0 - 1 + 400 = 402: too
  // large.
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  size_t e = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, e);
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    for (char c : digits) {
      // The exponent may have any number of digits, so it is capped at 2^40. The next
      // multiplication by ten then still fits in 64 bits, and the sign of the final sum stays
      // right for any text of realistic length.
      exponent = std::min<int64_t>(exponent * 10 + (c - '0'), int64_t{1} << 40);
    }
    if (negative) exponent = -exponent;
  }
  size_t dot = mantissa.find('.');
  int64_t intDigits = static_cast<int64_t>(dot == std::string_view::npos ? mantissa.size() : dot);
  int64_t index = 0;
  for (char c : mantissa) {
    if (c == '.') continue;
    if (c != '0') return intDigits - index - 1 + exponent < 0;
    ++index;
  }
  return true;
}

}  // namespace

namespace detail {

bool parseFloat(std::string_view text, double& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars leaves out unmodified when the value is out of range, so the zero has to be stored
  // here. 1e-400 gives 0 and -1e-400 gives -0, while 1e400 falls through and returns false.
  if (ec == std::errc::result_out_of_range && isTiny(text)) {
    // Go rounds a too small number to zero instead of refusing it.
    out = text[0] == '-' ? -0.0 : 0.0;
    return true;
  }
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace detail

// A fraction in a nested integer reads: json: cannot decode number 1.5 into field items[2].id of
// type int64. With an empty path, as for a top-level value, the text says "value" instead of a
// field.
std::string TypeError::message() const {
  std::string s = "json: cannot decode " + value + " into ";
  s += field.empty() ? "value" : "field " + field;
  return s + " of type " + type;
}

// The reader keeps pointers into text and hands out views of it, so the text must outlive the
// reader and those views.
Reader::Reader(std::string_view text)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

void Reader::skipSpace() {
  while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

bool Reader::syntaxError(std::string text, const char* at) {
  // The first error wins: anything reported later, while the callers unwind, is dropped, so text
  // and offset describe the original cause. Returning false lets callers pass the result straight
  // on.
  if (failed_) return false;
  failed_ = true;
  syntax_ = true;
  text_ = std::move(text);
  offset_ = static_cast<size_t>(at - begin_);
  return false;
}

bool Reader::invalidChar(const char* at, std::string_view context) {
  return syntaxError("invalid character " + quoteChar(static_cast<unsigned char>(*at)) + " " +
                         std::string(context),
                     at);
}

bool Reader::unexpectedEnd() { return syntaxError("unexpected end of JSON input", end_); }

// Leaves the cursor on the first byte of the value, which the read methods rely on: they look at
// that byte without checking for the end. Only white space is consumed, so repeated calls give the
// same answer. The kind comes from that one byte alone; "trx" counts as a bool here and fails in
// readLiteral.
Kind Reader::peek() {
  if (failed_) return Kind::kInvalid;
  skipSpace();
  if (p_ == end_) {
    unexpectedEnd();
    return Kind::kInvalid;
  }
  switch (*p_) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      if (*p_ == '-' || isDigit(*p_)) return Kind::kNumber;
      invalidChar(p_, "looking for beginning of value");
      return Kind::kInvalid;
  }
}

bool Reader::readLiteral(std::string_view word) {
  // Starts at 1 because the first letter already selected the word. The cursor moves once the
  // whole word has matched.
  for (size_t i = 1; i < word.size(); ++i) {
    if (p_ + i == end_) return unexpectedEnd();
    if (p_[i] != word[i]) {
      return invalidChar(p_ + i, "in literal " + std::string(word) + " (expecting " +
                                     quoteChar(static_cast<unsigned char>(word[i])) + ")");
    }
  }
  p_ += word.size();
  return true;
}

bool Reader::readNull() { return readLiteral("null"); }

bool Reader::readBool(bool& out) {
  out = *p_ == 't';
  return readLiteral(out ? "true" : "false");
}

bool Reader::readNumber(std::string_view& text) {
  const char* p = p_;
  if (*p == '-') ++p;
  if (p == end_) return unexpectedEnd();
  // A leading zero ends the integer part. In [012] the number read is 0, and the array code then
  // refuses the 1 after it.
  if (*p == '0') {
    ++p;
  } else if (isDigit(*p)) {
    while (p != end_ && isDigit(*p)) ++p;
  } else {
    return invalidChar(p, "in numeric literal");
  }
  if (p != end_ && *p == '.') {
    ++p;
    if (p == end_) return unexpectedEnd();
    if (!isDigit(*p)) return invalidChar(p, "after decimal point in numeric literal");
    while (p != end_ && isDigit(*p)) ++p;
  }
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_) return unexpectedEnd();
    if (!isDigit(*p)) return invalidChar(p, "in exponent of numeric literal");
    while (p != end_ && isDigit(*p)) ++p;
  }
  // The text is a view into the input, and its conversion is left to the caller, which knows the
  // target type. numberMismatch depends on this view to work out the offset.
  text = std::string_view(p_, static_cast<size_t>(p - p_));
  p_ = p;
  return true;
}

// p is at a backslash; on return it is past the escape. A high surrogate followed by an
// escaped low surrogate becomes one code point; any other surrogate becomes U+FFFD.
bool Reader::readEscape(const char*& p, std::string* out) {
  if (end_ - p < 2) return unexpectedEnd();
  char c = p[1];
  char plain = 0;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      plain = c;
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      break;
    default:
      return invalidChar(p + 1, "in string escape code");
  }
  if (plain != 0) {
    if (out) out->push_back(plain);
    p += 2;
    return true;
  }
  char32_t r = 0;
  for (int k = 2; k < 6; ++k) {
    if (p + k == end_) return unexpectedEnd();
    int v = hexValue(p[k]);
    if (v < 0) return invalidChar(p + k, "in \\u hexadecimal character escape");
    r = r * 16 + static_cast<char32_t>(v);
  }
  p += 6;
  // With no output, checking the four digits is enough: the second half of a surrogate pair is
  // itself a well-formed escape and is checked on the next call.
  if (!out) return true;
  if (r >= 0xD800 && r < 0xE000) {
    char32_t low = 0;
    bool paired = r < 0xDC00 && end_ - p >= 6 && p[0] == '\\' && p[1] == 'u';
    for (int k = 2; paired && k < 6; ++k) {
      int v = hexValue(p[k]);
      // A bad digit in the second escape merely ends the pairing. The cursor stays before that
      // escape, so the caller's next round reads it on its own and reports the error there.
      paired = v >= 0;
      low = low * 16 + static_cast<char32_t>(v);
    }
    if (paired && low >= 0xDC00 && low < 0xE000) {
      r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
      p += 6;
    } else {
      r = 0xFFFD;
    }
  }
  append_rune(*out, r);
  return true;
}

bool Reader::readString(std::string& out) {
  out.clear();
  const std::string_view all(begin_, static_cast<size_t>(end_ - begin_));
  const char* p = p_ + 1;
  // Start of the run not yet copied. Plain bytes and valid multi-byte characters extend the run,
  // and it is appended in one go at an escape, an invalid byte or the closing quote.
  const char* chunk = p;
  for (;;) {
    p = skipPlain<false>(p, end_);
    if (p == end_) return unexpectedEnd();
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      out.append(chunk, p);
      p_ = p + 1;
      return true;
    }
    if (c == '\\') {
      out.append(chunk, p);
      if (!readEscape(p, &out)) return false;
      chunk = p;
      continue;
    }
    if (c < 0x20) return invalidChar(p, "in string literal");
    if (size_t n = detail::runeLength(all, static_cast<size_t>(p - begin_))) {
      p += n;
      continue;
    }
    // One invalid byte is replaced at a time, so two stray 0xFF bytes give two replacement
    // characters.
    out.append(chunk, p);
    out += detail::kReplacement;
    chunk = ++p;
  }
}

bool Reader::scanString() {
  const char* p = p_ + 1;
  for (;;) {
    p = skipPlain<true>(p, end_);
    if (p == end_) return unexpectedEnd();
    if (*p == '"') {
      p_ = p + 1;
      return true;
    }
    // The scan stops at quotes, backslashes and control characters, so a control character is what
    // is left here. UTF-8 is not checked on this path.
    if (*p != '\\') return invalidChar(p, "in string literal");
    if (!readEscape(p, nullptr)) return false;
  }
}

bool Reader::readKey(std::string_view& key, std::string& buffer) {
  // Keys are nearly always plain ASCII, which can be looked at in place.
  const char* p = p_ + 1;
  while (p != end_ && kDecodePlain[static_cast<unsigned char>(*p)]) ++p;
  if (p != end_ && *p == '"') {
    key = std::string_view(p_ + 1, static_cast<size_t>(p - p_ - 1));
    p_ = p + 1;
    return true;
  }
  // The cursor has not moved yet, so readString starts again from the opening quote. The key then
  // points into buffer and holds only until buffer changes, whereas a key from the fast path
  // points into the input.
  if (!readString(buffer)) return false;
  key = buffer;
  return true;
}

bool Reader::openContainer() {
  if (depth_ >= kMaxTypedDepth) return invalidChar(p_, "exceeded max depth");
  // Undone by nextMember or nextElement when they meet the closing bracket, so each opened
  // container must be read through to Step::kEnd.
  ++depth_;
  ++p_;
  return true;
}

// On Step::kItem the cursor is just past the colon and the caller must read exactly one value
// before calling again. Pass first as true on the opening call only, since it decides whether a
// comma is required.
Reader::Step Reader::nextMember(bool first, std::string_view& key, std::string& buffer) {
  skipSpace();
  if (p_ == end_) return unexpectedEnd(), Step::kError;
  if (*p_ == '}') {
    ++p_;
    --depth_;
    return Step::kEnd;
  }
  if (!first) {
    if (*p_ != ',') return invalidChar(p_, "after object key:value pair"), Step::kError;
    ++p_;
    skipSpace();
    if (p_ == end_) return unexpectedEnd(), Step::kError;
  }
  // The closing brace is tested before the comma and not after it, so {"a":1,} fails here.
  if (*p_ != '"')
    return invalidChar(p_, "looking for beginning of object key string"), Step::kError;
  if (!readKey(key, buffer)) return Step::kError;
  skipSpace();
  if (p_ == end_) return unexpectedEnd(), Step::kError;
  if (*p_ != ':') return invalidChar(p_, "after object key"), Step::kError;
  ++p_;
  return Step::kItem;
}

Reader::Step Reader::nextElement(bool first) {
  skipSpace();
  if (p_ == end_) return unexpectedEnd(), Step::kError;
  if (*p_ == ']') {
    ++p_;
    --depth_;
    return Step::kEnd;
  }
  if (first) return Step::kItem;
  if (*p_ != ',') return invalidChar(p_, "after array element"), Step::kError;
  // A bracket right after the comma is not looked for: in [1,] the caller is told an element
  // follows, and its peek then refuses the bracket.
  ++p_;
  return Step::kItem;
}

bool Reader::finish() {
  if (failed_) return false;
  skipSpace();
  if (p_ != end_) return invalidChar(p_, "after top-level value");
  return true;
}

// Reads one value of any shape with an explicit stack, so that deep input cannot exhaust
// the call stack, and reports it to the sink.
template <class Sink>
bool Reader::walk(Sink& sink) {
  // The length of this string is the nesting entered by this call. Levels already opened by typed
  // decoding are counted in depth_, and the limit below applies to the sum of both.
  std::string open;  // '{' or '[' per level entered here
  for (;;) {
    // A value is due at the cursor.
    switch (peek()) {
      case Kind::kInvalid:
        return false;
      case Kind::kNull:
        if (!readNull()) return false;
        sink.null();
        break;
      case Kind::kBool: {
        bool b = false;
        if (!readBool(b)) return false;
        sink.boolean(b);
        break;
      }
      case Kind::kNumber: {
        std::string_view text;
        // The sink may refuse a well-formed number: 1e400 passes when skipping but fails when
        // building, as it does not fit a double.
        if (!readNumber(text) || !sink.number(*this, text)) return false;
        break;
      }
      case Kind::kString:
        if constexpr (Sink::kBuilds) {
          std::string s;
          if (!readString(s)) return false;
          sink.string(std::move(s));
        } else if (!scanString()) {
          return false;
        }
        break;
      case Kind::kArray:
      case Kind::kObject: {
        if (depth_ + open.size() >= kMaxDepth) return invalidChar(p_, "exceeded max depth");
        const char bracket = *p_++;
        open.push_back(bracket);
        bracket == '{' ? sink.beginObject() : sink.beginArray();
        skipSpace();
        if (p_ == end_) return unexpectedEnd();
        // The closing bracket is left unread, so the loop below pops the level and tells the sink,
        // the same as for a filled container.
        if (*p_ == (bracket == '{' ? '}' : ']')) break;  // empty; closed below
        if (bracket == '[') continue;
        if (*p_ != '"') return invalidChar(p_, "looking for beginning of object key string");
        goto key;
      }
    }
    // A value is complete: close containers until another value is due.
    for (;;) {
      // The cursor is now just past the value. Whatever follows it belongs to the caller, or to
      // finish() at top level.
      if (open.empty()) return true;
      skipSpace();
      if (p_ == end_) return unexpectedEnd();
      const char c = *p_;
      if (open.back() == '[') {
        if (c == ',') {
          ++p_;
          // Leaves the inner loop alone; the continue after that loop goes back to read the next
          // element.
          break;
        }
        if (c != ']') return invalidChar(p_, "after array element");
        ++p_;
        open.pop_back();
        sink.endArray();
        continue;
      }
      if (c == '}') {
        ++p_;
        open.pop_back();
        sink.endObject();
        continue;
      }
      if (c != ',') return invalidChar(p_, "after object key:value pair");
      ++p_;
      skipSpace();
      if (p_ == end_) return unexpectedEnd();
      if (*p_ != '"') return invalidChar(p_, "looking for beginning of object key string");
      goto key;
    }
    continue;
  key:
    // At an object key's opening quote.
    if constexpr (Sink::kBuilds) {
      // The key waits in the sink until the value arrives. A nested object may overwrite it,
      // because the slot for that object has been taken by then.
      if (!readString(sink.key)) return false;
    } else if (!scanString()) {
      return false;
    }
    skipSpace();
    if (p_ == end_) return unexpectedEnd();
    if (*p_ != ':') return invalidChar(p_, "after object key");
    ++p_;
  }
}

namespace {

// Has no string method because walk checks strings with scanString when kBuilds is false. Numbers
// are not converted either, so a skipped value is checked for syntax and depth alone.
struct SkipSink {
  static constexpr bool kBuilds = false;
  void null() {}
  void boolean(bool) {}
  bool number(Reader&, std::string_view) { return true; }
  void beginObject() {}
  void endObject() {}
  void beginArray() {}
  void endArray() {}
};

struct BuildSink {
  static constexpr bool kBuilds = true;
  nlohmann::json* root;
  // Open containers, innermost last. The pointers stay valid because new values go only into the
  // last one: an array can move its elements when it grows, but none of those elements is still
  // open at that point.
  std::vector<nlohmann::json*> stack;
  std::string key;

  // Where the next value goes; a repeated key replaces the earlier value, as in Go.
  nlohmann::json& slot() {
    if (stack.empty()) return *root;
    nlohmann::json& parent = *stack.back();
    if (parent.is_array()) return parent.emplace_back();
    // Creates the member if it is missing, else returns the existing one for the caller to
    // overwrite.
    return parent[key];
  }
  void null() { slot() = nullptr; }
  void boolean(bool b) { slot() = b; }
  void string(std::string s) { slot() = std::move(s); }
  bool number(Reader& r, std::string_view text) {
    const char* first = text.data();
    const char* last = first + text.size();
    // Whole numbers try int64 first, then uint64, then double: 5 is signed, 18446744073709551615
    // is unsigned, and -9223372036854775809 fits neither and becomes a double.
    if (text.find_first_of(".eE") == std::string_view::npos) {
      int64_t i = 0;
      if (auto res = std::from_chars(first, last, i); res.ec == std::errc() && res.ptr == last) {
        slot() = i;
        return true;
      }
      uint64_t u = 0;
      if (auto res = std::from_chars(first, last, u); res.ec == std::errc() && res.ptr == last) {
        slot() = u;
        return true;
      }
    }
    double d = 0;
    if (!detail::parseFloat(text, d)) return r.numberMismatch(text, "double");
    slot() = d;
    return true;
  }
  void beginObject() { push(nlohmann::json::object()); }
  void beginArray() { push(nlohmann::json::array()); }
  void endObject() { stack.pop_back(); }
  void endArray() { stack.pop_back(); }
  void push(nlohmann::json container) {
    nlohmann::json& s = slot();
    // Assigning a fresh container drops the old content of a repeated key:
    // {"a":{"b":1},"a":{"c":2}} keeps only c under a.
    s = std::move(container);
    stack.push_back(&s);
  }
};

}  // namespace

bool Reader::skipValue() {
  SkipSink sink;
  return walk(sink);
}

bool Reader::readSpan(std::string_view& out) {
  // Skips the white space before the value first, so that the span starts at its first byte.
  if (peek() == Kind::kInvalid) return false;
  const char* start = p_;
  if (!skipValue()) return false;
  out = std::string_view(start, static_cast<size_t>(p_ - start));
  return true;
}

bool Reader::readValue(nlohmann::json& out) {
  // Values are built directly in out, so a failure part way leaves it partly filled.
  BuildSink sink{&out, {}, {}};
  return walk(sink);
}

bool Reader::mismatch(std::string_view type) {
  const char* what = nullptr;
  switch (peek()) {
    case Kind::kInvalid:
      return false;
    case Kind::kNull:
      what = "null";
      break;
    case Kind::kBool:
      what = "bool";
      break;
    case Kind::kNumber:
      what = "number";
      break;
    case Kind::kString:
      what = "string";
      break;
    case Kind::kArray:
      what = "array";
      break;
    case Kind::kObject:
      what = "object";
      break;
  }
  // The value itself is not consumed. With failed_ set, peek returns kInvalid from now on, which
  // stops the decoders further up.
  failed_ = true;
  syntax_ = false;
  text_ = what;
  type_ = type;
  offset_ = static_cast<size_t>(p_ - begin_);
  return false;
}

bool Reader::numberMismatch(std::string_view number, std::string_view type) {
  if (failed_) return false;
  failed_ = true;
  syntax_ = false;
  text_ = "number " + std::string(number);
  type_ = type;
  // Taken from the view, since the cursor has already moved past the number. The view must
  // therefore point into this reader's text.
  offset_ = static_cast<size_t>(number.data() - begin_);
  return false;
}

void Reader::prependField(std::string_view name) {
  // Called while the decoders unwind, so the innermost part is stored first. Syntax errors carry
  // an offset and no path.
  if (failed_ && !syntax_) path_.push_back("." + std::string(name));
}

void Reader::prependIndex(size_t index) {
  if (failed_ && !syntax_) path_.push_back("[" + std::to_string(index) + "]");
}

Error Reader::error() const {
  if (!failed_) return Error("json: no error recorded");
  if (syntax_) return Error::of(SyntaxError{text_, offset_});
  std::string field;
  // Joined from the back: the parts .id, [2] and .items give .items[2].id, and dropping the
  // leading dot leaves items[2].id. A path that starts with an index keeps its bracket.
  for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
    field += *it;
  }
  if (!field.empty() && field[0] == '.') field.erase(0, 1);
  return Error::of(TypeError{text_, type_, std::move(field), offset_});
}

}  // namespace harbinet::base::json
