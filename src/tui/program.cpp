// The event loop: input, command answers and signals meet in one queue the loop drains
// before each redraw.
#include "tui/program.h"

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "base/os_error.h"
#include "base/signals.h"

namespace harbinet::tui {

Cmd Cmd::Batch(std::initializer_list<Cmd> cmds) {
  Cmd out;
  for (const Cmd& c : cmds) {
    for (const Fn& f : c.fns_) out.fns_.push_back(f);
    out.quit_ = out.quit_ || c.quit_;
  }
  return out;
}

Cmd Quit() {
  Cmd c;
  c.quit_ = true;
  return c;
}

Cmd Tick(base::Duration d, std::function<Msg()> fn) {
  return Cmd([d, fn = std::move(fn)](const base::Context& ctx) -> Msg {
    if (!ctx.sleep(d)) return {};
    return fn();
  });
}

std::vector<Msg> RunCmdNow(const Cmd& cmd, const base::Context& ctx) {
  std::vector<Msg> out;
  for (const auto& fn : cmd.fns()) {
    Msg m = fn(ctx);
    if (m.has_value()) out.push_back(std::move(m));
  }
  if (cmd.quits()) out.emplace_back(QuitMsg{});
  return out;
}

namespace {

// Messages from command tasks and the signal watcher; writing a byte to the pipe wakes the
// loop's poll.
class Inbox {
 public:
  Inbox() {
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Inbox() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  bool ok() const { return fds_[0] >= 0; }
  int readFd() const { return fds_[0]; }
  void push(Msg m) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(m));
    }
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fds_[1], &b, 1);
  }
  std::deque<Msg> take() {
    char buf[64];
    while (::read(fds_[0], buf, sizeof buf) == static_cast<ssize_t>(sizeof buf)) {
    }
    std::lock_guard lock(mu_);
    return std::exchange(queue_, {});
  }

 private:
  int fds_[2];
  std::mutex mu_;
  std::deque<Msg> queue_;
};

struct SignalMsg {
  int Signal = 0;
};

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// The whole screen redrawn from the top: each line cleared to its end, the rest below the
// last line cleared, line feeds as carriage return and line feed (raw mode does not add
// the return).
std::string frameBytes(std::string_view view) {
  std::string out = "\x1b[H";
  size_t start = 0;
  while (true) {
    size_t nl = view.find('\n', start);
    out.append(view.substr(start, nl == std::string_view::npos ? nl : nl - start));
    out.append("\x1b[K");
    if (nl == std::string_view::npos) break;
    out.append("\r\n");
    start = nl + 1;
  }
  out.append("\x1b[J");
  return out;
}

class Loop {
 public:
  Loop(Model& model, Terminal& term)
      : model_(model), term_(term), scope_(base::with_cancel(base::Context::background())) {}

  ~Loop() {
    scope_.cancel();
    tasks_.clear();  // joins every command task
  }

  base::Result<ProgramOutcome> run() {
    if (!inbox_.ok()) return base::fail(base::Error("creating the event loop's pipe failed"));
    base::SignalQueue signals({SIGINT, SIGTERM, SIGHUP, SIGWINCH}, 8);
    std::jthread watcher([this, &signals] {
      while (auto sig = signals.wait(scope_.ctx)) inbox_.push(SignalMsg{*sig});
    });
    // Ends the watcher and the commands on every way out, an exception from the model too.
    struct CancelOnExit {
      base::CancelFunc cancel;
      ~CancelOnExit() { cancel(); }
    } cancelOnExit{scope_.cancel};
    WindowSize ws = term_.Size();
    if (ws.Width > 0) inbox_.push(WindowSizeMsg{ws.Width, ws.Height});
    start(model_.Init());
    draw();
    while (!quit_) {
      pollfd fds[2] = {{term_.InFd(), POLLIN, 0}, {inbox_.readFd(), POLLIN, 0}};
      const int timeout = decoder_.Pending() ? static_cast<int>(kEscTimeout.count()) : -1;
      int n = ::poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::fail(base::os_error("poll", "terminal", errno));
      }
      if (n == 0) {
        for (Key& k : decoder_.Flush()) deliver(KeyMsg{std::move(k)});
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        ssize_t got = ::read(term_.InFd(), buf, sizeof buf);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
          // The terminal went away: nobody is left to answer.
          outcome_.Signal = SIGHUP;
          break;
        }
        if (got > 0) {
          for (Key& k : decoder_.Feed(std::string_view(buf, static_cast<size_t>(got)))) {
            deliver(KeyMsg{std::move(k)});
          }
        }
      }
      if (fds[1].revents & POLLIN) {
        for (Msg& m : inbox_.take()) deliver(std::move(m));
      }
      draw();
    }
    return outcome_;
  }

 private:
  void deliver(Msg m) {
    if (quit_) return;
    if (auto* s = std::any_cast<SignalMsg>(&m)) {
      if (s->Signal == SIGWINCH) {
        WindowSize ws = term_.Size();
        m = WindowSizeMsg{ws.Width, ws.Height};
      } else {
        outcome_.Signal = s->Signal;
        quit_ = true;
        return;
      }
    }
    if (std::any_cast<QuitMsg>(&m)) {
      quit_ = true;
      return;
    }
    start(model_.Update(m));
  }

  void start(const Cmd& cmd) {
    if (cmd.quits()) quit_ = true;
    // Finished tasks are joined as new ones start, so the list stays short.
    std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
    for (const Cmd::Fn& fn : cmd.fns()) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      tasks_.push_back(Task{done, std::jthread([this, fn, done] {
                              Msg m = fn(scope_.ctx);
                              if (m.has_value() && !scope_.ctx.done()) inbox_.push(std::move(m));
                              done->store(true);
                            })});
    }
  }

  void draw() {
    std::string view = model_.View();
    if (view == last_) return;
    last_ = view;
    writeAll(term_.OutFd(), frameBytes(view));
  }

  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  Model& model_;
  Terminal& term_;
  base::ContextWithCancel scope_;
  Inbox inbox_;
  KeyDecoder decoder_;
  std::list<Task> tasks_;
  std::string last_;
  bool quit_ = false;
  ProgramOutcome outcome_;
};

}  // namespace

base::Result<ProgramOutcome> RunProgram(Model& model, Terminal& term) {
  Loop loop(model, term);
  return loop.run();
}

}  // namespace harbinet::tui
