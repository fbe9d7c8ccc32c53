// The built-in functions that work on evaluated values: comparisons, index, slice, len and
// the escapers. and, or, not and the print family need the executor (short-circuit,
// argument types) and live there.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "templating/tree.h"
#include "templating/value.h"

namespace harbinet::templating::detail {

// A function's value, or the reason it failed (the executor adds "error calling <name>: ").
using FuncResult = std::expected<Value, std::string>;

// eq takes one or more operands after the first; ne, lt, le, gt and ge exactly two.
FuncResult compare(Builtin op, std::span<const Value> args);
FuncResult index(std::span<const Value> args);
FuncResult slice(std::span<const Value> args);
FuncResult length(const Value& v);

// The text the escapers work on: a lone text operand as it is, otherwise the operands
// printed as print does, with nil and no value shown as "<no value>".
std::string escaperInput(std::span<const Value> args, size_t limit);
std::string htmlEscape(std::string_view s);
std::string jsEscape(std::string_view s);

}  // namespace harbinet::templating::detail
