// Signal masks, SIGPIPE, signal names and the dispatcher thread that feeds SignalQueues.
#include "base/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace harbinet::base {

void block_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGWINCH);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

std::string signal_name(int sig) {
  static constexpr std::array<const char*, 32> kNames = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && static_cast<size_t>(sig) < kNames.size()) return kNames[sig];
  return "signal " + std::to_string(sig);
}

namespace {

// The write end of the dispatcher's pipe, for the safety-net handler. An atomic int is
// lock-free, so reading it from a signal handler is safe; -1 until the dispatcher exists.
std::atomic<int> gSignalPipe{-1};

void onSignal(int sig) {
  int saved = errno;
  int fd = gSignalPipe.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t n = write(fd, &b, 1);
    (void)n;  // a full pipe already holds signals the dispatcher has yet to read
  }
  errno = saved;
}

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: signal dispatcher: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

}  // namespace

// Reads delivered signals (signalfd for blocked ones, the pipe for handled ones) on one
// thread and copies each onto the queues that watch it.
class SignalDispatcher {
 public:
  // Never destroyed: a task may let go of its queue while the process is already exiting,
  // after static destruction has begun. The thread simply ends with the process.
  static SignalDispatcher& instance() {
    union Immortal {
      SignalDispatcher dispatcher;
      Immortal() : dispatcher() {}
      ~Immortal() {}
    };
    static Immortal holder;
    return holder.dispatcher;
  }

  void subscribe(SignalQueue* q) {
    std::lock_guard lock(mu_);
    bool changed = false;
    for (int sig : q->signals_) {
      if (sigismember(&watched_, sig) == 1) continue;
      sigaddset(&watched_, sig);
      changed = true;
      struct sigaction sa {};
      sa.sa_handler = onSignal;
      sa.sa_flags = SA_RESTART;
      sigfillset(&sa.sa_mask);
      sigaction(sig, &sa, nullptr);
    }
    if (changed && signalfd(sigfd_, &watched_, SFD_CLOEXEC | SFD_NONBLOCK) < 0) fatal("signalfd");
    queues_.push_back(q);
    if (!thread_.joinable()) startThread();
  }

  void unsubscribe(SignalQueue* q) {
    std::lock_guard lock(mu_);
    std::erase(queues_, q);
  }

 private:
  SignalDispatcher() {
    sigemptyset(&watched_);
    sigfd_ = signalfd(-1, &watched_, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sigfd_ < 0) fatal("signalfd");
    if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) fatal("pipe");
    gSignalPipe.store(pipe_[1]);
  }

  // The thread starts with every signal blocked, so that the kernel never picks it to run
  // the handler and signalfd stays its only way in.
  void startThread() {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    thread_ = std::jthread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void run() {
    std::array<pollfd, 2> fds = {pollfd{sigfd_, POLLIN, 0}, pollfd{pipe_[0], POLLIN, 0}};
    for (;;) {
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        fatal("poll");
      }
      if (fds[0].revents != 0) {
        signalfd_siginfo info;
        while (read(sigfd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          deliver(static_cast<int>(info.ssi_signo));
        }
      }
      if (fds[1].revents != 0) {
        std::array<unsigned char, 64> buf;
        ssize_t n;
        while ((n = read(pipe_[0], buf.data(), buf.size())) > 0) {
          for (ssize_t i = 0; i < n; ++i) deliver(buf[i]);
        }
      }
    }
  }

  void deliver(int sig) {
    std::lock_guard lock(mu_);
    for (SignalQueue* q : queues_) {
      if (q->watches(sig)) q->push(sig);
    }
  }

  std::mutex mu_;
  std::vector<SignalQueue*> queues_;  // in subscription order
  sigset_t watched_;
  int sigfd_ = -1;
  int pipe_[2] = {-1, -1};
  std::jthread thread_;
};

SignalQueue::SignalQueue(std::initializer_list<int> signals, size_t capacity)
    : signals_(signals), capacity_(std::max<size_t>(capacity, 1)) {
  SignalDispatcher::instance().subscribe(this);
}

SignalQueue::~SignalQueue() { SignalDispatcher::instance().unsubscribe(this); }

bool SignalQueue::watches(int sig) const {
  return std::find(signals_.begin(), signals_.end(), sig) != signals_.end();
}

void SignalQueue::push(int sig) {
  {
    std::lock_guard lock(mu_);
    if (pending_.size() >= capacity_) return;
    pending_.push_back(sig);
  }
  cv_.notify_all();
}

std::optional<int> SignalQueue::wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (!ctx.wait(cv_, lock, [&] { return !pending_.empty(); })) return std::nullopt;
  int sig = pending_.front();
  pending_.pop_front();
  return sig;
}

std::optional<int> SignalQueue::try_take() {
  std::lock_guard lock(mu_);
  if (pending_.empty()) return std::nullopt;
  int sig = pending_.front();
  pending_.pop_front();
  return sig;
}

}  // namespace harbinet::base
