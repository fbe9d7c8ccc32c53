// The start-up shared by the working modes (discovery, loop, pipeline): the configuration
// path from -config or -profile, the configuration itself, the profile's credentials, the
// logger, authentication with the agent checks and the first heartbeat, the preflight of the
// required programs and the providers. Each step reports its
// failure on the invocation's error stream and gives the exit status, so a mode only ever sees a
// finished start.
//
//   auto start = runner::startWorkingMode(inv, flags);
//   if (!start) return start.error();
//   return runPipelineMode(*start, flags);
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "keldra/client.h"
#include "profile/profile.h"
#include "runner/app.h"
#include "runner/flags.h"
#include "runner/providers.h"
#include "runner/startup_signals.h"
#include "telemetry/tracing.h"

namespace harbinet::runner {

// What start-up hands to a working mode.
struct WorkingStart {
  config::Config Config;
  // The configuration file loaded; empty when the configuration came from defaults and
  // the environment only.
  std::string ConfigPath;
  // The profile named by -profile, when one was.
  std::optional<profile::Profile> Profile;
  // The authenticated platform client, shared by every task of the mode.
  std::shared_ptr<keldra::Client> Client;
  // The coding-agent providers, after the preflight found their programs.
  ProviderRegistry Providers{};
  // SIGINT and SIGTERM since authentication; the mode takes the queue over when it starts
  // (StartupSignals::handOver).
  std::unique_ptr<StartupSignals> Signals;
  // Flushes and ends tracing; called once the mode has returned (finishTracing).
  telemetry::TracingShutdown Tracing{};
};

// The configuration path for -config / -profile. On failure "error: %v" is printed and the
// exit status is 2 for the conflicting flags, else 1. The doctor uses it too.
std::expected<std::string, int> resolveConfigPath(const Invocation& inv, const RunnerFlags& flags);

// The configuration, loaded and validated, with the profile's credentials applied after
// validation, the process-wide logger set up, the platform client authenticated, the
// required programs found on PATH and the providers built. SIGINT or SIGTERM cancels the
// platform calls and ends start-up with status 1 ("start-up interrupted"). The error is the
// exit status.
std::expected<WorkingStart, int> startWorkingMode(const Invocation& inv, const RunnerFlags& flags);

// Flushes the spans still queued (bounded in time) and turns tracing off; a failure is
// logged. For after the mode has returned.
void finishTracing(WorkingStart& start);

// The tracing settings of the configuration's telemetry section.
telemetry::TracingSettings tracingSettings(const config::TelemetryConfig& cfg);

// Each non-empty credential of the profile replaces the configuration's value.
void applyProfileCredentials(config::Config& cfg, const profile::Credentials& creds);

}  // namespace harbinet::runner
