/*
 * Starts real child processes through run_process and checks what comes back about them: how they
 * ended, their exit code or signal, the error text, and the output they produced. A test typically
 * writes a small shell script into its temporary directory, wraps it in a Command with a Context,
 * and compares the ProcessOutcome with a table of cases. Child output reaches a test either
 * collected in stdout_data or line by line through on_line. Several tests also use that callback
 * as a synchronisation point: the script prints the pid of a helper it started, and the callback
 * records it and may cancel the context.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/look_path.h"
#include "testing/process_state.h"
#include "testing/temp_dir.h"

namespace harbinet::base {
namespace {

using namespace std::chrono_literals;
using harbinet::testing::ReadFile;
using harbinet::testing::TempDir;
using harbinet::testing::WriteFile;

// Bytes that are not all alike, so that a reordered or shifted copy would not compare equal.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The xorshift state must start non-zero, because zero would stay zero for good. The fixed seed
  // makes the bytes the same on each run, and pattern(0) is an empty string.
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x & 0xff);
  }
  return s;
}

// A final line feed adds no empty entry: "a\nb\n" and "a\nb" both give {"a", "b"}, and empty text
// gives an empty vector.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// GoogleTest builds a new fixture object for each test, so file names such as "group" or "err"
// cannot clash between tests.
class ProcessTest : public ::testing::Test {
 protected:
  // Returns a path that can be used directly as Command::program: the #! line and the 0755 mode
  // let the kernel start it. Loops pass the same name for successive cases, so each call has to
  // replace the earlier script, which is fine because run_process has returned by then.
  std::string script(const std::string& name, const std::string& body) {
    std::string path = dir_.sub(name);
    WriteFile(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path;
  }

  TempDir dir_;
};

TEST_F(ProcessTest, OutcomesAreToldApart) {
  // No execute bit is set for anybody, so the permission error is expected even when the tests run
  // as root.
  std::string noExec = dir_.sub("not-executable");
  WriteFile(noExec, "#!/bin/sh\nexit 0\n", 0644);
  // This one has the execute bit but neither a #! line nor a binary header, so the lookup accepts
  // it and the kernel refuses it at exec. That is why its message begins with "fork/exec" and not
  // with "exec:".
  std::string garbage = dir_.sub("garbage");
  WriteFile(garbage, std::string("\x01\x02\x03 not a program\n"), 0755);
  std::string absent = dir_.sub("absent");
  std::string nowhere = dir_.sub("nowhere");

  struct Case {
    std::string name;
    Command cmd;
    Termination how;
    // Is -1 whenever the child did not exit by itself, both for a signal and for a failed start.
    int exitCode;
    int signal;
    std::string error;  // empty: success
    // True just for a bare name that the $PATH search does not find. A path with a slash that does
    // not exist is a stat error and must not match ErrNotFound.
    bool notFound = false;
  };
  // The script that exits with 127 guards against confusing it with the shell's convention for a
  // missing command: it ran, so it counts as kExited. In the signal cases $$ is the shell's own
  // pid, so the direct child is what dies.
  std::vector<Case> cases = {
      {"success", {.program = "true"}, Termination::kExited, 0, 0, ""},
      {"exit status",
       {.program = script("three", "exit 3")},
       Termination::kExited,
       3,
       0,
       "exit status 3"},
      {"program that exits 127",
       {.program = script("e127", "exit 127")},
       Termination::kExited,
       127,
       0,
       "exit status 127"},
      {"missing program",
       {.program = "harbinet-no-such-program"},
       Termination::kNotStarted,
       -1,
       0,
       "exec: \"harbinet-no-such-program\": executable file not found in $PATH",
       true},
      {"terminated",
       {.program = "sh", .args = {"-c", "kill -TERM $$"}},
       Termination::kSignaled,
       -1,
       SIGTERM,
       "signal: terminated"},
      {"killed",
       {.program = "sh", .args = {"-c", "kill -KILL $$"}},
       Termination::kSignaled,
       -1,
       SIGKILL,
       "signal: killed"},
      {"not executable",
       {.program = noExec},
       Termination::kNotStarted,
       -1,
       0,
       "exec: \"" + noExec + "\": permission denied"},
      {"missing path",
       {.program = absent},
       Termination::kNotStarted,
       -1,
       0,
       "exec: \"" + absent + "\": stat " + absent + ": no such file or directory"},
      {"exec format",
       {.program = garbage},
       Termination::kNotStarted,
       -1,
       0,
       "fork/exec " + garbage + ": exec format error"},
      {"bad directory",
       {.program = "true", .dir = nowhere},
       Termination::kNotStarted,
       -1,
       0,
       "chdir " + nowhere + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOutcome out = run_process(Context::background(), c.cmd);
    EXPECT_EQ(out.how, c.how);
    EXPECT_EQ(out.exit_code, c.exitCode);
    EXPECT_EQ(out.signal, c.signal);
    EXPECT_FALSE(out.killed_by_context);
    if (c.error.empty()) {
      // GoogleTest evaluates the streamed text only when the check fails, so the empty error is
      // not dereferenced on success.
      EXPECT_TRUE(out.ok()) << out.error->message();
      continue;
    }
    // Has to be an ASSERT, since the checks below dereference the error.
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->message(), c.error);
    EXPECT_FALSE(out.status().has_value());
    EXPECT_EQ(is(*out.error, ErrNotFound), c.notFound);
    const ExitError* exit = as<ExitError>(*out.error);
    // An ExitError must be present exactly when the child really ran. A start failure carries
    // none, which lets callers tell "could not start" from "ran and failed".
    ASSERT_EQ(exit != nullptr, c.how != Termination::kNotStarted);
    if (exit != nullptr) {
      EXPECT_EQ(exit->exit_code, c.exitCode);
      EXPECT_EQ(exit->signal, c.signal);
    }
  }
}

// Each amount is far beyond what a pipe holds, so a child blocks as soon as one of its pipes is
// not drained. A runner that read stdout to its end before touching stderr would hang on the first
// case, the reverse order on the second, and one that wrote all of stdin before reading would hang
// on the third.
TEST_F(ProcessTest, AllStreamsCarryMegabytesAtOnce) {
  struct Case {
    std::string name;
    std::string body;
    size_t stdinSize;
    size_t stdoutZeros;  // when there is no stdin: how many zero bytes stdout must hold
  };
  std::vector<Case> cases = {
      {"stderr filled before stdout", "head -c 3000000 /dev/zero >&2\nhead -c 3000000 /dev/zero", 0,
       3000000},
      {"stdout filled before stderr", "head -c 3000000 /dev/zero\nhead -c 3000000 /dev/zero >&2", 0,
       3000000},
      {"stdin echoed while stderr floods", "head -c 3000000 /dev/zero >&2 &\ncat\nwait", 5000000,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd{.program = script("mb", c.body), .stdin_data = pattern(c.stdinSize)};
    ProcessOutcome out = run_process(Context::background(), cmd);
    ASSERT_TRUE(out.ok()) << out.error->message();
    if (c.stdinSize > 0) {
      // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data, as
      // EXPECT_EQ would.
      EXPECT_TRUE(out.stdout_data == cmd.stdin_data) << "stdout differs from stdin";
    } else {
      EXPECT_EQ(out.stdout_data, std::string(c.stdoutZeros, '\0'));
    }
    // Of the 3000000 zero bytes on stderr just the last kStderrTailLimit are kept, and the flag
    // must say that some were dropped.
    EXPECT_EQ(out.stderr_tail, std::string(kStderrTailLimit, '\0'));
    EXPECT_TRUE(out.stderr_truncated);
  }
}

TEST_F(ProcessTest, ChildThatStopsReadingStdinIsNotWaitedFor) {
  // 8 MiB cannot fit in the pipe, so the runner is still writing when the child exits and its
  // write fails with a broken pipe. That must neither kill the test process through SIGPIPE nor
  // turn the child's exit status 0 into an error.
  std::string input = pattern(8 << 20);
  struct Case {
    std::string name;
    Command cmd;
    std::string stdoutWant;
  };
  std::vector<Case> cases = {
      {"never reads", {.program = "true", .stdin_data = input}, ""},
      {"reads a little",
       {.program = "head", .args = {"-c", "10"}, .stdin_data = input},
       input.substr(0, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOutcome out = run_process(Context::background(), c.cmd);
    ASSERT_TRUE(out.ok()) << out.error->message();
    EXPECT_EQ(out.stdout_data, c.stdoutWant);
  }
}

// With keep_stdin_open the child sees no end of input after the data: a server that stops
// at end of input keeps answering until the caller ends it.
TEST_F(ProcessTest, StandardInputStaysOpenWhenAsked) {
  // The second read tells the two modes apart. With stdin closed after "first\n" it fails at once
  // and the script prints "eof"; with stdin open it blocks until the child is killed.
  const std::string reader = script("reader", "read a; echo \"got $a\"; read b || echo eof");
  for (bool keepOpen : {false, true}) {
    SCOPED_TRACE(keepOpen ? "kept open" : "closed");
    // The 20 s limit keeps a hanging child from blocking the test run for good; the expected paths
    // end long before it.
    ContextWithCancel scope = with_timeout(Context::background(), 20s);
    std::vector<std::string> lines;
    Command cmd{.program = reader, .stdin_data = "first\n"};
    cmd.keep_stdin_open = keepOpen;
    cmd.on_line = [&](std::string_view line) {
      lines.emplace_back(line);
      // The answer to the data is in: the caller is done with the child.
      if (keepOpen && line == "got first") scope.cancel();
    };
    ProcessOutcome out = run_process(scope.ctx, cmd);
    if (keepOpen) {
      // The missing "eof" shows that the pipe was still open up to the kill.
      EXPECT_EQ(lines, std::vector<std::string>{"got first"});
      EXPECT_TRUE(out.killed_by_context);
    } else {
      // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
      // inside the braces.
      EXPECT_EQ(lines, (std::vector<std::string>{"got first", "eof"}));
      EXPECT_TRUE(out.ok());
    }
  }
}

TEST_F(ProcessTest, StdoutLinesGoToTheCallback) {
  std::string longLine(200000, 'q');
  struct Case {
    std::string name;
    std::string input;
    // A line feed ends a line and is not passed on. Bytes after the last line feed form one more
    // line if there are any: "a\nbb\n\nlast" gives four lines, with the empty one kept, while
    // "one\n" gives one.
    std::vector<std::string> lines;
  };
  std::vector<Case> cases = {
      {"lines and a final partial line", "a\nbb\n\nlast", {"a", "bb", "", "last"}},
      {"final line feed adds no empty line", "one\n", {"one"}},
      {"no output", "", {}},
      {"a lone line feed", "\n", {""}},
      {"carriage return is kept", "x\r\ny", {"x\r", "y"}},
      {"line longer than a read", longLine + "\nz", {longLine, "z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    Command cmd{.program = "cat", .stdin_data = c.input, .on_line = [&](std::string_view line) {
                  // Copies the text into an owned string, so the later comparison does not depend
                  // on how long the view stays valid.
                  got.emplace_back(line);
                }};
    ProcessOutcome out = run_process(Context::background(), cmd);
    ASSERT_TRUE(out.ok()) << out.error->message();
    EXPECT_EQ(got, c.lines);
    // With on_line set the output goes to the callback alone and is not collected as well.
    EXPECT_TRUE(out.stdout_data.empty());
  }
}

// A line longer than max_line is handed over cut, its rest dropped up to the line feed, so
// that output without line feeds cannot make the runner hold all of it.
TEST_F(ProcessTest, LongLinesAreCutToTheLimit) {
  const std::string big = pattern(300000);
  std::string noNewlines = big;
  // The pattern contains line feed bytes; replacing them turns the 300000 bytes into one single
  // line.
  std::replace(noNewlines.begin(), noNewlines.end(), '\n', 'n');
  struct Case {
    std::string name;
    std::string input;
    size_t maxLine;
    std::vector<std::string> lines;
    // Counts the lines that lost bytes. With a limit of 2, "aaaa\nbbbbbb\ncc\ndddddd" gives 3:
    // "cc" is exactly at the limit and passes whole.
    size_t cut;
    // Whether the output ended without a line feed. It is independent of cutting: "ab\nlonger"
    // with limit 4 is both cut and unterminated, "ab\ncd" just unterminated.
    bool unterminated;
  };
  std::vector<Case> cases = {
      {"lines at the limit pass whole", "abc\nde\n", 3, {"abc", "de"}, 0, false},
      {"a longer line is cut, the next one is whole", "abcdef\nxy\n", 3, {"abc", "xy"}, 1, false},
      {"an unterminated last line is cut too", "ab\nlonger", 4, {"ab", "long"}, 1, true},
      {"an unterminated line within the limit", "ab\ncd", 4, {"ab", "cd"}, 0, true},
      {"a line far longer than a read, without line feeds",
       noNewlines + "\nz\n",
       100000,
       {noNewlines.substr(0, 100000), "z"},
       1,
       false},
      {"several long lines", "aaaa\nbbbbbb\ncc\ndddddd", 2, {"aa", "bb", "cc", "dd"}, 3, true},
      {"no limit keeps everything", noNewlines, SIZE_MAX, {noNewlines}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    Command cmd{.program = "cat",
                .stdin_data = c.input,
                .on_line = [&](std::string_view line) { got.emplace_back(line); },
                .max_line = c.maxLine};
    ProcessOutcome out = run_process(Context::background(), cmd);
    ASSERT_TRUE(out.ok()) << out.error->message();
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(out.lines_cut, c.cut);
    EXPECT_EQ(out.last_line_unterminated, c.unterminated);
  }
}

// The child leaves a grandchild that holds both pipes; ending the context must kill the
// whole group so that the call returns instead of waiting for the grandchild's 100 s.
TEST_F(ProcessTest, EndOfContextKillsTheGroup) {
  struct Case {
    std::string name;
    bool deadline;  // else the caller cancels once the grandchild is known
    std::string error;
  };
  std::vector<Case> cases = {
      {"canceled", false, "signal: killed: context canceled"},
      {"deadline exceeded", true, "signal: killed: context deadline exceeded"},
  };
  // $! is the pid of the background sleep, which inherits the script's stdout and stderr. The
  // second sleep keeps the script itself alive until the kill.
  std::string prog = script("group", "sleep 100 &\necho $!\nsleep 100");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] =
        c.deadline ? with_timeout(Context::background(), 1s) : with_cancel(Context::background());
    pid_t grandchild = 0;
    Command cmd{.program = prog, .on_line = [&](std::string_view line) {
                  grandchild = std::stoi(std::string(line));
                  // Cancelling from the callback guarantees that the grandchild exists and its pid
                  // is known. In the deadline case the script has the 1 s before the deadline to
                  // print it, or the check for a positive pid below fails.
                  if (!c.deadline) cancel();
                }};
    auto start = SteadyClock::now();
    ProcessOutcome out = run_process(ctx, cmd);
    // Well below the 100 s of the sleeps, so a runner that waits for them is caught, yet generous
    // enough for a slow machine.
    EXPECT_LT(SteadyClock::now() - start, 30s);
    EXPECT_EQ(out.how, Termination::kSignaled);
    EXPECT_EQ(out.signal, SIGKILL);
    EXPECT_TRUE(out.killed_by_context);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->message(), c.error);
    // One error has to answer both questions: is() finds the context's reason in it and as() finds
    // the ExitError with the signal.
    EXPECT_EQ(is(*out.error, ErrDeadlineExceeded), c.deadline);
    EXPECT_EQ(is(*out.error, ErrCanceled), !c.deadline);
    ASSERT_NE(as<ExitError>(*out.error), nullptr);
    EXPECT_EQ(as<ExitError>(*out.error)->signal, SIGKILL);
    ASSERT_GT(grandchild, 0);
    // The shell started the grandchild, not this process, so waitpid cannot report its end and it
    // has to be looked up by pid.
    EXPECT_TRUE(harbinet::testing::WaitProcessGone(grandchild))
        << "grandchild " << grandchild << " survived";
    // In the canceled case this is the second call, so cancel must tolerate being repeated.
    cancel();
  }
}

// A child that exits and leaves a helper holding its pipes: with end_group_on_exit the call
// ends the helper (when it is still in the child's group) and returns with the child's own
// status, instead of waiting for the helper.
TEST_F(ProcessTest, ExitOfTheChildEndsWhatItLeftBehind) {
  struct Case {
    std::string name;
    // In both scripts the sleep inherits the pipes, so they see no end of file for 100 s after the
    // shell has exited. setsid puts the helper outside the group, where a kill of the group does
    // not reach it. As a background job it is no group leader, so setsid does not fork and $!
    // remains the pid of the sleep.
    std::string body;
    bool helperSurvives;  // it left the group, so only the wait for it is cut short
  };
  std::vector<Case> cases = {
      {"helper in the group", "sleep 100 &\necho $!\nexit 3", false},
      {"helper in a session of its own", "setsid sleep 100 &\necho $!\nexit 3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t helper = 0;
    Command cmd{.program = script("leaver", c.body),
                .on_line = [&](std::string_view line) { helper = std::stoi(std::string(line)); },
                .end_group_on_exit = true};
    auto start = SteadyClock::now();
    ProcessOutcome out = run_process(Context::background(), cmd);
    EXPECT_LT(SteadyClock::now() - start, 30s);
    EXPECT_EQ(out.how, Termination::kExited);
    // The status is that of the script, even though its helper was killed or abandoned afterwards.
    EXPECT_EQ(out.exit_code, 3);
    EXPECT_FALSE(out.killed_by_context);
    ASSERT_GT(helper, 0);
    if (c.helperSurvives) {
      EXPECT_NE(harbinet::testing::ProcessState(helper), 0);
      // Nothing else ends this helper, and it would otherwise go on for the rest of its 100 s. The
      // kill has to come after the check that it is still alive.
      kill(helper, SIGKILL);
    } else {
      EXPECT_TRUE(harbinet::testing::WaitProcessGone(helper)) << "helper " << helper << " survived";
    }
  }
}

// A child that hands its output to someone else (a daemon, a redirect) and keeps running
// has closed both pipes long before it exits; the context must still end it.
TEST_F(ProcessTest, EndOfContextKillsAChildThatClosedItsOutput) {
  // The exec replaces the shell's own descriptors, so the runner sees end of file on both pipes
  // while the child has 20 s to go. If it then waited for the exit without watching the context,
  // the child would end normally and killed_by_context would be false.
  std::string prog = script("quiet", "exec >/dev/null 2>&1 </dev/null\nsleep 20");
  auto [ctx, cancel] = with_timeout(Context::background(), 300ms);
  ProcessOutcome out = run_process(ctx, {.program = prog});
  EXPECT_TRUE(out.killed_by_context);
  EXPECT_EQ(out.how, Termination::kSignaled);
  EXPECT_EQ(out.signal, SIGKILL);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->message(), "signal: killed: context deadline exceeded");
  cancel();
}

// With a grace the group gets SIGTERM first: a child that ends what it started elsewhere
// (in a session of its own) can do so; one that does not end within the grace, with its
// output open or closed, gets SIGKILL.
TEST_F(ProcessTest, TermGraceSendsSIGTERMFirst) {
  struct Case {
    std::string name;
    std::string body;
    Termination how;
    // Holds the exit code when how is kExited and the signal number when it is kSignaled.
    int signalOrCode;
  };
  // The scripts end in wait because a shell runs a trap during wait at once, but after a
  // foreground command only when that command is done. An ignored signal stays ignored in programs
  // started later, so after trap '' TERM the sleep survives SIGTERM too, and SIGKILL has to end
  // both.
  const std::vector<Case> cases = {
      {"ends on SIGTERM and ends what it started",
       "setsid sleep 100 &\nhelper=$!\ntrap 'kill $helper; exit 7' TERM\necho $helper\nwait",
       Termination::kExited, 7},
      {"ignores SIGTERM", "trap '' TERM\nsleep 100 &\necho $!\nwait", Termination::kSignaled,
       SIGKILL},
      {"ignores SIGTERM with its output closed",
       "trap '' TERM\nsleep 100 &\necho $!\nexec >/dev/null 2>&1\nwait", Termination::kSignaled,
       SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = with_cancel(Context::background());
    pid_t helper = 0;
    Command cmd{.program = script("termer", c.body),
                .on_line =
                    [&, cancel = cancel](std::string_view line) {
                      helper = std::stoi(std::string(line));
                      cancel();
                    },
                .term_grace = std::chrono::milliseconds(500)};
    const auto start = SteadyClock::now();
    ProcessOutcome out = run_process(ctx, cmd);
    const auto took = SteadyClock::now() - start;
    EXPECT_LT(took, 30s);
    // True even for the script that exits by itself with 7: the flag records that the context
    // ended the run, while how and exit_code describe what the child made of SIGTERM.
    EXPECT_TRUE(out.killed_by_context);
    EXPECT_EQ(out.how, c.how);
    if (c.how == Termination::kExited) {
      EXPECT_EQ(out.exit_code, c.signalOrCode);
    } else {
      EXPECT_EQ(out.signal, c.signalOrCode);
      // The clock started before the cancel, so the time taken must cover the whole grace. The
      // case that exits has no lower bound, since the runner need not sit out the grace.
      EXPECT_GE(took, 500ms) << "SIGKILL came before the grace was over";
    }
    ASSERT_TRUE(out.error.has_value());
    EXPECT_TRUE(is(*out.error, ErrCanceled)) << out.error->message();
    ASSERT_GT(helper, 0);
    // The first helper is outside the group and dies through the script's trap; the other two are
    // in the group and die with it.
    EXPECT_TRUE(harbinet::testing::WaitProcessGone(helper)) << "helper " << helper << " survived";
  }
}

TEST_F(ProcessTest, EndedContextStartsNothing) {
  auto [ctx, cancel] = with_cancel(Context::background());
  cancel();
  // The file would appear if the child had run even briefly, which the outcome's fields alone
  // could not rule out.
  std::string marker = dir_.sub("ran");
  ProcessOutcome out = run_process(ctx, {.program = "touch", .args = {marker}});
  EXPECT_EQ(out.how, Termination::kNotStarted);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_TRUE(is(*out.error, ErrCanceled));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ProcessTest, StderrKeepsItsTail) {
  struct Case {
    size_t size;
    bool truncated;
  };
  // 65536 bytes must still be kept whole, while 70000 lose their beginning.
  for (const Case& c : std::vector<Case>{{100, false}, {65536, false}, {70000, true}}) {
    SCOPED_TRACE(c.size);
    std::string text = pattern(c.size);
    // The bytes go through a file because the pattern holds NUL bytes and quotes that shell text
    // could not carry.
    WriteFile(dir_.sub("err.bin"), text);
    ProcessOutcome out =
        run_process(Context::background(),
                    {.program = script("err", "cat '" + dir_.sub("err.bin") + "' >&2\nexit 1")});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.stderr_truncated, c.truncated);
    // keep is never larger than the size, so the subtraction below cannot wrap. For 100 bytes the
    // offset is 0 and the whole text is compared.
    size_t keep = std::min(c.size, kStderrTailLimit);
    EXPECT_TRUE(out.stderr_tail == text.substr(c.size - keep)) << "tail differs";
  }
}

TEST_F(ProcessTest, DirectoryAndEnvironmentAreHonoured) {
  ProcessOutcome pwd = run_process(Context::background(), {.program = "pwd", .dir = dir_.sub("")});
  ASSERT_TRUE(pwd.ok());
  // pwd prints the path with symbolic links resolved, and the temporary directory may be reached
  // through one, hence canonical().
  EXPECT_EQ(pwd.stdout_data, std::filesystem::canonical(dir_.path()).string() + "\n");

  ProcessOutcome env = run_process(
      Context::background(),
      {.program = "env", .env = std::vector<std::string>{"FOO=1", "BAR=x", "FOO=2", "NOEQUALS"}});
  ASSERT_TRUE(env.ok());
  // A given env replaces the inherited one completely. Of the two FOO entries the last wins, which
  // leaves it after BAR, and the entry without "=" is dropped.
  EXPECT_EQ(env.stdout_data, "BAR=x\nFOO=2\n");

  harbinet::testing::ScopedEnv inherited("HARBINET_PROCESS_TEST", "inherited");
  // Without env the child inherits the runner's environment, including the variable set just
  // above.
  ProcessOutcome all = run_process(Context::background(), {.program = "env"});
  ASSERT_TRUE(all.ok());
  auto lines = splitLines(all.stdout_data);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "HARBINET_PROCESS_TEST=inherited"), lines.end());
}

TEST_F(ProcessTest, ChildGetsOnlyStandardDescriptorsAndItsOwnGroup) {
  // A descriptor without close-on-exec, as a careless library might leave one.
  int leaked = fcntl(STDERR_FILENO, F_DUPFD, 100);
  // F_DUPFD returns the lowest free descriptor from 100 upwards and leaves close-on-exec off. A
  // failure gives -1 and is caught here as well.
  ASSERT_GE(leaked, 100);
  ProcessOutcome fds =
      run_process(Context::background(), {.program = "ls", .args = {"/proc/self/fd"}});
  close(leaked);
  ASSERT_TRUE(fds.ok());
  // ls itself holds one more descriptor for the directory it lists.
  EXPECT_EQ(splitLines(fds.stdout_data), (std::vector<std::string>{"0", "1", "2", "3"}));

  ProcessOutcome stat =
      run_process(Context::background(), {.program = "cat", .args = {"/proc/self/stat"}});
  ASSERT_TRUE(stat.ok());
  // The program name stands in parentheses and may itself contain spaces or a ")", so fields are
  // counted from the last one. In "123 (cat) R 100 123" that is index 8, and skipping two
  // characters lands on the state "R".
  std::istringstream in(stat.stdout_data.substr(stat.stdout_data.rfind(')') + 2));
  std::string state;
  pid_t ppid = 0, pgrp = 0;
  in >> state >> ppid >> pgrp;
  pid_t pid = std::stoi(stat.stdout_data);
  // A group id equal to the pid means the child leads its own group, so a signal to that group
  // does not hit the test process.
  EXPECT_EQ(pgrp, pid);
  EXPECT_NE(pgrp, getpgrp());
}

TEST_F(ProcessTest, RelativeProgramIsTakenFromTheRunnersDirectory) {
  // The child runs in another directory; "./x" must still mean the runner's ./x.
  std::string prog = script("hello", "echo hello");
  auto rel = std::filesystem::relative(prog);
  // A name without a slash would be searched in $PATH and would not test relative paths at all.
  ASSERT_NE(rel.string().find('/'), std::string::npos);
  // "../x/hello" stays as it is, while "x/hello" becomes "./x/hello".
  std::string relative = rel.string().starts_with(".") ? rel.string() : "./" + rel.string();
  ProcessOutcome out = run_process(Context::background(), {.program = relative, .dir = "/"});
  ASSERT_TRUE(out.ok()) << out.error->message();
  EXPECT_EQ(out.stdout_data, "hello\n");
}

}  // namespace
}  // namespace harbinet::base
