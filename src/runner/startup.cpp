// The shared start-up of the working modes, one small step after another.
#include "runner/startup.h"

#include <unistd.h>

#include "base/context.h"
#include "base/look_path.h"
#include "runner/authenticate.h"
#include "runner/preflight.h"
#include "telemetry/logger.h"
#include "telemetry/setup.h"

namespace harbinet::runner {

namespace {

// Writes to the invocation's stream because these failures can come before the logger is set up.
// The status is passed through so that a caller can print and return in one expression.
int printError(const Invocation& inv, const base::Error& err, int status) {
  inv.err << "error: " << err.message() << "\n";
  return status;
}

}  // namespace

std::expected<std::string, int> resolveConfigPath(const Invocation& inv, const RunnerFlags& flags) {
  auto path = profile::ResolveRunConfigPath(profile::DefaultRoot(), flags.config, flags.profile);
  if (!path) {
    int status = base::is(path.error(), profile::ErrConflictingFlags) ? 2 : 1;
    return std::unexpected(printError(inv, path.error(), status));
  }
  return *path;
}

telemetry::TracingSettings tracingSettings(const config::TelemetryConfig& cfg) {
  return {.enabled = cfg.Enabled,
          .exporter = cfg.Exporter,
          .endpoint = cfg.Endpoint,
          .service_name = cfg.ServiceName,
          .sample_rate = cfg.SampleRate};
}

// Does nothing when tracing never started, and clears the function after the call so that a second
// call is harmless. The background context keeps the flush independent of the mode's contexts,
// which may already be cancelled by then.
void finishTracing(WorkingStart& start) {
  if (!start.Tracing) return;
  if (auto st = start.Tracing(base::Context::background()); !st) {
    log::warn("telemetry shutdown incomplete", {{"error", st.error()}});
  }
  start.Tracing = nullptr;
}

// Works field by field: a profile that holds just an API key replaces the key and keeps the
// configuration's URL and workspace.
void applyProfileCredentials(config::Config& cfg, const profile::Credentials& creds) {
  if (!creds.APIKey.empty()) cfg.Keldra.APIKey = creds.APIKey;
  if (!creds.APIURL.empty()) cfg.Keldra.APIURL = creds.APIURL;
  if (!creds.Workspace.empty()) cfg.Keldra.WorkspaceSlug = creds.Workspace;
}

// The steps build on each other: the configuration gives the log level, the profile's credentials
// must be in place before authentication, and the providers are built after their programs were
// found. A failed step returns its exit status at once and the later steps do not run.
std::expected<WorkingStart, int> startWorkingMode(const Invocation& inv, const RunnerFlags& flags) {
  auto path = resolveConfigPath(inv, flags);
  if (!path) return std::unexpected(path.error());

  auto cfg = config::Load(*path);
  if (!cfg) return std::unexpected(printError(inv, cfg.error(), 1));

  WorkingStart start{.Config = std::move(*cfg),
                     .ConfigPath = *path,
                     .Profile = std::nullopt,
                     .Client = nullptr,
                     .Providers = {},
                     .Signals = nullptr};
  if (!flags.profile.empty()) {
    auto loaded = profile::LoadForRun(profile::DefaultRoot(), flags.profile);
    if (!loaded) return std::unexpected(printError(inv, loaded.error(), 1));
    for (const std::string& warning : loaded->Warnings) inv.err << "warning: " << warning << "\n";
    // After validation on purpose: validation judged the file's own values, and the
    // profile's pinned credentials win over both the file and the environment.
    applyProfileCredentials(start.Config, loaded->Profile.Credentials);
    // Moved only now, because the line above still reads the credentials from it.
    start.Profile = std::move(loaded->Profile);
  }

  telemetry::setupLogger(start.Config.LogLevel, flags.verbose);
  // A tracing failure does not stop the start: it is logged, and Tracing stays empty, which
  // finishTracing accepts.
  if (auto tracing =
          telemetry::Init(base::Context::background(), tracingSettings(start.Config.Telemetry))) {
    start.Tracing = std::move(*tracing);
  } else {
    log::error("failed to initialize telemetry", {{"error", tracing.error()}});
  }

  // From here on a signal cancels what is in flight and ends start-up; the mode takes the
  // same queue over, so a signal after this point is never lost.
  start.Signals = std::make_unique<StartupSignals>();
  auto client = authenticate(start.Signals->ctx(), start.Config);
  // Asked before the client's own error, because a signal cancels the calls and would otherwise be
  // reported as a failed authentication. It also catches a signal that came while authentication
  // still succeeded.
  if (start.Signals->interrupted()) return std::unexpected(start.Signals->reportInterrupted());
  if (!client) return std::unexpected(client.error());
  start.Client = std::move(*client);

  auto lookPath = [](std::string_view name) { return base::look_path(name); };
  if (auto st = preflightTools(start.Config, lookPath); !st) {
    log::error("provider preflight failed", {{"error", st.error()}});
    return std::unexpected(1);
  }
  // The effective user id decides, so a runner started through sudo counts as root. This step only
  // warns and start-up goes on.
  warnRootBypass(start.Config, geteuid() == 0, inv.getenv);
  auto providers = buildProviders(start.Config);
  if (!providers) return std::unexpected(providers.error());
  start.Providers = std::move(*providers);
  // The preflight and the provider construction take no context, so a signal during them cancels
  // nothing there and is noticed here.
  if (start.Signals->interrupted()) return std::unexpected(start.Signals->reportInterrupted());
  // Moving the result leaves the StartupSignals object at its address, since it sits behind a
  // unique_ptr. Its thread holds a pointer to it, so it must not become a plain member.
  return start;
}

}  // namespace harbinet::runner
