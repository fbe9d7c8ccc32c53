// The child-process runner: posix_spawn set-up, the poll() loop over the child's standard
// streams, the kill on cancellation and the reading of the exit status.
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "base/environ.h"
#include "base/look_path.h"
#include "base/os_error.h"
#include "base/signals.h"
#include "base/tail_buffer.h"

namespace harbinet::base {

std::string ExitError::message() const {
  if (signal == 0) return "exit status " + std::to_string(exit_code);
  std::string text = "signal: " + signal_name(signal);
  if (core_dumped) text += " (core dumped)";
  return text;
}

Status ProcessOutcome::status() const {
  if (error) return fail(*error);
  return {};
}

namespace {

// How long the runner keeps reading after it killed the group on cancellation. Only a
// process that left the group can still hold a pipe by then.
constexpr auto kKillGrace = std::chrono::seconds(1);
constexpr size_t kChunk = 65536;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Moves fd above 0..2 so that dup2 onto the standard descriptors in the child never meets
// itself (which would leave close-on-exec set).
Result<Fd> aboveStdio(Fd fd) {
  if (fd.get() > 2) return fd;
  int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(os_error("fcntl", "", errno));
  return Fd(moved);
}

struct Pipe {
  Fd read;
  Fd write;
};

// A close-on-exec pipe whose `ours` end is non-blocking.
Result<Pipe> makePipe(bool oursIsRead) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(os_error("pipe", "", errno));
  Pipe p{Fd(fds[0]), Fd(fds[1])};
  auto r = aboveStdio(std::move(p.read));
  if (!r) return fail(r.error());
  auto w = aboveStdio(std::move(p.write));
  if (!w) return fail(w.error());
  p.read = std::move(*r);
  p.write = std::move(*w);
  int ours = oursIsRead ? p.read.get() : p.write.get();
  if (fcntl(ours, F_SETFL, fcntl(ours, F_GETFL) | O_NONBLOCK) != 0) {
    return fail(os_error("fcntl", "", errno));
  }
  return p;
}

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The streams of a started child, as seen from the runner.
struct Child {
  pid_t pid = -1;
  Fd stdinW;  // invalid when stdin is /dev/null
  Fd stdoutR;
  Fd stderrR;
  Fd exitFd;  // readable once the child has exited; only with Command::end_group_on_exit
};

class SpawnAttrs {
 public:
  SpawnAttrs() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttrs() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
};

// Starts the program at path. The error is the whole start failure, in Go's words.
Result<Child> spawnChild(const Command& cmd, const std::string& path) {
  for (const auto& a : cmd.args) {
    if (hasNul(a)) return fail(os_error("fork/exec", path, EINVAL));
  }
  std::vector<std::string> env = cmd.env ? dedup_env(*cmd.env) : current_environ();
  for (const auto& kv : env) {
    if (hasNul(kv)) return fail(os_error("fork/exec", path, EINVAL));
  }
  if (!cmd.dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(cmd.dir, ec)) {
      int err = ec ? ec.value() : ENOTDIR;
      return fail(os_error("chdir", cmd.dir, err));
    }
  }

  Child child;
  Fd devNull;
  Pipe in;
  if (cmd.stdin_data.empty()) {
    auto f = aboveStdio(Fd(open("/dev/null", O_RDONLY | O_CLOEXEC)));
    if (!f || !f->valid()) return fail(os_error("open", "/dev/null", errno));
    devNull = std::move(*f);
  } else {
    auto p = makePipe(false);
    if (!p) return fail(p.error());
    in = std::move(*p);
  }
  auto out = makePipe(true);
  if (!out) return fail(out.error());
  auto err = makePipe(true);
  if (!err) return fail(err.error());

  SpawnAttrs sa;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&sa.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&sa.attr, 0);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawn_file_actions_adddup2(&sa.actions, devNull.valid() ? devNull.get() : in.read.get(), 0);
  posix_spawn_file_actions_adddup2(&sa.actions, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&sa.actions, err->write.get(), 2);
  // Everything is opened close-on-exec here, but libraries may not be as careful.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&sa.actions, cmd.dir.c_str());

  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& kv : env) envp.push_back(const_cast<char*>(kv.c_str()));
  envp.push_back(nullptr);

  int rc = posix_spawn(&child.pid, path.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0) return fail(os_error("fork/exec", path, rc));
  child.stdinW = std::move(in.write);
  child.stdoutR = std::move(out->read);
  child.stderrR = std::move(err->read);
  if (cmd.end_group_on_exit) {
    // Without pidfds (kernels before 5.3) the exit is not seen early: the call then waits
    // for the pipes as without the option.
    child.exitFd = Fd(static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0)));
  }
  return child;
}

