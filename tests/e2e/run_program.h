// Runs a built program as a child process for end-to-end tests: standard input from
// /dev/null, standard output and standard error captured.
//
//   auto r = RunProgram({.path = bin, .args = {"-version"}});
//   EXPECT_EQ(r.status, 0);
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace harbinet::testing {

struct ProgramRun {
  std::string path;
  std::vector<std::string> args{};
  // Added to this process's environment, from which every KELDRA_ variable is removed so
  // that the developer's own settings do not leak into a test.
  std::map<std::string, std::string> env{};
  // Send standard output to /dev/null instead of capturing it.
  bool stdoutToDevNull = false;
  // Called with the child's process id once it has started (to signal it while it runs).
  std::function<void(int)> onStart{};
};

struct ProgramResult {
  // The exit status, or 128 + the signal number when the child was killed by a signal,
  // or -1 when it could not be started or did not end in time.
  int status = -1;
  std::string out;
  std::string err;
};

// Waits for the child to end; kills it after 60 seconds of silence.
ProgramResult RunProgram(const ProgramRun& run);

}  // namespace harbinet::testing
