// The harbinet-runner program: gathers what the operating system gives the process and
// runs the start-up sequence with the modes built into this program.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/signals.h"
#include "runner/app.h"
#include "runner/modes.h"

namespace {

std::optional<std::string> lookupEnv(std::string_view name) {
  if (const char* v = std::getenv(std::string(name).c_str())) return v;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // First, before any other thread exists: every thread started later inherits the mask,
  // so SIGINT, SIGTERM and SIGWINCH are only ever taken from the signal queues, and a
  // closed pipe shows up as a write error rather than ending the process.
  harbinet::base::block_signals();
  harbinet::base::ignore_sigpipe();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  harbinet::runner::Invocation inv{
      .args = std::move(args),
      .stdinIsTTY = isatty(STDIN_FILENO) == 1,
      .stdoutIsTTY = isatty(STDOUT_FILENO) == 1,
      .out = std::cout,
      .err = std::cerr,
      .getenv = lookupEnv,
  };
  return harbinet::runner::run(inv, harbinet::runner::buildModes());
}
