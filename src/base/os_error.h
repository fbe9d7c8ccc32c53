// Errors of system calls in the wording Go's os package uses, so that texts read the same
// everywhere: "permission denied", "stat ./x: no such file or directory".
//
//   if (stat(path.c_str(), &st) != 0) return base::fail(base::os_error("stat", path, errno));
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace harbinet::base {

// The description of an errno value, lower case: "no such file or directory".
std::string errno_text(int err);

// "op path: description", or "op: description" when path is empty.
Error os_error(std::string_view op, std::string_view path, int err);

}  // namespace harbinet::base
