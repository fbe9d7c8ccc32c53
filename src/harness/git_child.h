// The git commands the sensors run themselves, in the checkout under examination: the
// hardened leading arguments and environment of every git child, no forge token, and a
// ceiling at the checkout's parent so that a working directory that is no repository of
// its own is never taken for part of an enclosing one.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/process.h"

namespace harbinet::harness {

// Runs git `args` in workingDir under ctx. With onLine, standard output is handed over line
// by line instead of being captured.
base::ProcessOutcome RunGit(const base::Context& ctx, std::string_view workingDir,
                            const std::vector<std::string>& args,
                            std::function<void(std::string_view)> onLine = {});

// A path as git prints it, with its C-style quoting undone: git quotes a path that holds
// a quote, a backslash, a control character or (by default) a byte above 0x7f, as
// "caf\303\251.txt". Text that is not such a quoted form only loses quote characters at
// its ends.
std::string UnquoteGitPath(std::string_view text);

// What went wrong with a run, for error texts: the trimmed standard error, or the process
// error's text when standard error is empty.
std::string RunFailureText(const base::ProcessOutcome& out);

}  // namespace harbinet::harness
