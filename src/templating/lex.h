// The tokens of a template: text between actions, and the words inside "{{" "}}" with the
// trim markers ("{{- ", " -}}") already applied to the neighbouring text and comments
// already dropped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace harbinet::templating::detail {

enum class Tok {
  kError,  // the lexer stopped here; Lexed::error says why
  kEOF,
  kText,
  kLeftDelim,
  kRightDelim,
  kSpace,
  kAssign,   // =
  kDeclare,  // :=
  kPipe,
  kLeftParen,
  kRightParen,
  kChar,  // any other printable ASCII character, such as ','
  kString,
  kRawString,
  kCharConstant,
  kNumber,
  kComplex,
  kBool,
  kIdentifier,
  kField,     // .Name
  kVariable,  // $ or $name
  kDot,
  // Keywords.
  kBlock,
  kBreak,
  kContinue,
  kDefine,
  kElse,
  kEnd,
  kIf,
  kNil,
  kRange,
  kTemplate,
  kWith,
};

struct Token {
  Tok type = Tok::kEOF;
  size_t pos = 0;  // byte offset in the template text
  std::string_view text;
};

struct Lexed {
  std::vector<Token> tokens;  // ends with kEOF or kError
  std::string error;          // the message of the kError token
};

Lexed lex(std::string_view input);

// True for the words a keyword token stands for.
bool isKeyword(Tok t);

}  // namespace harbinet::templating::detail
