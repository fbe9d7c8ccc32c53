// The template lexer: a small state machine over the bytes of the text.
#include "templating/lex.h"

#include <array>
#include <cstdio>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"

namespace harbinet::templating::detail {
namespace {

// Splits template text into tokens by alternating between two modes: plain text up to "{{", and
// the inside of an action up to "}}". Lexer::run calls lexText or lexInsideAction in turn, and the
// bool each state returns picks the mode for the next call. The states share a cursor, pos_, and a
// token start, start_; emit cuts the token between them, and ignore drops that stretch. Comments
// and trimmed white space leave no token. The list ends with exactly one kEOF or, after a failure,
// one kError token, with the message stored beside the tokens.
constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";
constexpr size_t kTrimMarkerLen = 2;  // the marker and the space beside it

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The space after '-' is required, which is what tells a trim marker from a sign: "{{- 3}}" trims,
// while "{{-3}}" holds the number -3.
bool hasLeftTrimMarker(std::string_view s) { return s.size() >= 2 && s[0] == '-' && isSpace(s[1]); }
bool hasRightTrimMarker(std::string_view s) {
  return s.size() >= 2 && isSpace(s[0]) && s[1] == '-';
}

// Letters, digits and '_'. Any printable rune beyond ASCII counts as a letter: the
// language allows Unicode letters in names, and a wider net only accepts more names.
bool isAlphaNumeric(char32_t r) {
  if (r < 0x80) {
    return r == '_' || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  }
  // kRuneError is excluded by hand so that undecodable bytes are rejected rather than taken into a
  // name.
  return r != base::kRuneError && base::is_print(r);
}

// "U+0021 '!'", the form messages use for a character.
std::string describeRune(char32_t r) {
  // Room enough for the longest code point, "U+10FFFF", and its terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  std::string out = buf;
  if (base::is_print(r)) {
    out += " '";
    base::append_rune(out, r);
    out += '\'';
  }
  return out;
}

// Good for one run only: run moves the result out, and the cursor is not reset. It holds a view of
// the input, so the text must stay alive while it works.
class Lexer {
 public:
  explicit Lexer(std::string_view input) : in_(input) {}

  Lexed run() {
    bool inside = false;
    while (!done_) inside = inside ? lexInsideAction() : lexText();
    return std::move(out_);
  }

