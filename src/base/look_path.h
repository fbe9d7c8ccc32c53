// Finding a program the way Go's exec.LookPath does, without its current-directory trap.
//
//   auto path = base::look_path("git");     // "/usr/bin/git", or
//   if (!path && base::is(path.error(), base::ErrNotFound)) ...
//   // path.error().message() == "exec: \"git\": executable file not found in $PATH"
//
// A name that contains "/" is taken as a path (relative ones from the current directory)
// and only checked. Any other name is searched in the directories of PATH, in order. Only
// absolute directories are searched: empty entries and "." (which mean the current
// directory) and other relative entries are skipped, so a file planted in a work directory
// can never stand in for a program. A match must be a regular file that the runner may
// execute; anything else is passed over.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace harbinet::base {

// The cause of a failed search of PATH: "executable file not found in $PATH".
extern const Error ErrNotFound;

// The path of the program `name`, searched in the runner's own PATH.
[[nodiscard]] Result<std::string> look_path(std::string_view name);

// As look_path(name), searching the directories of path_list (colon-separated) instead.
[[nodiscard]] Result<std::string> look_path(std::string_view name, std::string_view path_list);

}  // namespace harbinet::base
