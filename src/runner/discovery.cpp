// Discovery mode: the fixed prompt, read-only options, one run, the report on standard output.
#include "runner/discovery.h"

#include "telemetry/logger.h"

namespace harbinet::runner {

// Builds one provider run from a fixed prompt and two fixed tool lists, then turns its outcome
// into an exit status. The workspace slug goes into the prompt, the llm settings and the lists go
// into the options, and the session is executed once. Prompt and allowed list belong together: a
// tool named in the steps must also be listed here, under its mcp__keldra__ prefix.
const std::vector<std::string> kDiscoveryTools = {
    "mcp__keldra__list_boards",
    "mcp__keldra__list_git_repos",
    "mcp__keldra__search_cards",
};

// The permission settings are copied from the configuration, so the ban is stated by name here and
// does not depend on them.
const std::vector<std::string> kDiscoveryDeniedTools = {
    "Bash", "Edit", "MultiEdit", "Write", "NotebookEdit",
};

std::string discoveryPrompt(std::string_view workspace) {
  const std::string ws(workspace);
  return "You have access to Keldra MCP tools. Perform a discovery scan and report what you "
         "find.\n"
         "\n"
         "WORKSPACE: " +
         ws +
         "\n"
         "\n"
         "Steps:\n"
         "1. Call list_boards(workspace_slug=\"" +
         ws +
         "\") to find all boards.\n"
         "2. For each board, call list_git_repos to check if git repos are linked.\n"
         "3. For each board, call search_cards with has_assignee=false to find unassigned "
         "work.\n"
         "4. Report a summary table with: board name, git repo status, unassigned card count, "
         "and the top 5 highest-priority unassigned cards per board.\n"
         "\n"
         "If a board has no git repos linked, mark it as \"BLOCKED — no git repo\".\n"
         "Format the output as a clear text report.";
}

// Fields not set here keep the defaults of llm::Options.
llm::Options discoveryOptions(const config::Config& cfg) {
  llm::Options opts;
  opts.Model = cfg.LLM.Model;
  opts.MCPConfigPath = cfg.LLM.MCPConfigPath;
  opts.MaxBudgetUSD = cfg.LLM.MaxBudgetUSD;
  opts.PermissionMode = cfg.LLM.PermissionMode;
  opts.DangerouslySkipPermissions = cfg.LLM.DangerouslySkipPermissions;
  opts.AllowedTools = kDiscoveryTools;
  opts.DisallowedTools = kDiscoveryDeniedTools;
  opts.AnthropicAPIKey = cfg.LLM.AnthropicAPIKey;
  return opts;
}

int runDiscovery(const base::Context& ctx, const config::Config& cfg, const llm::Provider& provider,
                 std::ostream& out) {
  const std::string prompt = discoveryPrompt(cfg.Keldra.WorkspaceSlug);
  const llm::Options opts = discoveryOptions(cfg);
  log::info("running discovery via MCP", {{"workspace", cfg.Keldra.WorkspaceSlug},
                                          {"platform_tools", opts.AllowedTools},
                                          {"denied_tools", opts.DisallowedTools}});
  llm::Execution run = provider.Execute(ctx, prompt, opts);
  // Tested before the result is looked at, so output that came with a failed run is not printed.
  if (run.error) {
    log::error("discovery failed", {{"error", *run.error}});
    return 1;
  }
  // A run may end without an error and without a result; that prints an empty line and still gives
  // status 0.
  out << (run.result ? run.result->Output : std::string()) << "\n";
  out.flush();
  return 0;
}

}  // namespace harbinet::runner
