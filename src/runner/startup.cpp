// The shared start-up of the working modes, one small step after another.
#include "runner/startup.h"

#include <unistd.h>

#include <csignal>
#include <thread>

#include "base/context.h"
#include "base/look_path.h"
#include "base/signals.h"
#include "runner/authenticate.h"
#include "runner/preflight.h"
#include "telemetry/logger.h"
#include "telemetry/setup.h"

namespace harbinet::runner {

namespace {

int printError(const Invocation& inv, const base::Error& err, int status) {
  inv.err << "error: " << err.message() << "\n";
  return status;
}

// Start-up talks to the platform before any mode watches for signals; an interrupt then
// cancels what is in flight instead of waiting out the request time-outs.
class InterruptibleStart {
 public:
  InterruptibleStart()
      : scope_(base::with_cancel(base::Context::background())),
        signals_({SIGINT, SIGTERM}, 1),
        watcher_([this] {
          if (signals_.wait(scope_.ctx)) scope_.cancel();
        }) {}
  ~InterruptibleStart() {
    scope_.cancel();  // ends the watcher
  }
  const base::Context& ctx() const { return scope_.ctx; }

 private:
  base::ContextWithCancel scope_;
  base::SignalQueue signals_;
  std::jthread watcher_;
};

}  // namespace

std::expected<std::string, int> resolveConfigPath(const Invocation& inv, const RunnerFlags& flags) {
  auto path = profile::ResolveRunConfigPath(profile::DefaultRoot(), flags.config, flags.profile);
  if (!path) {
    int status = base::is(path.error(), profile::ErrConflictingFlags) ? 2 : 1;
    return std::unexpected(printError(inv, path.error(), status));
  }
  return *path;
}

void applyProfileCredentials(config::Config& cfg, const profile::Credentials& creds) {
  if (!creds.APIKey.empty()) cfg.Keldra.APIKey = creds.APIKey;
  if (!creds.APIURL.empty()) cfg.Keldra.APIURL = creds.APIURL;
  if (!creds.Workspace.empty()) cfg.Keldra.WorkspaceSlug = creds.Workspace;
}

std::expected<WorkingStart, int> startWorkingMode(const Invocation& inv, const RunnerFlags& flags) {
  auto path = resolveConfigPath(inv, flags);
  if (!path) return std::unexpected(path.error());

  auto cfg = config::Load(*path);
  if (!cfg) return std::unexpected(printError(inv, cfg.error(), 1));

  WorkingStart start{
      .Config = std::move(*cfg), .ConfigPath = *path, .Profile = std::nullopt, .Client = nullptr};
  if (!flags.profile.empty()) {
    auto loaded = profile::LoadForRun(profile::DefaultRoot(), flags.profile);
    if (!loaded) return std::unexpected(printError(inv, loaded.error(), 1));
    for (const std::string& warning : loaded->Warnings) inv.err << "warning: " << warning << "\n";
    // After validation on purpose: validation judged the file's own values, and the
    // profile's pinned credentials win over both the file and the environment.
    applyProfileCredentials(start.Config, loaded->Profile.Credentials);
    start.Profile = std::move(loaded->Profile);
  }

  telemetry::setupLogger(start.Config.LogLevel, flags.verbose);

  InterruptibleStart interruptible;
  auto client = authenticate(interruptible.ctx(), start.Config);
  if (!client) return std::unexpected(client.error());
  start.Client = std::move(*client);

  auto lookPath = [](std::string_view name) { return base::look_path(name); };
  if (auto st = preflightTools(start.Config, lookPath); !st) {
    log::error("provider preflight failed", {{"error", st.error()}});
    return std::unexpected(1);
  }
  warnRootBypass(start.Config, geteuid() == 0, inv.getenv);
  auto providers = buildProviders(start.Config);
  if (!providers) return std::unexpected(providers.error());
  start.Providers = std::move(*providers);
  return start;
}

}  // namespace harbinet::runner
