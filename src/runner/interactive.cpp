// The interactive launch: wizard, files, then the chosen mode.
#include "runner/interactive.h"

#include <unistd.h>

#include <csignal>

#include "base/look_path.h"
#include "base/paths.h"
#include "base/text.h"
#include "config/locations.h"
#include "credentials/file.h"
#include "doctor/run.h"
#include "profile/profile.h"
#include "runner/discovery.h"
#include "runner/interactive_files.h"
#include "runner/loop_mode.h"
#include "runner/pipeline_mode.h"
#include "runner/preflight.h"
#include "runner/providers.h"
#include "runner/startup.h"
#include "telemetry/setup.h"
#include "tui/program.h"
#include "tui/terminal.h"
#include "version/version.h"
#include "wizard/wizard.h"

namespace harbinet::runner {

namespace {

// Resolves credentials, runs the terminal wizard, and turns its result into files and one started
// mode. The wizard reaches the platform through callbacks that share one WizardBackend, so a
// retarget carries over to later loads. After a confirmed run, launchWizardResult merges the
// edited credentials before deriving the configuration from them, and saves the configuration and
// profile before it checks tools and logs in. The doctor branches off before those saves and needs
// no client.
constexpr std::string_view kEnteredHere = "entered here";

// An unset source becomes empty text instead of whatever credSourceText says for it.
std::string sourceText(credentials::credSource s) {
  return s == credentials::credSource::NotSet ? "" : std::string(credentials::credSourceText(s));
}

// Each non-empty edited value that differs from the resolved one replaces it, marked as
// entered here.
credentials::Credentials mergeEdited(credentials::Credentials c, const std::string& url,
                                     const std::string& key, const std::string& ws) {
  // Empty means "not edited", so a value cannot be cleared this way, and an unchanged value keeps
  // its source. With URL A and key K resolved, the edits B, K and "" give URL B marked
  // EnteredHere, while key and workspace keep their old values and sources.
  if (!url.empty() && url != c.APIURL) {
    c.APIURL = url;
    c.APIURLSource = credentials::credSource::EnteredHere;
  }
  if (!key.empty() && key != c.APIKey) {
    c.APIKey = key;
    c.APIKeySource = credentials::credSource::EnteredHere;
  }
  if (!ws.empty() && ws != c.Workspace) {
    c.Workspace = ws;
    c.WorkspaceSource = credentials::credSource::EnteredHere;
  }
  return c;
}

std::string mcpWriteTarget(const credentials::Credentials& creds, std::string_view workingDir) {
  if (!creds.ConfigPath.empty()) {
    const size_t slash = creds.ConfigPath.rfind('/');
    if (slash != std::string::npos) return creds.ConfigPath.substr(0, slash) + "/mcp-config.json";
  }
  const std::string home = config::ConfigHome();
  if (!home.empty()) return home + "/mcp-config.json";
  return base::join(workingDir, "mcp-config.json");
}

}  // namespace

// The callbacks are called after this function has returned, so they capture strings and
// credentials by copy and hold a share of the backend; a captured string_view could dangle.
wizard::WizardDeps newWizardDeps(std::string_view homeDir, std::string_view workingDir,
                                 std::string_view version, const credentials::Credentials& creds,
                                 std::shared_ptr<WizardBackend> backend) {
  wizard::WizardDeps d;
  const std::string home(homeDir);
  // The client is fetched from the backend on each call, not captured, so a connect after Retarget
  // uses whatever client the backend holds by then.
  d.Connect = [backend](const base::Context& ctx) {
    return connectIdentity(ctx, *backend->client());
  };
  d.Retarget = [backend](const std::string& url, const std::string& key) {
    backend->Retarget(url, key);
  };
  d.LoadWorkspaces = [backend](const base::Context& ctx) {
    return loadWorkspaces(ctx, *backend->client());
  };
  d.LoadBoards = [backend](const base::Context& ctx, const std::string& ws) {
    return loadBoards(ctx, *backend->client(), ws);
  };
  d.ValidateWorkDir = [](const std::string& path) { return config::ValidateBaseDir(path); };
  // Holds the credentials as they were resolved before the wizard began. Each check merges the
  // current edits into a fresh copy, so an edit from an earlier check that was since undone does
  // not linger.
  d.RunDoctor = [creds, home, cwd = std::string(workingDir)](
                    const base::Context& ctx, const std::string& url, const std::string& key,
                    const std::string& ws) {
    // The edited set is also passed to rememberCredentials during the check, before the wizard is
    // confirmed. That outcome is dropped, so the report is produced whatever it was.
    credentials::Credentials edited = mergeEdited(creds, url, key, ws);
    (void)credentials::rememberCredentials(home, edited);
    return doctor::wizardDoctorReport(ctx, edited, doctor::DoctorEnv::System(home, cwd));
  };
  const std::string resolvedMCP = creds.MCPConfigPath;
  d.ValidateLaunch = [resolvedMCP](const wizard::Result& r) {
    return validateLaunchResult(r, resolvedMCP);
  };
  const std::string writeTo = mcpWriteTarget(creds, workingDir);
  d.MCPStatus = [resolvedMCP, writeTo] {
    const size_t slash = resolvedMCP.rfind('/');
    const std::string name = resolvedMCP.substr(slash == std::string::npos ? 0 : slash + 1);
    return wizard::MCPConfigStatus{resolvedMCP, name == "mcp-config.example.json", writeTo};
  };
  d.UvxAvailable = [] { return tui::UvxAvailable(); };
  d.ValidateMCPServerDir = [](const std::string& dir) { return validateMCPServerDir(dir); };
  d.Profiles = std::make_shared<profile::Store>(profile::DefaultRoot());
  d.Credentials = {creds.APIURL,    sourceText(creds.APIURLSource),
                   creds.APIKey,    sourceText(creds.APIKeySource),
                   creds.Workspace, sourceText(creds.WorkspaceSource)};
  // Only programs that look_path finds are offered, claude ahead of codex; with neither installed
  // the list stays empty.
  for (std::string_view p : {"claude", "codex"}) {
    if (base::look_path(p)) d.Providers.emplace_back(p);
  }
  // An unknown home directory arrives here as an empty string.
  d.DefaultWorkDir = home.empty() ? "/tmp/harbinet-runner-repos" : home + "/harbinet-runner/repos";
  const config::Config defaults = config::defaults();
  d.DefaultModel = defaults.LLM.Model;
  d.DefaultBudget = defaults.LLM.MaxBudgetUSD;
  d.ConfigPath = creds.ConfigPath.empty() ? config::defaultConfigPath() : creds.ConfigPath;
  d.Version = std::string(version);
  d.HomeDir = home;
  return d;
}

base::Result<WizardRun> runWizard(const wizard::WizardDeps& deps) {
  auto term = tui::Terminal::Open(STDIN_FILENO, STDOUT_FILENO);
  if (!term) return base::fail(term.error());
  wizard::Wizard w(deps, tui::Theme::FromEnvironment(true));
  // The terminal is restored before the outcome is examined, so the error path also hands back a
  // normal terminal before the caller prints its message.
  auto outcome = tui::RunProgram(w, **term);
  (*term)->Restore();
  if (!outcome) return base::fail(outcome.error());
  WizardRun run{w.Result(), outcome->Signal};
  // A signal counts as a cancel too, so code that looks only at Cancelled will not launch a
  // half-filled result.
  if (outcome->Signal != 0) run.Result.Cancelled = true;
  return run;
}

int runInteractive(const Invocation& inv, const RunnerFlags& flags) {
  // Failing to find the home or working directory does not end the run; the empty string is passed
  // on and the later steps choose their fallbacks.
  const std::string home = base::home_dir().value_or("");
  const std::string cwd = base::absolute("").value_or("");
  credentials::Credentials creds =
      credentials::resolveCredentials(home, config::configCandidatePaths(home, cwd), inv.getenv);
  auto backend = std::make_shared<WizardBackend>(creds.APIURL, creds.APIKey);
  wizard::WizardDeps deps = newWizardDeps(home, cwd, version::Version, creds, backend);
  auto run = runWizard(deps);
  if (!run) {
    inv.err << "error: " << run.error().message() << "\n";
    return 1;
  }
  // Comes before the Cancelled test, because runWizard sets that on a signal as well. SIGINT is 2
  // and gives 130, whereas leaving the wizard by its own cancel gives 0.
  if (run->Signal != 0) return 128 + run->Signal;
  if (run->Result.Cancelled) return 0;
  return launchWizardResult(inv, flags, std::move(creds), run->Result);
}

int launchWizardResult(const Invocation& inv, const RunnerFlags& flags,
                       credentials::Credentials creds, const wizard::Result& r) {
  const std::string home = base::home_dir().value_or("");
  const std::string cwd = base::absolute("").value_or("");
  // Rejected before anything is remembered or written. The final return starts the pipeline for
  // whatever no earlier branch took, so a new mode needs an entry here and a branch below.
  if (r.Mode != "discovery" && r.Mode != "loop" && r.Mode != "pipeline" && r.Mode != "doctor") {
    inv.err << "error: unknown mode " << base::quote(r.Mode)
            << " — refusing to guess what to run\n";
    return 1;
  }
  // From here on creds carries the wizard's values, and the remembered credentials, the
  // configuration and the doctor all work from that one set.
  creds = mergeEdited(creds, r.APIURL, r.APIKey, r.Workspace);
  applyWizardMCP(r, creds, inv.err);
  credentials::announceRememberedCredentials(credentials::rememberCredentials(home, creds),
                                             inv.err);
  const std::string profileRoot = profile::DefaultRoot();
  doctor::DoctorEnv env = doctor::DoctorEnv::System(home, cwd);
  if (inv.getenv) env.Getenv = inv.getenv;
  const tui::Theme theme = tui::Theme::FromEnvironment(inv.stdoutIsTTY);
  auto cfg = interactiveConfig(r, creds, profileRoot);
  if (!cfg) {
    // The doctor can report on the credentials alone, so it runs with a null configuration; the
    // other modes cannot start without one.
    if (r.Mode == "doctor") {
      return doctor::runInteractiveDoctor(base::Context::background(), nullptr, creds, env, theme,
                                          inv.out);
    }
    inv.err << "error: " << cfg.error().message() << "\n";
    return 1;
  }
  // Returns ahead of the saves below, so a doctor run writes neither the configuration file nor a
  // profile, even when SaveConfig is set.
  if (r.Mode == "doctor") {
    telemetry::setupLogger(cfg->LogLevel, flags.verbose);
    return doctor::runInteractiveDoctor(base::Context::background(), &*cfg, creds, env, theme,
                                        inv.out);
  }
  // A failed save only warns, here and for the profile, because the mode runs from the
  // configuration in memory.
  if (r.SaveConfig && !r.ConfigPath.empty()) {
    auto saved = saveWizardConfig(r.ConfigPath, r, *cfg);
    if (!saved) {
      inv.err << "warning: could not save " << r.ConfigPath << ": " << saved.error().message()
              << "\n";
    } else if (*saved == SaveOutcome::Merged) {
      inv.err << "saved " << r.ConfigPath << " (merged into the settings already there)\n";
    } else {
      inv.err << "saved " << r.ConfigPath << "\n";
    }
  }
  if (!r.ProfileName.empty()) {
    if (auto st = applyWizardProfile(profileRoot, r, *cfg); !st) {
      inv.err << "warning: could not save profile " << base::quote(r.ProfileName) << ": "
              << st.error().message() << "\n";
    } else {
      inv.err << "saved profile " << base::quote(r.ProfileName) << "\n";
    }
  }
  telemetry::setupLogger(cfg->LogLevel, flags.verbose);
  auto lookPath = [](std::string_view name) { return base::look_path(name); };
  // Checked after the saves, so a missing tool ends the run without losing the operator's answers.
  if (auto st = preflightTools(*cfg, lookPath); !st) {
    inv.err << "error: " << st.error().message() << "\n";
    return 1;
  }
  WorkingStart start{.Config = *cfg,
                     .ConfigPath = r.SaveConfig ? r.ConfigPath : "",
                     .Profile = std::nullopt,
                     .Client = nullptr,
                     .Providers = {},
                     .Signals = nullptr};
  // Must exist before Init, which takes its context from here. It is owned by start, so the same
  // context remains valid while the chosen mode runs.
  start.Signals = std::make_unique<StartupSignals>();
  start.Client = std::make_shared<keldra::Client>(cfg->Keldra.APIURL, cfg->Keldra.APIKey);
  if (auto st = start.Client->Init(start.Signals->ctx()); !st) {
    inv.err << "error: failed to authenticate: " << st.error().message() << "\n";
    return 1;
  }
  auto providers = buildProviders(*cfg);
  // The error is already an exit status, not a message, and is returned as it is.
  if (!providers) return providers.error();
  start.Providers = std::move(*providers);
  if (r.Mode == "discovery") {
    return runDiscovery(start.Signals->ctx(), start.Config, *start.Providers.defaultProvider,
                        inv.out);
  }
  if (r.Mode == "loop") {
    // The wizard's choice is written into a copy of the flags, because loop mode takes its board
    // from them. The passed set is left alone, so flagWasPassed still answers for the real command
    // line.
    RunnerFlags loopFlags = flags;
    loopFlags.loop = true;
    loopFlags.loopBoard = r.BoardID;
    return runLoopMode(start, loopFlags);
  }
  // Only "pipeline" gets this far: the check at the top refused unknown modes and the others have
  // returned.
  return runPipelineMode(start, flags.noSupervisor);
}

}  // namespace harbinet::runner
