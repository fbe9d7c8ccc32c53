// The interactive launch: a bare start from a terminal runs the setup wizard full-screen,
// then writes what the operator asked for and starts the chosen mode in this process.
//
//   return runner::runInteractive(inv, flags);   // the exit status
#pragma once

#include <string>
#include <string_view>

#include "credentials/resolve.h"
#include "runner/app.h"
#include "runner/flags.h"
#include "runner/wizard_backend.h"
#include "wizard/deps.h"
#include "wizard/result.h"

namespace harbinet::runner {

// The wizard's dependencies for this machine and these resolved credentials. The backend
// holds the platform client the operations use; it must outlive the deps.
wizard::WizardDeps newWizardDeps(std::string_view homeDir, std::string_view workingDir,
                                 std::string_view version, const credentials::Credentials& creds,
                                 std::shared_ptr<WizardBackend> backend);

struct WizardRun {
  wizard::Result Result;
  // The signal that ended the wizard (SIGINT, SIGTERM, SIGHUP), 0 when it ended itself.
  int Signal = 0;
};

// Runs the wizard on the terminal (alternate screen, raw input) until it ends; the terminal
// is handed back as it was on every way out.
[[nodiscard]] base::Result<WizardRun> runWizard(const wizard::WizardDeps& deps);

// The whole launch; returns the exit status.
int runInteractive(const Invocation& inv, const RunnerFlags& flags);

// What follows a wizard that ended with a launch: the MCP file, the credentials, the
// configuration, runner.yaml and the profile written as the result asks, then the chosen
// mode run in this process. `creds` are those resolved before the wizard started.
int launchWizardResult(const Invocation& inv, const RunnerFlags& flags,
                       credentials::Credentials creds, const wizard::Result& r);

}  // namespace harbinet::runner
