// What the setup wizard needs from outside, as a table of operations the interactive launch
// fills in (the platform, the disk, other programs), and the records those operations
// answer with. Every member may be absent; the wizard then degrades as each comment says.
//
//   wizard::WizardDeps deps;
//   deps.Connect = [&](const base::Context& ctx) { return connectIdentity(ctx, client); };
//   deps.DefaultWorkDir = home + "/harbinet-runner/repos";
//   wizard::Wizard w(deps);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "doctor/run.h"
#include "profile/profile.h"
#include "tui/mcp_file.h"

namespace harbinet::wizard {

struct Identity {
  std::string AgentName{};
  std::string User{};
  std::vector<std::string> AllowedWorkspaces{};
  std::string BudgetNote{};
  std::string TeamName{};
  std::string TeamRole{};
};

struct CredentialSeed {
  std::string Host{};
  std::string HostSource{};
  std::string APIKey{};
  std::string APIKeySource{};
  std::string Workspace{};
  std::string WorkspaceSource{};
};

struct WorkspaceChoice {
  std::string ID{};
  std::string Name{};
  std::string Slug{};
};

struct BoardChoice {
  std::string ID{};
  std::string Name{};
  std::string Slug{};
  bool LoopEnabled = false;
  bool LoopConfigured = false;
  std::string LoopState{};
  std::string LoopProvider{};
  std::string LoopModel{};
  double LoopBudgetUSD = 0;
  int ReadyCount = 0;
  int BlockedCount = 0;
  bool Actionable = false;
  int RepoCount = 0;
  std::string StateNote{};
  bool PipelineConfigured = false;
  std::string PipelineNote{};
};

using DoctorReport = doctor::DoctorReport;
using DoctorCheck = doctor::DoctorCheck;
using MCPLaunch = tui::MCPLaunch;

struct MCPConfigStatus {
  // The configured MCP file; empty when there is none.
  std::string Path{};
  // Whether that file is the shipped example.
  bool IsTemplate = false;
  // Where a written file would go.
  std::string WriteTo{};

  bool NeedsSetup() const { return IsTemplate || Path.empty(); }
};

struct Result;

struct WizardDeps {
  // Authenticates with the URL and key last given to Retarget. Absent: connecting fails.
  std::function<base::Result<Identity>(const base::Context&)> Connect{};
  // Points later calls at this URL and key; called before every connect.
  std::function<void(const std::string& url, const std::string& key)> Retarget{};
  // Absent: the workspace comes from the credentials or the profile.
  std::function<base::Result<std::vector<WorkspaceChoice>>(const base::Context&)> LoadWorkspaces{};
  // Absent: an empty board list.
  std::function<base::Result<std::vector<BoardChoice>>(const base::Context&,
                                                       const std::string& workspace)>
      LoadBoards{};
  std::function<base::Status(const std::string& path)> ValidateWorkDir{};
  std::function<DoctorReport(const base::Context&, const std::string& url, const std::string& key,
                             const std::string& workspace)>
      RunDoctor{};
  std::function<base::Status(const Result&)> ValidateLaunch{};
  // Absent: the MCP step never shows.
  std::function<MCPConfigStatus()> MCPStatus{};
  std::function<bool()> UvxAvailable{};
  std::function<base::Status(const std::string& path)> ValidateMCPServerDir{};
  // The profile store; absent: no profile picker, offer or profile saving.
  std::shared_ptr<const profile::Store> Profiles{};
  // Workspaces the key may use; empty: any.
  std::vector<std::string> AllowedWorkspaces{};
  CredentialSeed Credentials{};
  // Coding agents found on this machine ("claude", "codex").
  std::vector<std::string> Providers{};
  std::string DefaultWorkDir{};
  std::string DefaultModel{};
  double DefaultBudget = 0;
  // The configuration file a run would save to; empty: none.
  std::string ConfigPath{};
  std::string Version{};
  // The operator's home directory, for the "~/" of the work-directory presets; empty when
  // unknown (the presets under "~" are then not offered).
  std::string HomeDir{};
};

}  // namespace harbinet::wizard
