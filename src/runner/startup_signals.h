// SIGINT and SIGTERM from the first step of a working start-up to the hand-over to the
// mode's shutdown watcher, on one queue, so that no signal falls between the two.
//
//   auto signals = std::make_unique<runner::StartupSignals>();
//   auto client = authenticate(signals->ctx(), cfg);      // a signal cancels the calls
//   if (signals->interrupted()) return signals->reportInterrupted();
//   ...
//   base::SignalQueue* queue = signals->handOver();       // the mode starts here
//   if (!queue) return signals->reportInterrupted();
//   watchForShutdown(*queue, ...);                        // later signals drain the mode
//
// A signal during start-up ends it as an unhandled interrupt would: nothing of the mode
// starts, one log line says so, and the exit status is 1.
#pragma once

#include <atomic>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/signals.h"

namespace harbinet::runner {

class StartupSignals {
 public:
  StartupSignals();
  ~StartupSignals();
  StartupSignals(const StartupSignals&) = delete;
  StartupSignals& operator=(const StartupSignals&) = delete;

  // Ends when a signal arrives before the hand-over.
  const base::Context& ctx() const { return interrupt_.ctx; }
  // The signal that interrupted start-up, if one did.
  std::optional<int> interrupted() const;
  // Logs Error "start-up interrupted" (signal) and gives the exit status, 1.
  int reportInterrupted() const;

  // Stops watching on behalf of start-up. Null when a signal interrupted it (before or
  // during the hand-over); otherwise the queue, on which every later signal waits for the
  // mode's own watcher. Call it once.
  base::SignalQueue* handOver();

 private:
  base::SignalQueue queue_;
  base::ContextWithCancel interrupt_;
  base::ContextWithCancel watch_;
  std::atomic<int> signal_ = 0;
  std::jthread watcher_;
};

}  // namespace harbinet::runner
