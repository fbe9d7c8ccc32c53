// Loop mode: the runner bound to one board, running the board's operator-authored loop
// prompt as a fresh headless agent session again and again, until the board's loop is
// switched off or one of its rails (iterations, budget, completion query, consecutive
// failures, consecutive blocked-on-human outcomes) switches it off with a recorded reason.
//
//   workloop::LoopMode mode{.client = client, .cfg = cfg, .providers = registry.providers,
//                           .defaultProvider = registry.defaultProvider,
//                           .workspaceSlug = slug, .boardID = board, .agentID = agent,
//                           .keepAlive = cfg.LoopMode.KeepAlive, .wake = &boardWake};
//   base::Status st = mode.Run(ctx);   // success: loop off, rail stored, or ctx ended
//
// The board's loop settings are read again before every iteration, so an operator (or the
// agent, through the platform's set_board_loop tool) can switch the loop off at any time.
// Run holds all its state on its own task; other tasks reach it only through the context
// and the wake queue.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/wakeup.h"
#include "config/config.h"
#include "keldra/client.h"
#include "workloop/agent/routing.h"

namespace harbinet::workloop {

// How a wait of the loop ended.
enum class LoopWaitEnd { Elapsed, Woken, Canceled };

// Waits d, or until ctx ends, or (when wake is given) until wake is notified. Tests put
// their own in LoopMode::after to skip real time; absent, the loop waits on the clock.
using LoopAfter =
    std::function<LoopWaitEnd(const base::Context& ctx, base::Duration d, base::Wakeup* wake)>;

struct LoopMode {
  std::shared_ptr<keldra::Client> client;
  config::Config cfg{};
  ProviderMap providers{};
  std::shared_ptr<const llm::Provider> defaultProvider{};
  std::string workspaceSlug{};
  std::string boardID{};
  std::string agentID{};
  // Stay up while the loop is disabled and wait for it to be enabled again.
  bool keepAlive = false;
  // The event stream's wake for this board's loop (room for one); may be null.
  base::Wakeup* wake = nullptr;
  // Every wait of the loop (idle, park, delay); may be empty.
  LoopAfter after{};

  // Runs the loop until it is disabled (without keep-alive), a rail switches it off, or ctx
  // ends; each of these is success. Errors: "loop mode: %w" when the board's loop cannot be
  // read, and "loop mode: stop not persisted — ..." when a rail's switch-off cannot be
  // stored.
  [[nodiscard]] base::Status Run(const base::Context& ctx) const;
};

}  // namespace harbinet::workloop
