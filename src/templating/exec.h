// Walking a parsed template with data.
#pragma once

#include <expected>
#include <string>

#include "templating/template.h"
#include "templating/tree.h"
#include "templating/value.h"

namespace harbinet::templating::detail {

struct ExecFailure {
  const Node* node = nullptr;  // where execution was; null before the first node
  std::string reason;
};

std::expected<std::string, ExecFailure> execute(const Tree& tree, const Value& data,
                                                const Limits& limits);

}  // namespace harbinet::templating::detail
