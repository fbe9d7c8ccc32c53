// Gathering the checks: the base directory, the platform identity and the seven checks.
#include "doctor/gather.h"

#include <unistd.h>

#include "base/look_path.h"
#include "base/paths.h"
#include "base/text.h"
#include "config/required_tools.h"
#include "doctor/checks.h"
#include "keldra/client.h"
#include "tui/mcp_file.h"

namespace harbinet::doctor {
namespace {

// Collects the facts behind the doctor's report and turns them into a list of check results. The
// platform is asked first, through a client that authenticates and, for an agent, also reads the
// budget; that answer feeds the backend check, while the other checks work from the credentials,
// the configuration and the functions in DoctorEnv. A missing configuration is accepted, and an
// authentication failure travels as a value in the outcome, so the remaining checks still run.
std::string dollars(double v) { return "$" + base::format_fixed2(v); }

}  // namespace

// The effective user is read once, when the environment is built, so a later change of user is not
// noticed.
DoctorEnv DoctorEnv::System(std::string HomeDir, std::string WorkingDir) {
  return {.LookPath = [](std::string_view name) { return base::look_path(name); },
          .Run = runCommand,
          .UvxAvailable = tui::UvxAvailable,
          .Getenv = credentials::processEnv,
          .RunningAsRoot = ::geteuid() == 0,
          .HomeDir = std::move(HomeDir),
          .WorkingDir = std::move(WorkingDir)};
}

std::string doctorBaseDir(const config::Config* cfg, std::string_view homeDir) {
  // A missing configuration and an empty base directory are treated alike. With neither set, a
  // home of "/home/op" gives "/home/op/harbinet-runner/repos".
  if (cfg != nullptr && !cfg->Git.BaseDir.empty()) return cfg->Git.BaseDir;
  if (!homeDir.empty()) return base::join(homeDir, "harbinet-runner", "repos");
  return "/tmp/harbinet-runner-repos";
}

std::string budgetText(const std::optional<keldra::BudgetStatus>& budget) {
  if (!budget) return "";
  // The presence of a remaining amount decides the form: 7.5 left of 20 reads "$7.50 of $20.00
  // remaining".
  if (budget->remaining_usd) {
    return dollars(*budget->remaining_usd) + " of " + dollars(budget->budget_usd.value_or(0)) +
           " remaining";
  }
  return dollars(budget->spent_usd) + " spent";
}

IdentityOutcome checkIdentity(const base::Context& ctx, const credentials::Credentials& creds) {
  // Without a key no client is built and no request is sent.
  if (creds.APIKey.empty()) return {.Err = errSkippedNoAPIKey};
  keldra::Client client(creds.APIURL, creds.APIKey);
  if (auto st = client.Init(ctx); !st) return {.Err = st.error()};
  IdentityOutcome out;
  out.Identity.UserID = client.user_id();
  if (auto agent = client.agent()) {
    out.Identity.IsAgent = true;
    out.Identity.AgentName = agent->name;
    out.Identity.AgentActive = agent->is_active;
    std::optional<keldra::BudgetStatus> budget;
    // A failed budget request does not fail the identity; the budget text just stays empty.
    if (auto b = client.GetBudgetStatus(ctx)) budget = *b;
    out.Identity.Budget = budgetText(budget);
  }
  return out;
}

std::vector<checkResult> gatherDoctorChecks(const base::Context& ctx, const config::Config* cfg,
                                            const credentials::Credentials& creds,
                                            const DoctorEnv& env) {
  const std::string baseDir = doctorBaseDir(cfg, env.HomeDir);
  const IdentityOutcome identity = checkIdentity(ctx, creds);
  // Only the exact value "1" counts as a sandbox, and an unset Getenv means no sandbox.
  const bool sandbox = env.Getenv && env.Getenv("IS_SANDBOX") == "1";
  const bool rootBypass =
      cfg != nullptr && config::claudeRefusesRootBypass(*cfg, env.RunningAsRoot, sandbox);
  // A braced list is evaluated from left to right, so this order is both the order in which the
  // checks run and the order in which they are shown.
  return {
      checkCodingAgents(env.LookPath, rootBypass),
      checkGit(ctx, env.LookPath, env.Run),
      checkForgeCLI(ctx, env.LookPath, env.Run),
      checkCredentials(creds),
      checkBackend(identity.Identity, identity.Err),
      checkMCPConfig(creds.MCPConfigPath),
      checkWorkDir(baseDir),
  };
}

}  // namespace harbinet::doctor
