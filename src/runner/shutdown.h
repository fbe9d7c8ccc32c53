// The two-stage shutdown of pipeline mode. The first SIGINT or SIGTERM, or a restart
// request from the platform, drains: the status becomes "draining" and the loop context is
// cancelled, so no new work is reserved while the card in hand finishes. A second signal,
// or the drain time-out, forces: the status becomes "shutting_down" and the root context
// is cancelled, which ends the work in flight, the health server and the event stream.
//
//   ShutdownWatcher watcher(queue, restartRequested, collector, loopScope.cancel,
//                           rootScope.cancel, {.drainTimeout = cfg.Daemon.DrainTimeout});
//   ... run the work loop until it returns ...
//   // leaving scope stops the watcher at once, whatever stage it is in
//
// A forced shutdown that still has not finished after the grace period (a platform call
// or a library that does not give up on cancellation) ends the process with status 1,
// so nothing the platform does can keep the runner alive past the time-out and the grace.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/signals.h"
#include "base/wakeup.h"

namespace harbinet::health {
class Collector;
}

namespace harbinet::runner {

// How long a forced shutdown may take before the process ends regardless.
inline constexpr base::Duration kForceGrace = std::chrono::seconds(5);

struct ShutdownOptions {
  base::Duration drainTimeout{};
  base::Duration forceGrace = kForceGrace;
  // The real clock when null; must outlive the watcher.
  base::Clock* clock = nullptr;
  // What happens when the grace runs out; by default an Error line and the end of the
  // process with status 1.
  std::function<void()> onGraceExpired{};
};

class ShutdownWatcher {
 public:
  // Starts watching. The queue, the restart queue and the collector must outlive the
  // watcher; the collector may be null.
  ShutdownWatcher(base::SignalQueue& signals, base::Wakeup& restartRequested,
                  std::shared_ptr<health::Collector> collector, base::CancelFunc cancelLoop,
                  base::CancelFunc cancelRoot, ShutdownOptions options);
  // Stops watching at once (the mode is done), whatever stage the watcher is in.
  ~ShutdownWatcher();
  ShutdownWatcher(const ShutdownWatcher&) = delete;
  ShutdownWatcher& operator=(const ShutdownWatcher&) = delete;

 private:
  void watch();
  void drain(std::optional<int> signal);
  void force(std::optional<int> signal);

  base::SignalQueue& signals_;
  base::Wakeup& restartRequested_;
  std::shared_ptr<health::Collector> collector_;
  base::CancelFunc cancelLoop_;
  base::CancelFunc cancelRoot_;
  ShutdownOptions options_;
  base::Clock& clock_;

  base::ContextWithCancel stop_;
  base::ContextWithCancel firstStage_;
  std::atomic<bool> restart_ = false;
  std::jthread restartWaiter_;
  std::jthread watcher_;
};

}  // namespace harbinet::runner