 private:
  // --- cursor ---
  bool atEnd() const { return pos_ >= in_.size(); }
  std::string_view rest() const { return in_.substr(pos_); }
  // The rune at the cursor (0 at the end) and its width.
  base::DecodedRune peekRune() const {
    if (atEnd()) return {0, 0};
    return base::decode_rune(rest());
  }
  char peekByte() const { return atEnd() ? '\0' : in_[pos_]; }
  bool accept(std::string_view valid) {
    if (!atEnd() && valid.find(in_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  }
  void acceptRun(std::string_view valid) {
    while (accept(valid)) {
    }
  }

  // Afterwards start_ equals pos_, so the next token begins where this one ended. Skipped input
  // must be dropped with ignore first, or it would become part of the next token.
  void emit(Tok t) {
    out_.tokens.push_back({t, start_, in_.substr(start_, pos_ - start_)});
    start_ = pos_;
  }
  void ignore() { start_ = pos_; }
  // Stops the lexer with a message at the start of the current token.
  bool fail(std::string message) {
    out_.tokens.push_back({Tok::kError, start_, {}});
    out_.error = std::move(message);
    done_ = true;
    return false;
  }

  // Whether a right delimiter (with or without trim marker) starts at the cursor.
  std::pair<bool, bool> atRightDelim() const {
    std::string_view r = rest();
    if (hasRightTrimMarker(r) && r.substr(kTrimMarkerLen).starts_with(kRightDelim)) {
      return {true, true};
    }
    return {r.starts_with(kRightDelim), false};
  }

  // Tells whether a name may end at the cursor. ':' is in the set so that "$x:=1" works without a
  // space; '=' is not, so "$x=1" is a bad character error.
  bool atTerminator() const {
    if (atEnd()) return true;
    const char c = in_[pos_];
    if (isSpace(c)) return true;
    switch (c) {
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(':
        return true;
      default:
        return rest().starts_with(kRightDelim);
    }
  }

  // --- states; each returns whether the lexer is inside an action afterwards ---

  bool lexText() {
    const size_t x = rest().find(kLeftDelim);
    if (x == std::string_view::npos) {
      pos_ = in_.size();
      if (pos_ > start_) emit(Tok::kText);
      emit(Tok::kEOF);
      done_ = true;
      return false;
    }
    if (x > 0) {
      pos_ += x;
      size_t trimmed = 0;
      // The marker sits after the delimiter but acts on the text before it, so it has to be looked
      // up before that text is emitted. For "ab  {{- x}}", trimmed is 2 and the token is "ab".
      if (hasLeftTrimMarker(in_.substr(pos_ + kLeftDelim.size()))) {
        std::string_view text = in_.substr(start_, pos_ - start_);
        while (trimmed < text.size() && isSpace(text[text.size() - 1 - trimmed])) ++trimmed;
      }
      // Text that was nothing but trimmed white space gives no token at all.
      if (pos_ - trimmed > start_) {
        out_.tokens.push_back({Tok::kText, start_, in_.substr(start_, pos_ - trimmed - start_)});
      }
      ignore();
    }
    return lexLeftDelim();
  }

  bool lexLeftDelim() {
    pos_ += kLeftDelim.size();
    const bool trim = hasLeftTrimMarker(rest());
    const size_t after = trim ? kTrimMarkerLen : 0;
    if (in_.substr(pos_ + after).starts_with(kLeftComment)) {
      pos_ += after;
      ignore();
      return lexComment();
    }
    // Emitted before the marker is skipped, so the token's text is just "{{".
    emit(Tok::kLeftDelim);
    pos_ += after;
    ignore();
    parenDepth_ = 0;
    return true;
  }

  bool lexComment() {
    pos_ += kLeftComment.size();
    const size_t x = rest().find(kRightComment);
    if (x == std::string_view::npos) return fail("unclosed comment");
    pos_ += x + kRightComment.size();
    auto [delim, trim] = atRightDelim();
    if (!delim) return fail("comment ends before closing delimiter");
    if (trim) pos_ += kTrimMarkerLen;
    pos_ += kRightDelim.size();
    if (trim) skipLeadingSpace();
    ignore();
    return false;
  }

  void skipLeadingSpace() {
    while (!atEnd() && isSpace(in_[pos_])) ++pos_;
  }

  bool lexRightDelim() {
    auto [delim, trim] = atRightDelim();
    if (trim) {
      // Dropping the " -" first keeps the token's text to "}}". White space after the delimiter is
      // skipped only once the token has been emitted.
      pos_ += kTrimMarkerLen;
      ignore();
    }
    pos_ += kRightDelim.size();
    emit(Tok::kRightDelim);
    if (trim) {
      skipLeadingSpace();
      ignore();
    }
    return false;
  }

  bool lexInsideAction() {
    // Tested before white space, because a trimmed delimiter, " -}}", itself begins with a space.
    // An open parenthesis makes the delimiter an error, so parentheses must balance within each
    // action.
    if (atRightDelim().first) {
      if (parenDepth_ == 0) return lexRightDelim();
      return fail("unclosed left paren");
    }
    if (atEnd()) return fail("unclosed action");
    const char c = in_[pos_];
    if (isSpace(c)) return lexSpace();
    switch (c) {
      case '=':
        ++pos_;
        emit(Tok::kAssign);
        return true;
      case ':':
        ++pos_;
        if (peekByte() != '=') return fail("expected :=");
        ++pos_;
        emit(Tok::kDeclare);
        return true;
      case '|':
        ++pos_;
        emit(Tok::kPipe);
        return true;
      case '"':
        return lexQuote('"', Tok::kString, "unterminated quoted string");
      case '\'':
        return lexQuote('\'', Tok::kCharConstant, "unterminated character constant");
      case '`':
        return lexRawQuote();
      case '$':
        ++pos_;
        return lexFieldOrVariable(Tok::kVariable);
      case '.':
        // A digit after the dot means a number such as ".5"; another byte means a field or the
        // lone dot.
        if (pos_ + 1 < in_.size() && (in_[pos_ + 1] < '0' || in_[pos_ + 1] > '9')) {
          ++pos_;
          return lexFieldOrVariable(Tok::kField);
        }
        return lexNumber();
      case '(':
        ++pos_;
        ++parenDepth_;
        emit(Tok::kLeftParen);
        return true;
      case ')':
        ++pos_;
        if (--parenDepth_ < 0) return fail("unexpected right paren");
        emit(Tok::kRightParen);
        return true;
      default:
        break;
    }
    if (c == '+' || c == '-' || (c >= '0' && c <= '9')) return lexNumber();
    const auto r = peekRune();
    if (isAlphaNumeric(r.rune)) return lexIdentifier();
    // Remaining printable ASCII, such as ',', becomes a one-character token; whether it makes
    // sense there is not judged here. Control characters and undecodable bytes fail below.
    if (r.rune < 0x80 && r.rune >= 0x20 && r.rune < 0x7F) {
      ++pos_;
      emit(Tok::kChar);
      return true;
    }
    return fail("unrecognized character in action: " + describeRune(r.rune));
  }

  bool lexSpace() {
    size_t spaces = 0;
    while (!atEnd() && isSpace(in_[pos_])) {
      ++pos_;
      ++spaces;
    }
    // A space followed by "-}}" belongs to the trim marker.
    if (hasRightTrimMarker(in_.substr(pos_ - 1)) &&
        in_.substr(pos_ - 1 + kTrimMarkerLen).starts_with(kRightDelim)) {
      // Gives the last space back so that the next step sees the whole " -}}". For "x  -}}" with
      // two spaces, one goes into a space token and the other stays with the marker.
      --pos_;
      if (spaces == 1) return true;
    }
    emit(Tok::kSpace);
    return true;
  }

  bool lexQuote(char quote, Tok type, const char* unterminated) {
    ++pos_;
    for (;;) {
      if (atEnd() || in_[pos_] == '\n') return fail(unterminated);
      const char c = in_[pos_++];
      // A backslash takes the next byte with it, so an escaped quote does not end the token. A
      // line break is refused even after a backslash. The token keeps its quotes and escapes
      // undecoded.
      if (c == '\\') {
        if (atEnd() || in_[pos_] == '\n') return fail(unterminated);
        ++pos_;
      } else if (c == quote) {
        break;
      }
    }
    emit(type);
    return true;
  }

  // Backslashes mean nothing here and line breaks are allowed; only the next backquote ends the
  // token.
  bool lexRawQuote() {
    ++pos_;
    const size_t x = rest().find('`');
    if (x == std::string_view::npos) return fail("unterminated raw quoted string");
    pos_ += x + 1;
    emit(Tok::kRawString);
    return true;
  }

  // Passes over letters and digits; the name must end at a terminator.
  bool scanName() {
    char32_t r = 0;
    for (;;) {
      const auto d = peekRune();
      r = d.rune;
      if (d.width == 0 || !isAlphaNumeric(r)) break;
      pos_ += d.width;
    }
    // On failure r still holds the rune that stopped the scan, so "foo!" reports U+0021 '!'.
    if (!atTerminator()) return fail("bad character " + describeRune(r));
    return true;
  }

  bool lexFieldOrVariable(Tok type) {
    // Nothing follows the '$' or '.', which stand alone: "$" is still a variable, while "."
    // becomes kDot. Otherwise the token includes its leading sign, as in ".Name".
    if (atTerminator()) {
      emit(type == Tok::kVariable ? Tok::kVariable : Tok::kDot);
      return true;
    }
    if (!scanName()) return false;
    emit(type);
    return true;
  }

  bool lexIdentifier() {
    if (!scanName()) return false;
    const std::string_view word = in_.substr(start_, pos_ - start_);
    // Only whole words match, so "ending" is an identifier, and ".end" is a field because fields
    // never reach this table. The array size must be raised when a keyword is added.
    static constexpr std::array<std::pair<std::string_view, Tok>, 11> kKeywords{{
        {"block", Tok::kBlock},
        {"break", Tok::kBreak},
        {"continue", Tok::kContinue},
        {"define", Tok::kDefine},
        {"else", Tok::kElse},
        {"end", Tok::kEnd},
        {"if", Tok::kIf},
        {"nil", Tok::kNil},
        {"range", Tok::kRange},
        {"template", Tok::kTemplate},
        {"with", Tok::kWith},
    }};
    for (const auto& [name, tok] : kKeywords) {
      if (word == name) {
        emit(tok);
        return true;
      }
    }
    emit(word == "true" || word == "false" ? Tok::kBool : Tok::kIdentifier);
    return true;
  }

  bool lexNumber() {
    if (!scanNumber()) return fail("bad number syntax: " + quoted(start_, pos_));
    if (peekByte() == '+' || peekByte() == '-') {
      // A complex constant such as 1+2i: no spaces, ends in 'i'.
      if (!scanNumber() || in_[pos_ - 1] != 'i') {
        return fail("bad number syntax: " + quoted(start_, pos_));
      }
      emit(Tok::kComplex);
      return true;
    }
    emit(Tok::kNumber);
    return true;
  }

  bool scanNumber() {
    accept("+-");
    std::string_view digits = "0123456789_";
    bool hex = false;
    if (accept("0")) {
      if (accept("xX")) {
        digits = "0123456789abcdefABCDEF_";
        hex = true;
      } else if (accept("oO")) {
        digits = "01234567_";
      } else if (accept("bB")) {
        digits = "01_";
      }
    }
    acceptRun(digits);
    if (accept(".")) acceptRun(digits);
    // A length of 11 identifies the decimal set, ten digits and '_'; the hex, octal and binary
    // sets have other lengths. Hex must not get here, since 'e' is one of its digits; its exponent
    // is written with 'p' below.
    if (digits.size() == 11 && accept("eE")) {
      accept("+-");
      acceptRun("0123456789_");
    }
    if (hex && accept("pP")) {
      accept("+-");
      acceptRun("0123456789_");
    }
    accept("i");
    const auto d = peekRune();
    if (d.width > 0 && isAlphaNumeric(d.rune)) {
      // Takes in the offending character so that the message shows it: "3k" is quoted whole, not
      // as "3".
      pos_ += d.width;
      return false;
    }
    return true;
  }

  std::string quoted(size_t from, size_t to) const {
    return base::quote(in_.substr(from, to - from));
  }

  std::string_view in_;
  size_t pos_ = 0;
  size_t start_ = 0;
  int parenDepth_ = 0;
  bool done_ = false;
  Lexed out_;
};

}  // namespace

Lexed lex(std::string_view input) { return Lexer(input).run(); }

// Depends on the order of the enumerators in Tok: kBlock and whatever is declared after it count
// as keywords, so a new token kind must be placed with that in mind.
bool isKeyword(Tok t) { return t >= Tok::kBlock; }

}  // namespace harbinet::templating::detail
