// What the system lets a new program receive: one argument may not exceed a fixed size
// (Linux: 32 pages, 128 KiB with its NUL), and the arguments and environment together must
// stay under ARG_MAX. A prompt passed as an argument can exceed either; the check names the
// size in words an operator can act on, before the start, instead of the exec error
// "argument list too long".
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace harbinet::llm {

// The largest single argument the system takes, its terminating NUL included.
size_t maxArgumentBytes();

// Checks a program's argument vector (argv[0] included) and environment against the
// system's limits. `what` names argument i for the message ("prompt", "--system-prompt
// value"). Errors:
//   "prompt is 200000 bytes, more than the 131071 bytes the system allows for one argument"
//   "arguments and environment take 3000000 bytes, more than the 2097152 bytes the system
//    allows for a new program"
[[nodiscard]] base::Status checkArgumentSizes(std::span<const std::string> argv,
                                              std::span<const std::string> env,
                                              const std::function<std::string(size_t)>& what);

}  // namespace harbinet::llm
