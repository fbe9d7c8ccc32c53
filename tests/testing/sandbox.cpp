// The sandbox test fixture: starting keldra-sandbox with posix_spawn, reading its address,
// stopping it, and calling its control surface.
#include "testing/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "testing/temp_dir.h"

// POSIX leaves this declaration to the program. spawn() passes it on, so the child gets the
// environment as the test has it at that moment.
extern char** environ;

namespace harbinet::testing {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A file descriptor closed when it goes away.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so exactly one object closes the descriptor.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    // Marking it closed lets reset() be called early and again by the destructor without closing a
    // number that has since been reused.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string errnoText(int err) { return std::strerror(err); }

// With SIGPIPE ignored, writing to a connection whose other end is gone fails with an error
// instead of ending the test process.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

base::Result<std::pair<Fd, Fd>> makePipe() {
  int p[2];
  // O_CLOEXEC keeps both ends out of spawned programs. A child that inherited a write end would
  // hold the pipe open, and its reader would not see the end of the stream.
  if (pipe2(p, O_CLOEXEC) != 0) return base::fail("pipe: " + errnoText(errno));
  return std::pair<Fd, Fd>(Fd(p[0]), Fd(p[1]));
}

// Starts binary with args; its standard output and error go to outFd and errFd.
base::Result<pid_t> spawn(const std::string& binary, const std::vector<std::string>& args,
                          int outFd, int errFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is empty, so the child cannot wait on or take input from the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicates at 1 and 2 do not carry close-on-exec, so they survive the exec while the
  // originals do not.
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);

