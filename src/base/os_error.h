// Errors of system calls in the wording Go's os package uses, so that texts read the same
// everywhere: "permission denied", "stat ./x: no such file or directory". The errno value
// travels with the error as a PathError, so callers ask what went wrong without reading
// the text.
//
//   if (stat(path.c_str(), &st) != 0) return base::fail(base::os_error("stat", path, errno));
//   if (!text && base::is_not_exist(text.error())) ...   // a missing file is no failure here
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace harbinet::base {

// The description of an errno value, lower case as Go prints it: "no such file or
// directory". A leading acronym keeps its capitals ("RFS specific error").
std::string errno_text(int err);

// A failed system call; the payload of the errors os_error makes.
struct PathError {
  std::string op;    // "open", "read", "mkdir", "rename", "fork/exec", ...
  std::string path;  // what the call was about; empty when it was about no path
  int errnum = 0;    // the errno value

  // "op path: description", or "op: description" when path is empty.
  std::string message() const;
};

// A PathError as an Error.
Error os_error(std::string_view op, std::string_view path, int err);

// Whether the chain of `err` holds a PathError for something that does not exist (ENOENT).
// A file used as a directory (ENOTDIR) is a different fault and does not count.
bool is_not_exist(const Error& err);

}  // namespace harbinet::base
