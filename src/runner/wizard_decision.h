// Whether a start goes to the interactive setup wizard. The decision reads the raw
// arguments rather than the parsed -interactive flag, so that it is the same whatever
// else is on the command line.
//
//   if (shouldRunInteractive(args, isatty(0), isatty(1))) return launchWizard(...);
#pragma once

#include <span>
#include <string>
#include <utility>

namespace harbinet::runner {

// The wizard runs only when standard input and standard output are both terminals, and
// then when an -interactive argument says so, or when there are no arguments at all.
bool shouldRunInteractive(std::span<const std::string> args, bool stdinIsTTY, bool stdoutIsTTY);

// The first argument that starts with one or more dashes and whose text after them, cut at
// the first "=", is "interactive". Returns {value, found}: a bare flag is true; "=value" is
// true only for exactly "true" or "1".
std::pair<bool, bool> interactiveFlagValue(std::span<const std::string> args);

}  // namespace harbinet::runner
