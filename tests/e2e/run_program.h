// Runs a built program as a child process for end-to-end tests: standard input from
// /dev/null, standard output and standard error captured.
//
//   auto r = RunProgram({.path = bin, .args = {"-version"}});
//   EXPECT_EQ(r.status, 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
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

// A child that runs while the test talks to it: standard error goes to a file the test
// reads as it grows, standard output to /dev/null. The child is killed if it is still
// running when the object goes away.
//
//   RunningProgram runner({.path = bin, .args = {"-config", cfg}}, dir / "runner.err");
//   ASSERT_TRUE(runner.waitForErr("harbinet-runner starting", 20s)) << runner.err();
//   runner.signal(SIGTERM);
//   EXPECT_EQ(runner.wait(20s), 0);
class RunningProgram {
 public:
  RunningProgram(const ProgramRun& run, std::filesystem::path errFile);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool started() const { return pid_ > 0; }
  // What the child has written to standard error so far.
  std::string err() const;
  // Whether text appears in standard error within the patience; false at once when the
  // child ends without writing it.
  bool waitForErr(std::string_view text, std::chrono::milliseconds patience);
  void signal(int sig) const;
  // The exit status (128 + signal when killed by one), or -1 when the child is still running
  // after the patience; it is then killed.
  int wait(std::chrono::milliseconds patience);

 private:
  bool reap(bool block);

  std::filesystem::path errFile_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace harbinet::testing
