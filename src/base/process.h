// Running an outside program: an argument vector (never a shell), an explicit environment,
// a working directory, standard input from memory, standard output captured whole or line by
// line, and the tail of standard error. The child is tied to a Context: when the context
// ends, the child's whole process group is killed.
//
//   base::Command cmd{.program = "git", .args = {"status", "--porcelain"}};
//   cmd.env = base::environ_with({"GIT_TERMINAL_PROMPT=0"});
//   cmd.dir = repoDir;
//   base::ProcessOutcome out = base::run_process(ctx, cmd);
//   if (out.error) return base::fail(base::wrap("git status", *out.error));
//   use(out.stdout_data);
//
// How it runs. The program is found with look_path() in the runner's PATH and started with
// posix_spawn in a process group of its own, with an empty signal mask, default signal
// dispositions (the runner blocks and ignores signals that children must not inherit), and
// no descriptors but 0, 1 and 2. One poll() loop on the calling thread writes standard input
// and reads both output pipes, so a child that fills one pipe while we feed another never
// deadlocks, and a child that never reads its input is not waited for. The call returns when
// the child has exited and both output pipes are closed. A background process that keeps
// them open therefore keeps the call waiting, until the context ends: then the group is
// killed, and the call gives any process outside the group one second to let go of the
// pipes before it stops reading. With Command::end_group_on_exit the same happens as soon
// as the child itself has exited.
//
// The outcome tells the three endings apart: the program exited (with a status), was killed
// by a signal, or never started (not found, not executable, bad directory, context already
// ended). Its error, set for every ending but status 0, uses Go's texts: "exit status 3",
// "signal: killed", `exec: "nope": executable file not found in $PATH`,
// "fork/exec /bin/x: exec format error". When the context ended the child, the error also
// wraps the context's error: "signal: killed: context deadline exceeded", with
// base::is(err, ErrDeadlineExceeded) true.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace harbinet::base {

// How many bytes of standard error are kept by default (the last ones).
inline constexpr size_t kStderrTailLimit = 65536;

struct Command {
  // A name looked up in the runner's PATH (look_path), or a path (contains "/"; a relative
  // path is taken from the runner's current directory, not from `dir`).
  std::string program{};
  // The arguments after the program; the child's argv[0] is `program` as given.
  std::vector<std::string> args{};
  // The child's environment as "KEY=VALUE" entries; repeated keys are reduced to their last
  // entry. nullopt gives the child the runner's own environment.
  std::optional<std::vector<std::string>> env{};
  // The child's working directory; empty for the runner's.
  std::string dir{};
  // Written to the child's standard input, which is then closed. Empty: /dev/null.
  std::string stdin_data{};
  // When set, standard output is handed over line by line (without the "\n"; a last line
  // without one is delivered too) instead of being captured. It runs on the calling thread,
  // between reads, so a slow callback slows the child. It must not throw.
  std::function<void(std::string_view line)> on_line{};
  // With on_line: the longest line handed over whole, so that a child printing without line
  // feeds cannot make the runner hold all of it. A longer line is handed over cut to its
  // first max_line bytes (the rest of it, up to its line feed, is dropped) and counted in
  // ProcessOutcome::lines_cut.
  size_t max_line = SIZE_MAX;
  // How many bytes at the end of standard error are kept; SIZE_MAX keeps all of it.
  size_t stderr_limit = kStderrTailLimit;
  // With stdin_data: leave standard input open once it is written, until the child ends or
  // is killed, for a server that stops on end of input before it has answered.
  bool keep_stdin_open = false;
  // When the child exits, kill what it left running in its process group and read the
  // pipes for at most a second more: a helper it started (an agent's MCP server) that
  // inherited the pipes cannot then keep the call waiting after its parent is done.
  bool end_group_on_exit = false;
  // When the context ends, the group first gets SIGTERM and this long to end before SIGKILL;
  // zero sends SIGKILL at once. For a program that must end what it started in process
  // groups of its own (a Node launcher passes SIGTERM on to the native agent, which ends the
  // commands it runs; SIGKILL of the group would leave those behind).
  std::chrono::milliseconds term_grace{0};
};

// The error payload of a child that ran and failed: find it with base::as<ExitError>(err).
struct ExitError {
  int exit_code = -1;  // the exit status, or -1 when a signal ended the child
  int signal = 0;      // the signal that ended the child, or 0
  bool core_dumped = false;
  // "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string message() const;
};

enum class Termination {
  kNotStarted,  // look-up, set-up or exec failed, or the context had already ended
  kExited,      // the child exited; see exit_code
  kSignaled,    // a signal ended the child; see signal
};

struct ProcessOutcome {
  Termination how = Termination::kNotStarted;
  // The exit status when the child exited; -1 otherwise (as Go's ExitCode()), and -1 with
  // how == kExited when the status could not be read (the error says "wait: ...").
  int exit_code = -1;
  // The signal that ended the child, 0 otherwise.
  int signal = 0;
  // The context ended while the child ran and the runner killed its process group. A child
  // that still managed to exit with status 0 counts as a success.
  bool killed_by_context = false;
  // Standard output, whole; empty when Command::on_line took it.
  std::string stdout_data;
  // With Command::on_line: how many lines were longer than Command::max_line and cut, and
  // whether the last line handed over had no line feed after it.
  size_t lines_cut = 0;
  bool last_line_unterminated = false;
  // The last Command::stderr_limit bytes of standard error.
  std::string stderr_tail;
  // Standard error held more than the tail shows.
  bool stderr_truncated = false;
  // Set for every ending except exit status 0.
  std::optional<Error> error;

  bool ok() const { return !error; }
  // The error as a Status, for early returns.
  Status status() const;
};

// Runs cmd to completion under ctx. Every failure is reported in the outcome; the only
// exception that can leave it is one thrown by on_line, after the child was killed and reaped.
[[nodiscard]] ProcessOutcome run_process(const Context& ctx, const Command& cmd);

}  // namespace harbinet::base
