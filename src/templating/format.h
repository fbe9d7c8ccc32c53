// Value formatting with the familiar printf conventions, for the print, println and
// printf functions and for the text an action inserts: %v forms of every kind, the verbs
// %s %d %v %q %t %f %e %g %x %X %o %b %c %U %T %%, flags "+-# 0", widths and precisions
// (also given as * arguments), explicit argument indexes ([n]), and the usual in-line
// complaints ("%!d(string=hi)", "%!s(MISSING)", "%!(EXTRA int=3)") instead of failures.
//
// Nil and "no value" arguments print as "<nil>", as they do through an interface.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "templating/value.h"

namespace harbinet::templating::detail {

// v as %v writes it.
void appendValue(std::string& out, const Value& v);

// Each of these stops soon after its result grows past `limit` bytes, so that a caller
// that bounds its output learns of the excess without building all of it.

// Operands in their %v form, with a space between two operands when neither is a text.
std::string sprint(std::span<const Value> args, size_t limit);
// Operands in their %v form separated by spaces, then a newline.
std::string sprintln(std::span<const Value> args, size_t limit);
std::string sprintf(std::string_view format, std::span<const Value> args, size_t limit);

}  // namespace harbinet::templating::detail
