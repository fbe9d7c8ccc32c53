// Child processes for end-to-end tests, with posix_spawn and a poll loop over both pipes.
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace harbinet::testing {
namespace {

constexpr int kSilenceLimitMs = 60'000;

std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "KELDRA_", 7) == 0) continue;
    std::string entry = *e;
    if (extra.contains(entry.substr(0, entry.find('=')))) continue;
    env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Starts run.path with its arguments and the test environment; posix_spawn's result.
int spawn(const ProgramRun& run, const posix_spawn_file_actions_t& actions, pid_t& pid) {
  std::vector<std::string> argv = {run.path};
  argv.insert(argv.end(), run.args.begin(), run.args.end());
  std::vector<std::string> env = childEnvironment(run.env);
  std::vector<char*> argvPtrs = pointers(argv);
  std::vector<char*> envPtrs = pointers(env);
  return posix_spawn(&pid, run.path.c_str(), &actions, nullptr, argvPtrs.data(), envPtrs.data());
}

// Reads both pipes until each reaches end of file; false when the child stays silent too long.
bool drain(int outFd, int errFd, std::string& out, std::string& err) {
  struct Stream {
    int fd;
    std::string* sink;
  };
  std::vector<Stream> open;
  if (outFd >= 0) open.push_back({outFd, &out});
  open.push_back({errFd, &err});
  while (!open.empty()) {
    std::vector<pollfd> fds;
    for (const Stream& s : open) fds.push_back({s.fd, POLLIN, 0});
    int n = poll(fds.data(), fds.size(), kSilenceLimitMs);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        open[i].sink->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  return true;
}

}  // namespace

ProgramResult RunProgram(const ProgramRun& run) {
  ProgramResult result;
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (pipe2(errPipe, O_CLOEXEC) != 0) return result;
  if (!run.stdoutToDevNull && pipe2(outPipe, O_CLOEXEC) != 0) {
    close(errPipe[0]);
    close(errPipe[1]);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (run.stdoutToDevNull) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

  pid_t pid = -1;
  int rc = spawn(run, actions, pid);
  posix_spawn_file_actions_destroy(&actions);
  if (outPipe[1] >= 0) close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    if (outPipe[0] >= 0) close(outPipe[0]);
    close(errPipe[0]);
    result.err = std::string("spawn failed: ") + std::strerror(rc);
    return result;
  }
  if (run.onStart) run.onStart(pid);

  bool ended = drain(outPipe[0], errPipe[0], result.out, result.err);
  if (outPipe[0] >= 0) close(outPipe[0]);
  close(errPipe[0]);
  if (!ended) kill(pid, SIGKILL);

  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (!ended) return result;
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.status = 128 + WTERMSIG(wstatus);
  }
  return result;
}

RunningProgram::RunningProgram(const ProgramRun& run, std::filesystem::path errFile)
    : errFile_(std::move(errFile)) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (spawn(run, actions, pid) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

RunningProgram::~RunningProgram() {
  if (pid_ > 0 && !reap(false)) {
    kill(pid_, SIGKILL);
    reap(true);
  }
}

std::string RunningProgram::err() const {
  std::ifstream in(errFile_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool RunningProgram::reap(bool block) {
  if (status_ >= 0) return true;
  int wstatus = 0;
  pid_t got = 0;
  do {
    got = waitpid(pid_, &wstatus, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got != pid_) return false;
  status_ = WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : WEXITSTATUS(wstatus);
  return true;
}

bool RunningProgram::waitForErr(std::string_view text, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    // Read the status first: a child that ended has written all it will write.
    const bool ended = pid_ <= 0 || reap(false);
    if (err().find(text) != std::string::npos) return true;
    if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void RunningProgram::signal(int sig) const {
  if (pid_ > 0 && status_ < 0) kill(pid_, sig);
}

int RunningProgram::wait(std::chrono::milliseconds patience) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      reap(true);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

}  // namespace harbinet::testing