  // The test process may block or ignore signals (it ignores SIGPIPE); the child starts
  // from the defaults so that SIGTERM stops it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default set take effect only with these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // The pointers borrow from binary and args, which must stay unchanged until posix_spawn returns.
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn does not search PATH, and it returns the error number, which is why rc and not
  // errno is reported below.
  int rc = posix_spawn(&pid, binary.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::fail("starting " + binary + ": " + errnoText(rc));
  return pid;
}

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention: a program ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits up to patience for pid to end, then kills it. Returns its exit code.
int reap(pid_t pid, milliseconds patience) {
  int status = 0;
  // A pidfd becomes readable when the process ends, so poll can wait for that with a timeout. The
  // process stays a zombie until waitpid, so its pid cannot be reused before the kill.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
    int ready = poll(&p, 1, static_cast<int>(patience.count()));
    close(pidfd);
    // A timeout and a poll error both lead to the kill, so the blocking waitpid below has an end
    // to wait for.
    if (ready <= 0) kill(pid, SIGKILL);
  } else {
    // No pidfd (an old kernel): look again at short intervals until the deadline.
    auto deadline = Clock::now() + patience;
    while (true) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      // The status has been collected here; a second waitpid would fail and lose it.
      if (r == pid) return exitCodeOf(status);
      if (r < 0 && errno != EINTR) return -1;
      if (Clock::now() >= deadline) {
        kill(pid, SIGKILL);
        break;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return exitCodeOf(status);
}

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  // Never negative, because poll takes a negative timeout as no limit at all.
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads from fd until a line feed, the end of the stream or the deadline.
std::optional<std::string> readLine(int fd, Clock::time_point deadline) {
  std::string line;
  char c = 0;
  while (true) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int ready = poll(&p, 1, msLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // The deadline covers the whole line, not each byte: every round polls with only the time that
    // is left.
    if (ready <= 0) return std::nullopt;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // A stream that ends before a line feed gives nothing, even if part of a line was read.
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

std::string DefaultSandboxBinary() { return HARBINET_SANDBOX_BINARY; }

struct Sandbox::Impl {
  std::unique_ptr<TempDir> dir;
  std::string stderrPath;
  std::string url;
  int port = 0;
  pid_t pid = -1;
  // Empty until stop() has reaped the program; from then on the pid may belong to another process.
  std::optional<int> exitCode;

  std::optional<nlohmann::json> call(const std::string& method, const std::string& path,
                                     const nlohmann::json* body);
};

// Sends one request on a fresh client. No connection, a status outside 200 to 299 or a body that
// is not JSON each adds a test failure and gives nullopt, which the public methods turn into a
// JSON null.
std::optional<nlohmann::json> Sandbox::Impl::call(const std::string& method,
                                                  const std::string& path,
                                                  const nlohmann::json* body) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(30);
  std::string text = body ? body->dump() : "";
  auto send = [&]() -> httplib::Result {
    if (method == "GET") return client.Get(path.c_str());
    if (method == "POST") return client.Post(path.c_str(), text, "application/json");
    if (method == "PUT") return client.Put(path.c_str(), text, "application/json");
    // Any method other than the three above is sent as DELETE.
    return client.Delete(path.c_str());
  };
  httplib::Result res = send();
  if (!res) {
    ADD_FAILURE() << "sandbox control call " << method << " " << path
                  << " failed: " << httplib::to_string(res.error());
    return std::nullopt;
  }
  if (res->status < 200 || res->status > 299) {
    ADD_FAILURE() << "sandbox control call " << method << " " << path << " answered " << res->status
                  << ": " << res->body;
    return std::nullopt;
  }
  nlohmann::json out = nlohmann::json::parse(res->body, nullptr, false);
  // An empty body does not parse either, so DELETE calls also need a JSON answer to succeed.
  if (out.is_discarded()) {
    ADD_FAILURE() << "sandbox control call " << method << " " << path
                  << " answered no JSON: " << res->body;
    return std::nullopt;
  }
  return out;
}

base::Result<Sandbox> Sandbox::Start(SandboxOptions options) {
  ignoreSigpipe();
  auto impl = std::make_unique<Impl>();
  impl->dir = std::make_unique<TempDir>();

  // Port 0 makes the system choose a free port, so sandboxes can run side by side; the real
  // address comes from the first line of output.
  std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
  std::string seed = options.seed_file;
  // Inline JSON wins over seed_file when both are given.
  if (!options.seed_json.empty()) {
    seed = impl->dir->sub("seed.json");
    WriteFile(seed, options.seed_json, 0600);
  }
  if (!seed.empty()) args.insert(args.end(), {"--seed", seed});
  if (options.quiet) args.push_back("--quiet");
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());

  impl->stderrPath = impl->dir->sub("stderr.log");
  // Standard error goes to a file, so the program cannot block on a full pipe nobody reads, and
  // the text is there for failure messages.
  Fd errFile(open(impl->stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (errFile.get() < 0)
    return base::fail("creating " + impl->stderrPath + ": " + errnoText(errno));
  auto out = makePipe();
  if (!out) return base::fail(out.error());
  auto pid = spawn(options.binary, args, out->second.get(), errFile.get());
  if (!pid) return base::fail(pid.error());
  impl->pid = *pid;
  // The parent's copy of the write end must go, or a program that dies early would leave readLine
  // waiting the full 30 seconds instead of seeing the end of the stream.
  out->second.reset();
  errFile.reset();

  auto line = readLine(out->first.get(), Clock::now() + std::chrono::seconds(30));
  size_t colon = line ? line->rfind(':') : std::string::npos;
  if (!line || !line->starts_with("http://") || colon == std::string::npos) {
    // Reaping first leaves no process behind and supplies the status for the message; one that has
    // to be killed after five seconds shows 137.
    int code = reap(impl->pid, milliseconds(5000));
    return base::fail("keldra-sandbox did not start (exit status " + std::to_string(code) +
                      "): " + ReadFile(impl->stderrPath));
  }
  impl->url = *line;
  impl->port = std::atoi(line->c_str() + colon + 1);
  return Sandbox(std::move(impl));
}

Sandbox::Sandbox(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The source loses its Impl: its destructor then does nothing, and its other methods must not be
// called.
Sandbox::Sandbox(Sandbox&&) noexcept = default;
Sandbox& Sandbox::operator=(Sandbox&&) noexcept = default;

Sandbox::~Sandbox() {
  if (!impl_ || !running()) return;
  int code = stop();
  // A non-zero exit fails the test, even if the test did not look at the program's end itself.
  if (code != 0) {
    ADD_FAILURE() << "keldra-sandbox ended with status " << code << "; its standard error:\n"
                  << stderrText();
  }
}

const std::string& Sandbox::url() const { return impl_->url; }
int Sandbox::port() const { return impl_->port; }
pid_t Sandbox::pid() const { return impl_->pid; }
// Tells whether stop() has collected an exit code; it does not probe the process.
bool Sandbox::running() const { return !impl_->exitCode.has_value(); }
std::string Sandbox::stderrText() const { return ReadFile(impl_->stderrPath); }

int Sandbox::stop(int sig, std::chrono::seconds patience) {
  // Later calls return the stored code and send no signal, as the pid is no longer ours after
  // reaping.
  if (impl_->exitCode) return *impl_->exitCode;
  kill(impl_->pid, sig);
  impl_->exitCode = reap(impl_->pid, patience);
  return *impl_->exitCode;
}

nlohmann::json Sandbox::state() {
  return impl_->call("GET", "/_sandbox/state", nullptr).value_or(nullptr);
}

nlohmann::json Sandbox::requests() {
  return impl_->call("GET", "/_sandbox/requests", nullptr).value_or(nullptr);
}

// The answer is dropped, but a failed call still adds a test failure.
void Sandbox::clearRequests() { (void)impl_->call("DELETE", "/_sandbox/requests", nullptr); }

nlohmann::json Sandbox::addFault(const nlohmann::json& request) {
  return impl_->call("POST", "/_sandbox/faults", &request).value_or(nullptr);
}

nlohmann::json Sandbox::faults() {
  return impl_->call("GET", "/_sandbox/faults", nullptr).value_or(nullptr);
}

void Sandbox::clearFaults() { (void)impl_->call("DELETE", "/_sandbox/faults", nullptr); }

nlohmann::json Sandbox::patchAgent(std::string_view id, const nlohmann::json& patch) {
  return impl_->call("POST", "/_sandbox/agents/" + std::string(id), &patch).value_or(nullptr);
}

nlohmann::json Sandbox::createApproval(const nlohmann::json& approval) {
  return impl_->call("POST", "/_sandbox/approvals", &approval).value_or(nullptr);
}

nlohmann::json Sandbox::decideApproval(std::string_view id, std::string_view decision,
                                       std::string_view reason) {
  nlohmann::json body = nlohmann::json::object();
  // An empty reason is left out of the body, not sent as an empty string.
  if (!reason.empty()) body["reason"] = reason;
  return impl_
      ->call("POST", "/_sandbox/approvals/" + std::string(id) + "/" + std::string(decision), &body)
      .value_or(nullptr);
}

nlohmann::json Sandbox::setLoop(std::string_view board, const nlohmann::json& loop) {
  return impl_->call("PUT", "/_sandbox/boards/" + std::string(board) + "/loop", &loop)
      .value_or(nullptr);
}

nlohmann::json Sandbox::setWorkspace(std::string_view slug, const nlohmann::json& change) {
  return impl_->call("PUT", "/_sandbox/workspaces/" + std::string(slug), &change).value_or(nullptr);
}

void Sandbox::clearReservations() {
  (void)impl_->call("DELETE", "/_sandbox/reservations", nullptr);
}

nlohmann::json Sandbox::stream() {
  return impl_->call("GET", "/_sandbox/stream", nullptr).value_or(nullptr);
}

nlohmann::json Sandbox::configureStream(const nlohmann::json& settings) {
  return impl_->call("POST", "/_sandbox/stream", &settings).value_or(nullptr);
}

nlohmann::json Sandbox::emitEvent(const nlohmann::json& event) {
  return impl_->call("POST", "/_sandbox/stream/events", &event).value_or(nullptr);
}

base::Result<SandboxExit> RunSandboxToExit(const std::vector<std::string>& args,
                                           std::chrono::seconds patience,
                                           const std::string& binary) {
  ignoreSigpipe();
  auto out = makePipe();
  if (!out) return base::fail(out.error());
  auto err = makePipe();
  if (!err) return base::fail(err.error());
  auto pid = spawn(binary, args, out->second.get(), err->second.get());
  if (!pid) return base::fail(pid.error());
  // With the parent's write ends closed, each pipe reports its end once no process holds it open
  // for writing.
  out->second.reset();
  err->second.reset();

  SandboxExit run;
  auto deadline = Clock::now() + patience;
  // Both pipes are polled together, because draining one first could leave the program blocked on
  // the other when it is full.
  pollfd fds[2] = {{.fd = out->first.get(), .events = POLLIN, .revents = 0},
                   {.fd = err->first.get(), .events = POLLIN, .revents = 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    int ready = poll(fds, 2, msLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;  // the deadline: reap() below kills the program
    for (int i = 0; i < 2; ++i) {
      // A zero revents means nothing to read. Hang-ups count as well, so the read below gets to
      // see the end of the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished stream is out of the set while the other
        // goes on.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // The program gets what is left of patience: with 10 s given and the streams closed after 3 s,
  // about 7 s remain. Past the deadline this is zero, and a program still running is killed at
  // once.
  run.exit_code = reap(*pid, std::chrono::duration_cast<milliseconds>(
                                 std::max(Clock::duration::zero(), deadline - Clock::now())));
  return run;
}

}  // namespace harbinet::testing
