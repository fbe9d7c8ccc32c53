// Operating-system signals as messages on queues, never as asynchronous handlers.
//
//   int main(int argc, char** argv) {
//     base::block_signals();   // first, before any thread exists: threads inherit the mask
//     base::ignore_sigpipe();  // a closed pipe is an EPIPE error, not the end of the process
//     ...
//     base::SignalQueue signals({SIGINT, SIGTERM}, 2);
//     if (auto sig = signals.wait(ctx)) {   // nullopt when ctx ended first
//       log::info("received signal, draining", {{"signal", base::signal_name(*sig)}});
//     }
//   }
//
// The model. SIGINT, SIGTERM and SIGWINCH are blocked in every thread (block_signals() in
// main, inherited by every thread started later), so the kernel keeps them pending instead
// of running a handler or ending the process. One dispatcher thread, started with the first
// SignalQueue, takes them through a signalfd and puts a copy on every queue that asked for
// that signal; a full queue drops the copy (the sender never waits). Any task waits on its
// queue with a Context, so waiting for a signal is cancellable like every other wait.
//
// As a safety net the first queue that watches a signal also installs a handler for it that
// only writes the signal number to a pipe read by the same dispatcher. It matters only for a
// thread that does not block the signal (one created before block_signals(), or by a library
// that changed its own mask): the signal then still ends up on the queues instead of taking
// its default action. Children never see any of this: the process runner starts them with an
// empty signal mask and default dispositions.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"

namespace harbinet::base {

// Blocks SIGINT, SIGTERM and SIGWINCH in the calling thread. Call it at the top of main,
// before any thread is created, so that every thread inherits the mask.
void block_signals();

// Ignores SIGPIPE process-wide: writes to a closed pipe or socket fail with EPIPE instead.
void ignore_sigpipe();

// The signal's description as Go's os.Signal prints it: "interrupt", "terminated",
// "killed", "segmentation fault"; "signal 40" for numbers without one.
std::string signal_name(int sig);

// A bounded queue of delivered signals for one consumer. Several queues may watch the same
// signal; each gets its own copy. Not copyable or movable: the dispatcher holds its address.
// Queues are locals of main or of tasks; one released while the process exits is harmless.
class SignalQueue {
 public:
  // Starts receiving the given signals; at most `capacity` (at least 1) wait to be taken,
  // later ones are dropped until the consumer catches up.
  SignalQueue(std::initializer_list<int> signals, size_t capacity);
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // The oldest pending signal, waiting for one if needed; nullopt when ctx ended first.
  std::optional<int> wait(const Context& ctx);
  // The oldest pending signal, or nullopt at once when there is none.
  std::optional<int> try_take();

  // Whether this queue asked for sig.
  bool watches(int sig) const;

 private:
  friend class SignalDispatcher;
  // Called by the dispatcher; never blocks.
  void push(int sig);

  const std::vector<int> signals_;
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<int> pending_;
};

}  // namespace harbinet::base