// Kills and reaps the child if the call leaves early (an exception from on_line), so that
// no child outlives run_process.
struct ChildReaper {
  pid_t pid;
  bool reaped = false;
  ~ChildReaper() {
    if (reaped) return;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
};

// Blocks SIGPIPE in this thread while standard input is written, so that a child that
// stops reading gives EPIPE instead of ending the runner, whatever the process-wide
// disposition. A SIGPIPE raised meanwhile is taken back before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlock() {
    if (sawEpipe && sigismember(&old_, SIGPIPE) == 0) {
      timespec zero{};
      sigtimedwait(&set_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  bool sawEpipe = false;

 private:
  sigset_t set_;
  sigset_t old_;
};

// Cuts standard output into lines for Command::on_line, holding at most max_line bytes
// of a line that is still incomplete.
class LineSplitter {
 public:
  LineSplitter(const std::function<void(std::string_view)>& fn, size_t maxLine)
      : fn_(fn), maxLine_(maxLine) {}

  void feed(std::string_view data) {
    size_t nl;
    while ((nl = data.find('\n')) != std::string_view::npos) {
      std::string_view piece = data.substr(0, nl);
      data.remove_prefix(nl + 1);
      if (partial_.empty() && !cutting_ && piece.size() <= maxLine_) {
        fn_(piece);
        continue;
      }
      if (!cutting_) hold(piece);
      cutting_ = false;
      deliver();
    }
    if (!cutting_) hold(data);
  }

  // Hands over the last line when it had no line feed.
  void finish(ProcessOutcome& out) {
    if (partial_.empty()) return;
    out.last_line_unterminated = true;
    deliver();
  }

  size_t cut() const { return cut_; }

 private:
  // Appends to the incomplete line up to the limit; past it the line is cut and the rest
  // of it is skipped.
  void hold(std::string_view piece) {
    size_t room = maxLine_ - partial_.size();
    if (piece.size() <= room) {
      partial_.append(piece);
      return;
    }
    partial_.append(piece.substr(0, room));
    ++cut_;
    cutting_ = true;
  }

  void deliver() {
    std::string line = std::move(partial_);
    partial_.clear();
    fn_(line);
  }

  const std::function<void(std::string_view)>& fn_;
  size_t maxLine_;
  std::string partial_;
  // The current line was cut: its bytes are dropped up to the next line feed.
  bool cutting_ = false;
  size_t cut_ = 0;
};

// Moves bytes between the runner and the child until both output pipes are closed, or
// until the grace after a kill has passed.
class StreamPump {
 public:
  StreamPump(const Command& cmd, Child& child, int wakeFd, const std::atomic<bool>& killed)
      : cmd_(cmd),
        child_(child),
        wakeFd_(wakeFd),
        killed_(killed),
        stderr_(cmd.stderr_limit),
        lines_(cmd.on_line, cmd.max_line),
        buf_(kChunk) {}

  void run(ProcessOutcome& out) {
    std::optional<SigpipeBlock> sigpipe;
    if (child_.stdinW.valid()) sigpipe.emplace();
    std::optional<SteadyTime> giveUpAt;
    while (child_.stdoutR.valid() || child_.stderrR.valid()) {
      if (killed_.load() && !giveUpAt && !killAt_) {
        child_.stdinW.reset();
        if (cmd_.term_grace.count() > 0) {
          killAt_ = SteadyClock::now() + cmd_.term_grace;
        } else {
          giveUpAt = SteadyClock::now() + kKillGrace;
        }
      }
      if (killAt_ && SteadyClock::now() >= *killAt_) {
        killGroup();
        giveUpAt = SteadyClock::now() + kKillGrace;
      }
      if (exited_ && !giveUpAt) {
        // The child is not reaped yet, so its group id is still its own to signal.
        kill(-child_.pid, SIGKILL);
        killAt_.reset();
        giveUpAt = SteadyClock::now() + kKillGrace;
        child_.stdinW.reset();
      }
      int timeout = -1;
      if (giveUpAt) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*giveUpAt - SteadyClock::now());
        if (left.count() <= 0) break;
        timeout = static_cast<int>(left.count());
      } else if (killAt_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*killAt_ - SteadyClock::now());
        timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
      }
      std::array<pollfd, 5> fds = {
          pollfd{stdinWritten_ ? -1 : child_.stdinW.get(), POLLOUT, 0},
          pollfd{child_.stdoutR.get(), POLLIN, 0}, pollfd{child_.stderrR.get(), POLLIN, 0},
          pollfd{wakeFd_, POLLIN, 0}, pollfd{exited_ ? -1 : child_.exitFd.get(), POLLIN, 0}};
      if (poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        break;  // only EFAULT/EINVAL/ENOMEM: give the child up rather than spin
      }
      if (fds[3].revents != 0) {
        uint64_t n;
        ssize_t r = read(wakeFd_, &n, sizeof n);
        (void)r;
      }
      if (fds[0].revents != 0) writeStdin(sigpipe);
      if (fds[1].revents != 0) readStdout(out);
      if (fds[2].revents != 0) readStderr();
      if (fds[4].revents != 0) exited_ = true;
    }
    if (cmd_.on_line) {
      lines_.finish(out);
      out.lines_cut = lines_.cut();
    }
    out.stderr_tail = stderr_.str();
    out.stderr_truncated = stderr_.dropped();
  }

  // After a SIGTERM whose grace has not run out: the time of the SIGKILL still owed.
  std::optional<SteadyTime> pendingKill() const { return killAt_; }

 private:
  void killGroup() {
    kill(-child_.pid, SIGKILL);
    kill(child_.pid, SIGKILL);
    killAt_.reset();
  }

  void writeStdin(std::optional<SigpipeBlock>& sigpipe) {
    std::string_view rest = std::string_view(cmd_.stdin_data).substr(written_);
    ssize_t n = write(child_.stdinW.get(), rest.data(), std::min(rest.size(), kChunk));
    if (n > 0) written_ += static_cast<size_t>(n);
    if (n < 0 && errno == EPIPE && sigpipe) sigpipe->sawEpipe = true;
    bool failed = n < 0 && errno != EAGAIN && errno != EINTR;
    if (failed) {
      child_.stdinW.reset();
    } else if (written_ == cmd_.stdin_data.size()) {
      stdinWritten_ = true;
      if (!cmd_.keep_stdin_open) child_.stdinW.reset();
    }
  }

  // One read per wake-up keeps the two pipes fair; false at end of file.
  std::optional<std::string_view> readSome(Fd& fd) {
    ssize_t n = read(fd.get(), buf_.data(), buf_.size());
    if (n > 0) return std::string_view(buf_.data(), static_cast<size_t>(n));
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return std::string_view();
    fd.reset();
    return std::nullopt;
  }

  void readStdout(ProcessOutcome& out) {
    auto data = readSome(child_.stdoutR);
    if (!data || data->empty()) return;
    if (cmd_.on_line) {
      lines_.feed(*data);
    } else {
      out.stdout_data.append(*data);
    }
  }

  void readStderr() {
    auto data = readSome(child_.stderrR);
    if (data) stderr_.write(*data);
  }

  const Command& cmd_;
  Child& child_;
  int wakeFd_;
  const std::atomic<bool>& killed_;
  TailBuffer stderr_;
  LineSplitter lines_;
  // The child has exited (seen through its pidfd, with Command::end_group_on_exit).
  bool exited_ = false;
  std::optional<SteadyTime> killAt_;
  std::vector<char> buf_;
  size_t written_ = 0;
  // All of stdin_data is written: with keep_stdin_open the pipe stays, but is no longer
  // polled for room (it always has some, and the loop would spin).
  bool stdinWritten_ = false;
};

