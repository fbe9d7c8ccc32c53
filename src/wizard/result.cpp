// Turning the wizard's answer into a configuration.
#include "wizard/result.h"

namespace harbinet::wizard {

// Overlays the operator's answers on a copy of a configuration, so an unanswered field keeps the
// base's value and the caller's object stays untouched.
std::string providerConfigName(std::string_view program) {
  if (program == "claude") return "claude-cli";
  if (program == "codex") return "codex-cli";
  return std::string(program);
}

config::Config Result::Apply(const config::Config* base) const {
  config::Config cfg = base ? *base : config::defaults();
  if (!APIURL.empty()) cfg.Keldra.APIURL = APIURL;
  if (!APIKey.empty()) cfg.Keldra.APIKey = APIKey;
  if (!Workspace.empty()) cfg.Keldra.WorkspaceSlug = Workspace;
  if (!WorkDir.empty()) cfg.Git.BaseDir = WorkDir;
  if (!Provider.empty()) cfg.LLM.Provider = providerConfigName(Provider);
  if (!Model.empty()) cfg.LLM.Model = Model;
  // A budget of 0 counts as unanswered and leaves the base limit in place.
  if (BudgetUSD > 0) cfg.LLM.MaxBudgetUSD = BudgetUSD;
  // Outside loop mode the base's board ids and keep-alive setting pass through unchanged.
  if (Mode == "loop") {
    if (!BoardID.empty()) cfg.Keldra.BoardIDs = {BoardID};
    cfg.LoopMode.KeepAlive = KeepAlive;
  }
  return cfg;
}

}  // namespace harbinet::wizard
