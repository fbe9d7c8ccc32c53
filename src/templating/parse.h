// Building the tree of a template from its tokens.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "templating/tree.h"

namespace harbinet::templating::detail {

struct ParseFailure {
  size_t pos = 0;
  std::string reason;
};

// The deepest nesting of control structures and parenthesised pipelines; the parser and
// the executor recurse once per level.
inline constexpr int kMaxNesting = 200;

std::expected<std::shared_ptr<const Tree>, ParseFailure> parse(std::string_view name,
                                                               std::string_view text);

// The function a name stands for, if it is one of the built-in functions.
bool lookupBuiltin(std::string_view name, Builtin& out);

}  // namespace harbinet::templating::detail
