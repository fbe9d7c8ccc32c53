// Doctor mode: the report on standard output and the exit status, the -fix path, the
// wizard's doctor launch and the wizard's report record.
//
//   auto cfg = doctor::doctorConfigForReport(configPath);
//   auto creds = doctor::doctorCredentials(cfg ? &*cfg : nullptr, home, cwd);
//   auto env = doctor::DoctorEnv::System(home, cwd);
//   return doctor::runDoctor(ctx, cfg ? &*cfg : nullptr, creds, env, theme, std::cout);
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "credentials/resolve.h"
#include "doctor/check.h"
#include "doctor/gather.h"
#include "tui/theme.h"

namespace harbinet::doctor {

// The configuration to report on: Load(path) when it succeeds; otherwise, with a path, the
// file decoded onto the defaults without environment overrides or validation (so a
// configuration that fails validation still gets a report), with a relative git.base_dir and
// llm.mcp_config_path taken relative to the file's directory. nullopt without a usable file.
std::optional<config::Config> doctorConfigForReport(std::string_view path);

// The credentials to report: resolved from every source; with a configuration its key, URL
// and workspace win, each reported as coming from the environment when the environment
// supplied that same value, else from the config file.
credentials::Credentials doctorCredentials(
    const config::Config* cfg, std::string_view homeDir, std::string_view workingDir,
    const credentials::GetenvFunc& getenv = credentials::processEnv);

// Prints the report followed by a line feed; 1 when a check failed, else 0.
int runDoctor(const base::Context& ctx, const config::Config* cfg,
              const credentials::Credentials& creds, const DoctorEnv& env, const tui::Theme& theme,
              std::ostream& out);

// Writes the MCP configuration when none is configured, prints the report (with the written
// file checked) and the fix note.
int runDoctorFix(const base::Context& ctx, const config::Config* cfg,
                 const credentials::Credentials& creds, const DoctorEnv& env,
                 const tui::Theme& theme, std::ostream& out);

// runDoctor, then a "next:" line for the wizard's doctor launch.
int runInteractiveDoctor(const base::Context& ctx, const config::Config* cfg,
                         const credentials::Credentials& creds, const DoctorEnv& env,
                         const tui::Theme& theme, std::ostream& out);

// The wizard's record of a doctor run.
struct DoctorCheck {
  std::string Label{};
  std::string Detail{};
  std::string Fix{};
  tui::CheckState State = tui::CheckState::Passed;
};
struct DoctorReport {
  std::vector<DoctorCheck> Checks{};
  std::string Verdict{};
  int Failed = 0;
  int Warned = 0;
};

// The checks and verdict without printing, for the wizard's doctor step.
DoctorReport wizardDoctorReport(const base::Context& ctx, const credentials::Credentials& creds,
                                const DoctorEnv& env);

}  // namespace harbinet::doctor
