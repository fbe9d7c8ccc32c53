// Running the doctor's seven checks against this machine and the platform. Everything the
// checks reach outside the process comes through a DoctorEnv, so tests inject the program
// look-up, the command runner and the facts of the process.
//
//   doctor::DoctorEnv env = doctor::DoctorEnv::System(home, cwd);
//   auto checks = doctor::gatherDoctorChecks(ctx, cfg ? &*cfg : nullptr, creds, env);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "credentials/resolve.h"
#include "doctor/check.h"
#include "keldra/board.h"

namespace harbinet::doctor {

struct DoctorEnv {
  LookPathFunc LookPath{};
  CommandRunner Run{};
  // Whether `uvx` is on the search path (the -fix repair needs it).
  std::function<bool()> UvxAvailable{};
  credentials::GetenvFunc Getenv{};
  bool RunningAsRoot = false;
  // Either may be empty when unknown.
  std::string HomeDir{};
  std::string WorkingDir{};

  // The real thing: PATH, base::process, the process environment and effective user.
  static DoctorEnv System(std::string HomeDir, std::string WorkingDir);
};

// The clone base directory: git.base_dir, else <home>/harbinet-runner/repos, else
// /tmp/harbinet-runner-repos.
std::string doctorBaseDir(const config::Config* cfg, std::string_view homeDir);

// "$%.2f of $%.2f remaining", "$%.2f spent", or "" without an answer.
std::string budgetText(const std::optional<keldra::BudgetStatus>& budget);

struct IdentityOutcome {
  BackendIdentity Identity{};
  // errSkippedNoAPIKey without a key; the authentication error when it failed.
  std::optional<base::Error> Err{};
};

// Authenticates with the resolved URL and key (15-second requests) and reads the budget.
IdentityOutcome checkIdentity(const base::Context& ctx, const credentials::Credentials& creds);

// The seven checks in order: coding agents, git, forge cli, credentials, backend, mcp config
// (creds.MCPConfigPath), work dir.
std::vector<checkResult> gatherDoctorChecks(const base::Context& ctx, const config::Config* cfg,
                                            const credentials::Credentials& creds,
                                            const DoctorEnv& env);

}  // namespace harbinet::doctor
