// The constants written inside actions: quoted and raw texts, character constants and
// numbers, with the escapes and number forms of the language the templates come from.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "templating/value.h"

namespace harbinet::templating::detail {

// A double-quoted text with escapes (\n \t \\ \" \x41 \101 \u00e9 \U0001F600 ...) or a
// raw text in backquotes (carriage returns dropped). Fails on an unknown escape.
std::expected<std::string, std::string> unquoteString(std::string_view token);

// A character constant such as 'a', '\n' or '\u00e9': its code point as an int.
std::expected<Value, std::string> parseCharConstant(std::string_view token);

// A number: an int when written as an integer (12, -3, 0x1F, 0o17, 017, 0b101, 1_000),
// a float when written with a point or an exponent (1.5, 1e3, 0x1p-2).
std::expected<Value, std::string> parseNumber(std::string_view token);

}  // namespace harbinet::templating::detail
