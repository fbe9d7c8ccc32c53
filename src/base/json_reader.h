// A pull reader over JSON text that follows Go's encoding/json decoding rules: syntax errors
// with Go's texts, strings whose invalid UTF-8 and lone surrogates become U+FFFD, Go's
// nesting limit, and value spans kept byte for byte. It is the building block of the
// codecs in base/json_codec.h; most code calls base::json::decode instead.
//
//   json::Reader r(text);
//   std::string title;
//   bool ok = r.readObject([&](std::string_view key) {
//     return key == "title" ? json::Codec<std::string>::decode(r, title) : r.skipValue();
//   }) && r.finish();
//   if (!ok) return base::fail(r.error());
//
// Every read returns false once something failed; the reader then holds the first failure,
// a SyntaxError or a TypeError, and error() turns it into a base::Error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace harbinet::base::json {

// The deepest nesting of arrays and objects a document may have, as in Go.
inline constexpr size_t kMaxDepth = 10000;
// The deepest nesting of arrays and objects decoded into lists, maps and records. Those are
// decoded by recursion, so a recursive record type must not let input choose the depth of
// the call stack; generic and raw values are read without recursion and go to kMaxDepth.
inline constexpr size_t kMaxTypedDepth = 1000;

// The text is not JSON. The texts are Go's: "unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value", ...
struct SyntaxError {
  std::string text;
  size_t offset = 0;  // of the offending byte; the input's size when the input ended early
  std::string message() const { return text; }
};

// A JSON value does not fit the type it is decoded into.
struct TypeError {
  std::string value;  // what the input held: "string", "number", "number 1.5", "array", ...
  std::string type;   // the receiving type: "int64", "string", "list", "object", ...
  std::string field;  // the path to the field, such as "participants[2].role"; empty at the top
  size_t offset = 0;  // where the value starts
  // "json: cannot decode string into field participants[2].role of type int64"
  std::string message() const;
};

// What the next value is, judged by its first byte.
enum class Kind { kInvalid, kNull, kBool, kNumber, kString, kArray, kObject };

class Reader {
 public:
  explicit Reader(std::string_view text);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips white space and tells the kind of the value there; kInvalid after recording a
  // syntax error (a byte that starts no value, or the end of the input).
  Kind peek();

  // Each reads one value of its kind at the cursor (as peek() reported it).
  bool readNull();
  bool readBool(bool& out);
  bool readNumber(std::string_view& text);  // the number's text, checked against the grammar
  bool readString(std::string& out);        // unescaped, invalid UTF-8 replaced by U+FFFD

  // Any value: checked and passed over; its exact text; or built as a JSON value (numbers
  // become integers when they are written as integers and fit, floating point otherwise).
  bool skipValue();
  bool readSpan(std::string_view& out);
  bool readValue(nlohmann::json& out);

  // The members of an object, in document order: onMember(std::string_view key) must read
  // the member's value and return false on failure. The key is valid only until the value
  // is read.
  template <class F>
  bool readObject(F&& onMember);
  // The elements of an array: onElement(size_t index) must read one value.
  template <class F>
  bool readArray(F&& onElement);

  // Checks that only white space follows the value read.
  bool finish();

  // Records a TypeError for the value at the cursor, which must not fit `type`.
  bool mismatch(std::string_view type);
  // Records a TypeError for a number (already read) that does not fit `type`.
  bool numberMismatch(std::string_view number, std::string_view type);
  // While a failure unwinds, records the field or element it happened in.
  void prependField(std::string_view name);
  void prependIndex(size_t index);

  bool failed() const { return failed_; }
  bool syntaxFailed() const { return failed_ && syntax_; }
  // The failure as an error whose payload is a SyntaxError or a TypeError.
  Error error() const;

 private:
  enum class Step { kItem, kEnd, kError };

  bool openContainer();
  Step nextMember(bool first, std::string_view& key, std::string& buffer);
  Step nextElement(bool first);
  bool readKey(std::string_view& key, std::string& buffer);
  bool scanString();
  bool readLiteral(std::string_view word);
  bool readEscape(const char*& p, std::string* out);
  template <class Sink>
  bool walk(Sink& sink);

  void skipSpace();
  bool syntaxError(std::string text, const char* at);
  bool invalidChar(const char* at, std::string_view context);
  bool unexpectedEnd();

  const char* begin_;
  const char* p_;
  const char* end_;
  size_t depth_ = 0;

  bool failed_ = false;
  bool syntax_ = false;
  std::string text_;  // syntax error text, or the TypeError's value
  std::string type_;  // TypeError's type
  size_t offset_ = 0;
  std::vector<std::string> path_;  // innermost segment first
};

template <class F>
bool Reader::readObject(F&& onMember) {
  if (!openContainer()) return false;
  std::string buffer;
  std::string_view key;
  for (bool first = true;; first = false) {
    switch (nextMember(first, key, buffer)) {
      case Step::kItem:
        if (!onMember(key)) return false;
        break;
      case Step::kEnd:
        return true;
      case Step::kError:
        return false;
    }
  }
}

template <class F>
bool Reader::readArray(F&& onElement) {
  if (!openContainer()) return false;
  for (size_t i = 0;; ++i) {
    switch (nextElement(i == 0)) {
      case Step::kItem:
        if (!onElement(i)) return false;
        break;
      case Step::kEnd:
        return true;
      case Step::kError:
        return false;
    }
  }
}

namespace detail {
// Go's strconv.ParseFloat on text that passed readNumber: false when the value is out of
// range for a double; a value too small to represent becomes zero.
bool parseFloat(std::string_view text, double& out);
}  // namespace detail

}  // namespace harbinet::base::json
