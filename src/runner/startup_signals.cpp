// The start-up's watch for SIGINT and SIGTERM.
#include "runner/startup_signals.h"

#include <csignal>

#include "telemetry/logger.h"

namespace harbinet::runner {

// Room for two: the signal that drains the mode and the one that forces it may both arrive
// before the mode's watcher takes the first.
StartupSignals::StartupSignals()
    : queue_({SIGINT, SIGTERM}, 2),
      interrupt_(base::with_cancel(base::Context::background())),
      watch_(base::with_cancel(base::Context::background())),
      watcher_([this] {
        if (auto sig = queue_.wait(watch_.ctx)) {
          signal_ = *sig;
          interrupt_.cancel();
        }
      }) {}

StartupSignals::~StartupSignals() {
  watch_.cancel();
  if (watcher_.joinable()) watcher_.join();
}

std::optional<int> StartupSignals::interrupted() const {
  int sig = signal_.load();
  return sig == 0 ? std::nullopt : std::optional<int>(sig);
}

int StartupSignals::reportInterrupted() const {
  log::error("start-up interrupted", {{"signal", base::signal_name(interrupted().value_or(0))}});
  return 1;
}

base::SignalQueue* StartupSignals::handOver() {
  watch_.cancel();
  if (watcher_.joinable()) watcher_.join();
  return interrupted() ? nullptr : &queue_;
}

}  // namespace harbinet::runner