// Resolves a relative program path against the runner's directory, so that the child's
// own working directory does not change what runs.
std::string absoluteProgram(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.string();
}

Error exitErrorOf(int status) {
  ExitError e;
  if (WIFSIGNALED(status)) {
    e.signal = WTERMSIG(status);
    e.core_dumped = WCOREDUMP(status);
  } else {
    e.exit_code = WEXITSTATUS(status);
  }
  return Error::of(e);
}

void recordStatus(const Context& ctx, int status, ProcessOutcome& out) {
  if (WIFSIGNALED(status)) {
    out.how = Termination::kSignaled;
    out.signal = WTERMSIG(status);
  } else {
    out.how = Termination::kExited;
    out.exit_code = WEXITSTATUS(status);
    if (out.exit_code == 0) return;
  }
  Error exitErr = exitErrorOf(status);
  std::optional<Error> ctxErr = ctx.err();
  if (out.killed_by_context && ctxErr) {
    out.error =
        Error::withCause(exitErr.message() + ": " + ctxErr->message(), join({exitErr, *ctxErr}));
  } else {
    out.error = exitErr;
  }
}

}  // namespace

ProcessOutcome run_process(const Context& ctx, const Command& cmd) {
  ProcessOutcome out;
  if (auto e = ctx.err()) {
    out.error = *e;
    return out;
  }
  auto path = look_path(cmd.program);
  if (!path) {
    out.error = path.error();
    return out;
  }
  auto child = spawnChild(cmd, absoluteProgram(*path));
  if (!child) {
    out.error = child.error();
    return out;
  }
  out.how = Termination::kExited;
  ChildReaper reaper{child->pid};

  // A context that can never end needs no wake-up descriptor and no hook.
  Fd wake;
  std::atomic<bool> killed{false};
  CancelHook hook;
  if (ctx.stop_token().stop_possible()) {
    wake = Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    int wakeFd = wake.get();
    pid_t pid = child->pid;
    // The child is reaped only after this hook is gone, so its pid (and the group id) cannot
    // have been reused by the time the hook kills.
    const int sig = cmd.term_grace.count() > 0 ? SIGTERM : SIGKILL;
    hook = ctx.on_cancel([pid, wakeFd, sig, &killed] {
      killed.store(true);
      kill(-pid, sig);
      kill(pid, sig);
      uint64_t one = 1;
      if (wakeFd >= 0) {
        ssize_t n = write(wakeFd, &one, sizeof one);
        (void)n;
      }
    });
  }

  StreamPump pump(cmd, *child, wake.get(), killed);
  pump.run(out);
  if (auto killAt = pump.pendingKill()) {
    // The pipes closed within the grace; the child may still be ending, or ignore SIGTERM.
    Fd exit(static_cast<int>(syscall(SYS_pidfd_open, child->pid, 0)));
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*killAt - SteadyClock::now());
    pollfd p{exit.get(), POLLIN, 0};
    int ready;
    while ((ready = poll(&p, exit.valid() ? 1 : 0,
                         static_cast<int>(std::max<int64_t>(left.count(), 0)))) < 0 &&
           errno == EINTR) {
    }
    // Whatever of the group outlived the grace or the child is of no use now; the child is
    // not reaped yet, so the group id is still its own.
    (void)ready;
    kill(-child->pid, SIGKILL);
    kill(child->pid, SIGKILL);
  }
  child->stdinW.reset();
  child->stdoutR.reset();
  child->stderrR.reset();

  // A child may close its pipes long before it exits (it redirected them, or handed them to
  // a daemon), so the context must still be able to end it here. Waiting without reaping
  // keeps the pid (and so the group id) ours until the hook is gone.
  siginfo_t info{};
  int waited;
  while ((waited = waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT)) < 0 &&
         errno == EINTR) {
  }
  const int waitErr = errno;
  hook.reset();
  out.killed_by_context = killed.load();
  if (waited < 0) {
    // The child is no longer ours to wait for (someone else reaped it); its pid may be in
    // use again, so the reaper must not signal it.
    reaper.reaped = true;
    out.error = os_error("wait", "", waitErr);
    return out;
  }

  int status = 0;
  pid_t got;
  while ((got = waitpid(child->pid, &status, 0)) < 0 && errno == EINTR) {
  }
  reaper.reaped = true;
  if (got < 0) {
    out.error = os_error("wait", "", errno);
    return out;
  }
  recordStatus(ctx, status, out);
  return out;
}

}  // namespace harbinet::base
