// Pipeline mode: build, serve, watch, run, and stop as the operator asked.
#include "runner/pipeline_mode.h"

#include <optional>

#include "daemon/health_server.h"
#include "git/manager.h"
#include "health/collector.h"
#include "runner/event_stream.h"
#include "runner/shutdown.h"
#include "runner/supervisor.h"
#include "telemetry/logger.h"
#include "version/version.h"
#include "workloop/loop/loop.h"

namespace harbinet::runner {

void logStartupBanner(const config::Config& cfg) {
  log::info("harbinet-runner starting", {{"version", version::Version},
                                         {"commit", version::GitCommit},
                                         {"built", version::BuildTime},
                                         {"workspace", cfg.Keldra.WorkspaceSlug},
                                         {"poll_interval", cfg.WorkLoop.PollInterval},
                                         {"drain_timeout", cfg.Daemon.DrainTimeout},
                                         {"health_port", cfg.Daemon.HealthPort}});
}

int runPipelineMode(WorkingStart& start, bool noSupervisor) {
  const config::Config& cfg = start.Config;
  StartupSignals& signals = *start.Signals;
  // Root: the parent of the work in flight, the health server and the event stream; ended
  // when shutdown is forced. Loop: ended to drain.
  base::ContextWithCancel root = base::with_cancel(base::Context::background());
  base::ContextWithCancel loopScope = base::with_cancel(root.ctx);
  base::Wakeup restartRequested;

  auto collector = std::make_shared<health::Collector>(
      cfg.WorkLoop.PollInterval, cfg.WorkLoop.CardTimeout, cfg.Daemon.HealthPort);
  auto gitManager = std::make_shared<git::Manager>();
  gitManager->BaseDir = cfg.Git.BaseDir;
  gitManager->DefaultRemote = cfg.Git.DefaultRemote;
  gitManager->BranchPrefix = cfg.Git.BranchPrefix;

  // Still start-up: a signal while the loop is built ends the process.
  auto loop =
      workloop::Loop::New(signals.ctx(), start.Client, start.Providers.defaultProvider, gitManager,
                          cfg, collector, {.providers = start.Providers.providers});
  if (signals.interrupted()) return signals.reportInterrupted();
  if (!loop) {
    log::error("failed to build work loop", {{"error", loop.error()}});
    return 1;
  }

  // Declared before the server so that it stops last: its grace covers the whole way out.
  std::optional<ShutdownWatcher> watcher;
  std::unique_ptr<daemon::HealthServer> healthServer;
  if (cfg.Daemon.HealthPort > 0) {
    auto server = daemon::StartHealthServer(
        root.ctx, static_cast<int>(cfg.Daemon.HealthPort), cfg.Daemon.HealthBind,
        daemon::CollectorProvider(collector), daemon::TriggerOn((*loop)->TriggerPoll));
    if (!server) {
      log::error("failed to start health server", {{"error", server.error()}});
      return 1;
    }
    healthServer = std::move(*server);
    log::info("health server started", {{"addr", healthServer->Addr()}});
  }
  // Declared after the loop and the restart queue it signals: it is closed and its task
  // ended before either goes, on every way out.
  std::unique_ptr<EventStream> eventStream = EventStream::Start(
      cfg, *start.Client, root.ctx, {.loop = **loop, .restartRequested = restartRequested});

  base::SignalQueue* queue = signals.handOver();
  if (queue == nullptr) return signals.reportInterrupted();
  watcher.emplace(*queue, restartRequested, collector, loopScope.cancel, root.cancel,
                  ShutdownOptions{.drainTimeout = cfg.Daemon.DrainTimeout});

  logStartupBanner(cfg);
  base::Status st = superviseInternal(
      loopScope.ctx, [&](const base::Context& ctx) { return (*loop)->Run(ctx, root.ctx); },
      {.disableRecover = noSupervisor});
  if (!st && !base::is_canceled(st.error())) {
    log::error("work loop exited", {{"error", st.error()}});
    return 1;
  }
  log::info("clean shutdown complete");
  loopScope.cancel();
  root.cancel();
  return 0;
}

}  // namespace harbinet::runner
