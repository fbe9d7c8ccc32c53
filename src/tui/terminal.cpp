// Raw mode and the alternate screen, with the restore kept ready for a crash handler.
#include "tui/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "base/os_error.h"

namespace harbinet::tui {

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// What a crash handler needs, kept in plain statics: a handler may not allocate or lock.
struct SavedTerminal {
  struct termios mode {};
  int in = -1;
  int out = -1;
  struct sigaction previous[std::size(kCrashSignals)]{};
};
SavedTerminal saved;
std::atomic<bool> active{false};

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Async-signal-safe: tcsetattr and write only.
void restoreNow() {
  if (!active.exchange(false)) return;
  writeAll(saved.out, kLeaveScreen);
  ::tcsetattr(saved.in, TCSAFLUSH, &saved.mode);
}

void onCrash(int sig) {
  const int savedErrno = errno;
  restoreNow();
  // The handler was installed with SA_RESETHAND: raising again takes the default action
  // (or the handler that was there before us, which we put back).
  for (size_t i = 0; i < std::size(kCrashSignals); ++i) {
    if (kCrashSignals[i] == sig) ::sigaction(sig, &saved.previous[i], nullptr);
  }
  errno = savedErrno;
  ::raise(sig);
}

void installCrashHandlers() {
  for (size_t i = 0; i < std::size(kCrashSignals); ++i) {
    struct sigaction sa {};
    sa.sa_handler = onCrash;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    ::sigaction(kCrashSignals[i], &sa, &saved.previous[i]);
  }
}

void removeCrashHandlers() {
  for (size_t i = 0; i < std::size(kCrashSignals); ++i) {
    ::sigaction(kCrashSignals[i], &saved.previous[i], nullptr);
  }
}

}  // namespace

base::Result<std::unique_ptr<Terminal>> Terminal::Open(int inFd, int outFd) {
  if (active.load()) return base::fail(base::Error("a terminal is already open"));
  struct termios mode {};
  if (::tcgetattr(inFd, &mode) != 0) return base::fail(base::os_error("tcgetattr", "stdin", errno));
  saved.mode = mode;
  saved.in = inFd;
  saved.out = outFd;
  struct termios raw = mode;
  ::cfmakeraw(&raw);
  if (::tcsetattr(inFd, TCSAFLUSH, &raw) != 0) {
    return base::fail(base::os_error("tcsetattr", "stdin", errno));
  }
  active.store(true);
  installCrashHandlers();
  writeAll(outFd, kEnterScreen);
  return std::unique_ptr<Terminal>(new Terminal(inFd, outFd));
}

Terminal::~Terminal() { Restore(); }

void Terminal::Restore() {
  if (restored_) return;
  restored_ = true;
  restoreNow();
  removeCrashHandlers();
}

WindowSize Terminal::Size() const {
  struct winsize ws {};
  if (::ioctl(out_, TIOCGWINSZ, &ws) != 0 && ::ioctl(in_, TIOCGWINSZ, &ws) != 0) return {};
  return {ws.ws_col, ws.ws_row};
}

}  // namespace harbinet::tui
