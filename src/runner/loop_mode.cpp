// Loop mode's start and end around workloop::LoopMode.
#include "runner/loop_mode.h"

#include <thread>

#include "base/signals.h"
#include "base/wakeup.h"
#include "events/client.h"
#include "telemetry/logger.h"
#include "workloop/loopmode/board_binding.h"
#include "workloop/loopmode/loop_mode.h"

namespace harbinet::runner {

namespace {

// The event stream as loop mode uses it: only the bound board's loop being switched on
// matters, as a wake-up for an idle wait.
class BoardWakeStream {
 public:
  // Derives its own scope from the run's context, so the client stops either when the run is
  // cancelled or when this object is destroyed. The board ID and wake-up are set before the thread
  // starts, so the client has them from its first event. `wake` is held by pointer and must
  // outlive this object.
  BoardWakeStream(const config::Config& cfg, const keldra::Client& platform,
                  const std::string& agentID, const std::string& boardID, base::Wakeup& wake,
                  const base::Context& runCtx)
      : scope_(base::with_cancel(runCtx)) {
    client_ = events::NewClient(cfg.Keldra.APIURL, cfg.Keldra.APIKey, cfg.Keldra.WorkspaceSlug,
                                agentID, nullptr, platform.user_id());
    client_->SetReconnectTiming(cfg.WebSocket.ReconnectMin, cfg.WebSocket.ReconnectMax);
    client_->SetLoopBoardWake(boardID, &wake);
    task_ = std::jthread([this] {
      base::Status st = client_->Run(scope_.ctx);
      // An error after cancellation is just the way the client stops, so only an unexpected exit
      // is logged. The loop carries on without the stream.
      if (!st && !scope_.ctx.done()) {
        log::warn("websocket client exited — falling back to poll-only wake",
                  {{"error", st.error()}});
      }
    });
  }
  // Cancelling comes first: Run returns once its context ends, and joining before that would wait
  // on a client still connected. The join also keeps the thread from using the members while they
  // are destroyed.
  ~BoardWakeStream() {
    scope_.cancel();
    if (task_.joinable()) task_.join();
  }
  // Not copyable, as the thread holds `this`.
  BoardWakeStream(const BoardWakeStream&) = delete;
  BoardWakeStream& operator=(const BoardWakeStream&) = delete;

 private:
  base::ContextWithCancel scope_;
  std::unique_ptr<events::Client> client_;
  std::jthread task_;
};

}  // namespace

// Works in two phases with different signal handling. Until the hand-over the start-up signals
// govern, and their context covers the board lookup; afterwards the watcher thread turns a signal
// into cancellation of `run`, which the loop and the event stream share.
int runLoopMode(WorkingStart& start, const RunnerFlags& flags) {
  config::Config& cfg = start.Config;
  // Only a flag actually given counts, so -keep-alive=false can switch off a configured true,
  // while leaving the flag out keeps the configured value.
  if (flags.flagWasPassed("keep-alive")) cfg.LoopMode.KeepAlive = flags.keepAlive;
  StartupSignals& signals = *start.Signals;

  auto board = workloop::resolveLoopBoardID(signals.ctx(), cfg, *start.Client, flags.loopBoard);
  // Tested before the board's error, because a signal also cancels the lookup and would otherwise
  // be logged as a failed resolution.
  if (signals.interrupted()) return signals.reportInterrupted();
  if (!board) {
    log::error("loop mode board resolution failed", {{"error", board.error()}});
    return 1;
  }
  auto agent = start.Client->agent();
  if (auto st = workloop::validateLoopAgentID(agent.get()); !st) {
    log::error("loop mode agent resolution failed", {{"error", st.error()}});
    return 1;
  }

  // From here a signal ends the loop: the iteration in flight is cancelled and the loop
  // returns. A second signal is not handled here.
  base::ContextWithCancel run = base::with_cancel(base::Context::background());
  base::SignalQueue* queue = signals.handOver();
  // No queue means a signal arrived before the hand-over, so the loop is not started.
  if (queue == nullptr) return signals.reportInterrupted();
  // The wait also ends when `run` is cancelled, which lets this thread finish when no signal ever
  // comes. It is declared after `run`, so it is joined before the context it refers to goes away.
  std::jthread watcher([queue, &run] {
    if (auto sig = queue->wait(run.ctx)) {
      log::info("received signal, exiting loop mode", {{"signal", base::signal_name(*sig)}});
      run.cancel();
    }
  });

  workloop::LoopMode mode{.client = start.Client,
                          .cfg = cfg,
                          .providers = start.Providers.providers,
                          .defaultProvider = start.Providers.defaultProvider,
                          .workspaceSlug = cfg.Keldra.WorkspaceSlug,
                          .boardID = *board,
                          .agentID = agent->id,
                          .keepAlive = cfg.LoopMode.KeepAlive};

  // Declared before the stream, which keeps a pointer to it.
  base::Wakeup boardWake;
  std::unique_ptr<BoardWakeStream> stream;
  // Without keep-alive the loop does not wait for the board to be re-enabled, so no connection is
  // opened for it.
  if (mode.keepAlive && cfg.WebSocket.Enabled) {
    stream = std::make_unique<BoardWakeStream>(cfg, *start.Client, agent->id, *board, boardWake,
                                               run.ctx);
    mode.wake = &boardWake;
    log::info("websocket client started for loop wake", {{"board_id", *board}});
  }

  log::info("loop mode starting", {{"workspace", mode.workspaceSlug},
                                   {"board_id", mode.boardID},
                                   {"keep_alive", mode.keepAlive}});
  base::Status st = mode.Run(run.ctx);
  // Needed even when the loop ended by itself: the watcher would otherwise keep waiting for a
  // signal, and its join on return would hang.
  run.cancel();
  stream.reset();
  // Cancellation is how a signal ends the loop, so it counts as a clean shutdown with status 0;
  // other errors give 1.
  if (!st && !base::is_canceled(st.error())) {
    log::error("loop mode exited", {{"error", st.error()}});
    return 1;
  }
  log::info("loop mode clean shutdown complete");
  return 0;
}

}  // namespace harbinet::runner
