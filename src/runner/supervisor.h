// The crash supervisor of pipeline mode: runs the work loop, contains a crash of it (an
// exception of any type escaping the run), logs the crash with its value and the stack of
// the throw, waits, and runs it again.
//
//   auto st = runner::superviseInternal(loopCtx, [&](const base::Context& ctx) {
//     return loop->Run(ctx, rootCtx);
//   }, {.disableRecover = flags.noSupervisor});
//
// The waits after crashes are 1, 2, 4, 8, 16, 32, 60, 60 ... seconds, starting again at 1
// second after a pass that ran for 5 minutes or more. There is no limit on restarts.
#pragma once

#include <functional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace harbinet::runner {

using RunOperation = std::function<base::Status(const base::Context& ctx)>;

struct SupervisorOptions {
  // The real clock when null; must outlive the call.
  base::Clock* clock = nullptr;
  // Zero or negative values take the defaults: 1 s, 60 s, 300 s.
  base::Duration initialDelay{};
  base::Duration maxDelay{};
  base::Duration resetAfter{};
  // Runs the operation once, unguarded: a crash ends the process (for debugging).
  bool disableRecover = false;
  // Told each delay before the supervisor waits it.
  std::function<void(base::Duration delay)> onBackoff{};
};

// Runs `run` until it returns without crashing (its status is returned) or ctx ends (the
// context's error is returned).
[[nodiscard]] base::Status superviseInternal(const base::Context& ctx, const RunOperation& run,
                                             SupervisorOptions options = {});

struct RecoverOutcome {
  base::Status status;
  bool crashed = false;
};

// Runs `run` once on the calling thread. A crash is logged as Error "workloop panic
// recovered" with `panic` (the thrown value as text) and `stack` (the stack where it was
// thrown) and gives crashed = true with no error.
RecoverOutcome runWithRecover(const base::Context& ctx, const RunOperation& run);

}  // namespace harbinet::runner
