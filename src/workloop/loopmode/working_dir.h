// The directory an iteration's agent works in: <git.base_dir>/loop/<board id>, one per board,
// kept between iterations so that the agent finds what it left there.
//
//   auto dir = workloop::loopWorkingDir(cfg.Git.BaseDir, boardID);   // made when missing
//   if (!dir) ... // the board id is no plain name, or the path leaves the base directory
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace harbinet::workloop {

// The board id must be one plain path segment (not empty, not "." or "..", no "/", "\",
// NUL or other control character), and the directory, once symbolic links are resolved,
// must lie below the base directory, before and after it is made (rwxr-xr-x, with its
// parents). A board id comes from the command line or the platform, so neither may steer
// the agent into another directory.
[[nodiscard]] base::Result<std::string> loopWorkingDir(std::string_view baseDir,
                                                       std::string_view boardID);

}  // namespace harbinet::workloop
