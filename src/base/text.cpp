// Lists, URL escaping and case folding in the forms Go's fmt and net/url produce.
#include "base/text.h"

namespace harbinet::base {
namespace {

enum class EscapeMode { QueryComponent, PathSegment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool shouldEscape(unsigned char c, EscapeMode mode) {
  if (isAlnum(c)) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // A path segment may carry : @ & = + $ as they are; '/', ';', ',' and '?' would
      // change how the path splits. A query component escapes every reserved byte.
      if (mode == EscapeMode::PathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      return true;
  }
}

std::string escape(std::string_view s, EscapeMode mode) {
  constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == EscapeMode::QueryComponent) {
      out += '+';
    } else if (shouldEscape(c, mode)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

std::string format_list(std::span<const std::string> items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string query_escape(std::string_view s) { return escape(s, EscapeMode::QueryComponent); }

std::string path_escape(std::string_view s) { return escape(s, EscapeMode::PathSegment); }

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace harbinet::base
