// The contract every coding-agent provider satisfies: one headless agent session per call,
// turned into one Result with the final text, token counts, cost and session id.
//
//   llm::Options opts{.Model = "sonnet", .WorkingDir = checkout, .MCPConfigPath = mcp,
//                     .AllowedTools = {"mcp__keldra__*", "Edit"}};
//   llm::Execution run = provider.Execute(ctx, prompt, opts);
//   if (run.error) { log::warn("agent failed", {{"error", *run.error}}); ... }
//   if (run.result) use(run.result->Output, run.result->CostUSD, run.result->SessionID);
//
//   // Later, in the same session:
//   llm::Execution more = provider.ResumeSession(ctx, run.result->SessionID, followUp, opts);
//
// A provider holds no state between runs, so one object serves every task at once. The
// context bounds the run: when it ends, the agent's process group is killed. Callers own all
// time limits.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace harbinet::llm {

// The deny patterns no Claude session may use, whatever the caller asks: the agent can
// neither merge, review nor close a pull request, nor rewrite or push over protected
// history, so the review and merge gates stay in the runner's hands.
inline constexpr std::string_view SafeToolDenyFloor[] = {
    "Bash(gh pr merge:*)",
    "Bash(gh pr review:*)",
    "Bash(gh pr close:*)",
    "Bash(git push --force:*)",
    "Bash(git push --force-with-lease:*)",
    "Bash(git push origin main:*)",
    "Bash(git push origin master:*)",
    "Bash(git reset --hard:*)",
};

// Per-run settings. Every field may be left empty; each provider reads the ones it knows.
struct Options {
  std::string SystemPrompt{};
  std::string Model{};
  // Per-session spending cap in US dollars; 0 or less means none.
  double MaxBudgetUSD = 0;
  // The directory the agent works in (the card's checkout); empty: the runner's.
  std::string WorkingDir{};
  // Tool names or patterns the agent may use; also the source of the MCP allowlist.
  std::vector<std::string> AllowedTools{};
  // Carried for callers; the built-in providers choose their own stream format.
  std::string OutputFormat{};
  // A JSON Schema document (as text) the final answer must match.
  std::string OutputSchema{};
  // The MCP configuration file (see mcp_config.h).
  std::string MCPConfigPath{};
  std::string PermissionMode{};
  bool DangerouslySkipPermissions = false;
  std::vector<std::string> DisallowedTools{};
  // Continue this earlier session instead of starting a new one.
  std::string ResumeSessionID{};
  // Extra directories the agent may read.
  std::vector<std::string> ContextDirs{};
  // The API key given to the agent program; empty: the program's own login.
  std::string AnthropicAPIKey{};
  // Provider-specific settings by key. Only text values are carried: every key a provider
  // reads ("output_schema_path", "codex_api_key") holds a text.
  std::map<std::string, std::string> Extra{};
};

// One run of an agent.
struct Result {
  // The agent's final text.
  std::string Output{};
  // The program's exit status; 0 on success; -1 when no exit status could be read (a kill).
  int ExitCode = 0;
  // Wall time from just before the start to the end of the wait.
  base::Duration Duration{};
  // Set when the run failed; the same error Execute reports.
  std::optional<base::Error> Error{};
  std::string SessionID{};
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheCreationTokens = 0;
  int64_t CacheReadTokens = 0;
  // The token counts are what the run showed before it was cut short (a kill, a time-out):
  // the program never reported its totals.
  bool UsagePartial = false;
  double CostUSD = 0;
  int64_t NumTurns = 0;
  // The schema-shaped answer as raw JSON when an output schema was given; empty when there
  // is none and on failure.
  std::string StructuredOutput{};
};

// What Execute gives back. `result` is absent when the run failed before the agent could
// be started (its MCP configuration could not be written); otherwise it is present, with
// its Error equal to `error`.
struct Execution {
  std::optional<Result> result{};
  std::optional<base::Error> error{};

  bool ok() const { return !error; }
};

struct Capabilities {
  bool StructuredOutput = false;  // honours OutputSchema and returns schema-shaped JSON
  bool CostUSD = false;           // reports a dollar cost per run
  bool Tokens = false;            // reports token counts
  bool SessionResume = false;     // can continue an earlier session by id
  bool NativeMCP = false;         // reads an MCP configuration itself
  bool AutoCommits = false;       // commits in the working tree by itself
  bool BudgetCap = false;         // enforces MaxBudgetUSD per session

  bool operator==(const Capabilities&) const = default;
};

class Provider {
 public:
  virtual ~Provider() = default;

  // The registry name: "claude-cli", "codex-cli".
  virtual std::string Name() const = 0;

  // Runs one headless session to completion. Safe to call from several tasks at once.
  [[nodiscard]] virtual Execution Execute(const base::Context& ctx, std::string_view prompt,
                                          const Options& opts) const = 0;

  // Execute with opts.ResumeSessionID = sessionID.
  [[nodiscard]] Execution ResumeSession(const base::Context& ctx, std::string_view sessionID,
                                        std::string_view prompt, Options opts) const {
    opts.ResumeSessionID = std::string(sessionID);
    return Execute(ctx, prompt, opts);
  }
};

// A provider that also tells what it can do. Callers test for it at run time:
//   if (auto* cp = dynamic_cast<const llm::CapabilityProvider*>(&p)) caps = cp->Capabilities();
class CapabilityProvider : public Provider {
 public:
  virtual llm::Capabilities Capabilities() const = 0;
};

}  // namespace harbinet::llm
