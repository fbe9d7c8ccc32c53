// The mode table: each mode's entry, from its first check to its hand-over.
#include "runner/modes.h"

#include <csignal>
#include <thread>

#include "base/paths.h"
#include "base/signals.h"
#include "doctor/run.h"
#include "runner/discovery.h"
#include "runner/interactive.h"
#include "runner/loop_mode.h"
#include "runner/pipeline_mode.h"
#include "runner/startup.h"
#include "tui/theme.h"

namespace harbinet::runner {

namespace {

// SIGINT or SIGTERM ends the discovery session (its agent is killed with it).
class InterruptScope {
 public:
  // The watcher thread uses the scope and the queue, so it is declared last: it starts once both
  // exist and is joined before either is destroyed.
  InterruptScope()
      : scope_(base::with_cancel(base::Context::background())),
        signals_({SIGINT, SIGTERM}, 1),
        watcher_([this] {
          // The wait comes back empty when the scope itself ended, and then there is nothing left
          // to cancel.
          if (signals_.wait(scope_.ctx)) scope_.cancel();
        }) {}
  // Cancelling wakes the watcher, whose join follows as the members are destroyed. Without it, a
  // session that ends with no signal would wait here for one.
  ~InterruptScope() { scope_.cancel(); }
  const base::Context& ctx() const { return scope_.ctx; }

 private:
  base::ContextWithCancel scope_;
  base::SignalQueue signals_;
  std::jthread watcher_;
};

// A failed start-up carries its exit status as the error, so it is returned as is. Tracing is
// finished after the loop has returned, whatever its status, while `start` is still alive.
int runLoopEntry(const Invocation& inv, const RunnerFlags& flags) {
  auto start = startWorkingMode(inv, flags);
  if (!start) return start.error();
  const int status = runLoopMode(*start, flags);
  finishTracing(*start);
  return status;
}

// Skips the shared start-up of the working modes, so a configuration that cannot be loaded becomes
// a null pointer handed to the doctor rather than an early exit. Only an unresolved configuration
// path ends it here.
int runDoctorEntry(const Invocation& inv, const RunnerFlags& flags) {
  auto path = resolveConfigPath(inv, flags);
  if (!path) return path.error();
  // A home or working directory that cannot be determined becomes an empty string, so the checks
  // still run.
  std::string home = base::home_dir().value_or("");
  std::string cwd = base::absolute("").value_or("");
  auto cfg = doctor::doctorConfigForReport(*path);
  const config::Config* cfgp = cfg ? &*cfg : nullptr;
  auto creds = doctor::doctorCredentials(cfgp, home, cwd, inv.getenv);
  doctor::DoctorEnv env = doctor::DoctorEnv::System(home, cwd);
  // The invocation's lookup replaces the system one, so the checks and the credentials above read
  // the same environment.
  if (inv.getenv) env.Getenv = inv.getenv;
  const tui::Theme theme = tui::Theme::FromEnvironment(inv.stdoutIsTTY);
  InterruptScope interrupt;
  if (flags.fix) return doctor::runDoctorFix(interrupt.ctx(), cfgp, creds, env, theme, inv.out);
  return doctor::runDoctor(interrupt.ctx(), cfgp, creds, env, theme, inv.out);
}

int runDiscoveryEntry(const Invocation& inv, const RunnerFlags& flags) {
  auto start = startWorkingMode(inv, flags);
  if (!start) return start.error();
  InterruptScope interrupt;
  // The call blocks until the session ends or the interrupt scope cancels it; either way tracing
  // is finished before the status is returned.
  const int status =
      runDiscovery(interrupt.ctx(), start->Config, *start->Providers.defaultProvider, inv.out);
  finishTracing(*start);
  return status;
}

}  // namespace

int runPipelineEntry(const Invocation& inv, const RunnerFlags& flags) {
  auto start = startWorkingMode(inv, flags);
  if (!start) return start.error();
  const int status = runPipelineMode(*start, flags.noSupervisor);
  finishTracing(*start);
  return status;
}

ModeTable buildModes() {
  ModeTable modes;
  modes[Mode::Interactive] = runInteractive;
  modes[Mode::Doctor] = runDoctorEntry;
  modes[Mode::Discovery] = runDiscoveryEntry;
  modes[Mode::Loop] = runLoopEntry;
  modes[Mode::Pipeline] = runPipelineEntry;
  return modes;
}

}  // namespace harbinet::runner
