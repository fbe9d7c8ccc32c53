// The shutdown watcher's stages.
#include "runner/shutdown.h"

#include <cstdlib>

#include "health/collector.h"
#include "telemetry/logger.h"

namespace harbinet::runner {

// The constructor starts two threads and returns. Both wait on firstStage_, which hangs below
// stop_: cancelling firstStage_ ends only the first wait, while cancelling stop_ ends the wait of
// any stage. That is why stop_ must be declared before firstStage_, and options_ before clock_.
ShutdownWatcher::ShutdownWatcher(base::SignalQueue& signals, base::Wakeup& restartRequested,
                                 std::shared_ptr<health::Collector> collector,
                                 base::CancelFunc cancelLoop, base::CancelFunc cancelRoot,
                                 ShutdownOptions options)
    : signals_(signals),
      restartRequested_(restartRequested),
      collector_(std::move(collector)),
      cancelLoop_(std::move(cancelLoop)),
      cancelRoot_(std::move(cancelRoot)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : base::real_clock()),
      stop_(base::with_cancel(base::Context::background())),
      firstStage_(base::with_cancel(stop_.ctx)) {
  // Filled in before the threads start, so watch() can call it without a check. _Exit runs no
  // destructors or exit handlers, so a stuck thread cannot hold up the end of the process.
  if (!options_.onGraceExpired) {
    options_.onGraceExpired = [grace = options_.forceGrace] {
      log::error("forced shutdown did not finish in time, exiting", {{"grace", grace}});
      std::_Exit(1);
    };
  }
  // A restart request ends the first stage's wait on the signal queue; the two queues are
  // watched from two tasks so that neither send ever blocks.
  restartWaiter_ = std::jthread([this] {
    if (restartRequested_.wait(firstStage_.ctx)) {
      // Set before the cancel: watch() wakes without a signal and tells a restart from a plain
      // stop by this flag alone.
      restart_ = true;
      firstStage_.cancel();
    }
  });
  watcher_ = std::jthread([this] { watch(); });
}

ShutdownWatcher::~ShutdownWatcher() {
  stop_.cancel();
  if (watcher_.joinable()) watcher_.join();
  if (restartWaiter_.joinable()) restartWaiter_.join();
}

void ShutdownWatcher::watch() {
  std::optional<int> first = signals_.wait(firstStage_.ctx);
  // When a signal came first, this releases the restart waiter, which has nothing more to do.
  firstStage_.cancel();
  if (!first && !restart_) return;  // the mode ended before any request
  drain(first);

  // This wait ends on a second signal, on the time-out or when the destructor cancels stop_. The
  // check of stop_ below must come before force(), or a drain that finished in time would be
  // forced.
  auto timer = clock_.with_timeout(stop_.ctx, options_.drainTimeout);
  std::optional<int> second = signals_.wait(timer.ctx);
  timer.cancel();
  if (stop_.ctx.done()) return;  // the drain finished in time
  force(second);

  // The sleep is cut short when the destructor runs. With a drain time-out of 30 s and a grace of
  // 5 s, onGraceExpired runs about 35 s after the first request.
  if (clock_.sleep(stop_.ctx, options_.forceGrace)) options_.onGraceExpired();
}

void ShutdownWatcher::drain(std::optional<int> signal) {
  if (signal) {
    log::info("received signal, draining", {{"signal", base::signal_name(*signal)}});
  } else {
    log::info("restart requested, draining");
  }
  if (collector_) collector_->SetStatus(health::kStatusDraining);
  cancelLoop_();
}

void ShutdownWatcher::force(std::optional<int> signal) {
  if (signal) {
    log::warn("received second signal, forcing shutdown", {{"signal", base::signal_name(*signal)}});
  } else {
    log::warn("drain timeout expired, forcing shutdown");
  }
  if (collector_) collector_->SetStatus(health::kStatusShuttingDown);
  cancelRoot_();
}

}  // namespace harbinet::runner
