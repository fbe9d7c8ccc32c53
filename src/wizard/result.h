// The wizard's answer, read after the event loop has ended, and how it becomes a runner
// configuration.
//
//   wizard::Result r = w.Result();
//   if (r.Cancelled) return 0;
//   config::Config cfg = r.Apply(&base);   // or r.Apply(nullptr) for the defaults
#pragma once

#include <string>

#include "config/config.h"
#include "tui/mcp_file.h"

namespace harbinet::wizard {

struct Result {
  std::string Mode{};
  std::string BoardID{};
  std::string BoardName{};
  std::string APIURL{};
  std::string APIKey{};
  std::string Workspace{};
  std::string WorkDir{};
  std::string Provider{};
  std::string Model{};
  double BudgetUSD = 0;
  bool KeepAlive = false;
  std::string MCPConfigPath{};
  bool MCPWrite = false;
  tui::MCPLaunch MCPLaunch{};
  bool SaveConfig = false;
  std::string ConfigPath{};
  std::string ProfileName{};
  bool ProfileOverwrite = false;
  std::string LoadedProfileName{};
  bool Cancelled = false;

  // A copy of `base` (the defaults when null) with every non-empty answer applied: URL, key,
  // workspace, work directory, provider ("claude" and "codex" written as "claude-cli" and
  // "codex-cli"), model; the budget only when above 0; in loop mode the board as the only
  // board id and the keep-alive switch.
  config::Config Apply(const config::Config* base) const;
};

// The provider's configuration name: "claude" → "claude-cli", "codex" → "codex-cli", any
// other name as it is.
std::string providerConfigName(std::string_view program);

}  // namespace harbinet::wizard
