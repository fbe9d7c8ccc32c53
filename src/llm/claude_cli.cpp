// One headless Claude Code session: per-run MCP copy, argument list, environment, the
// process with its stream read as it arrives, and the result with its error text.
#include "llm/claude_cli.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>

#include "base/environ.h"
#include "base/process.h"
#include "base/text.h"
#include "llm/arg_limits.h"
#include "llm/mcp_config.h"
#include "llm/stream.h"
#include "telemetry/logger.h"

namespace harbinet::llm {

namespace {

constexpr std::string_view kAPIKeyPrefix = "ANTHROPIC_API_KEY=";

// The standard-error tail as the error text shows it.
std::string stderrText(const base::ProcessOutcome& out) {
  if (!out.stderr_truncated) return out.stderr_tail;
  return "[stderr truncated to " + std::to_string(base::kStderrTailLimit) + " bytes]\n" +
         out.stderr_tail;
}

// What the error of a failed exit says after the code: the standard-error tail, or, when the
// program said nothing there (as Claude Code does for a login or service failure), the
// reason its result line gave.
std::string exitDetail(const base::ProcessOutcome& out, const StreamSummary& s) {
  std::string tail = stderrText(out);
  if (!base::trim_space(tail).empty() || s.ErrorText.empty()) return tail;
  return std::string(base::truncate_bytes(s.ErrorText, base::kStderrTailLimit));
}

// The value of "--max-budget-usd": two decimals, except for a positive cap that two decimals
// would round to "0.00", which the program refuses (it wants a number greater than 0); that
// one is passed exactly, so the cap stays what the caller set.
std::string budgetArgument(double usd) {
  std::string text = base::format_fixed2(usd);
  if (text != "0.00") return text;
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, usd, std::chars_format::fixed);
  if (ec != std::errc()) return "0.01";
  return std::string(buf, end);
}

// Names argument i of the agent's argv for a size error.
std::string argumentName(const std::vector<std::string>& argv, size_t i, size_t promptIndex) {
  if (i == promptIndex) return "prompt";
  if (i > 0 && argv[i - 1].starts_with("--")) return argv[i - 1] + " value";
  return "argument " + std::to_string(i);
}

// Logs the end of a run and hands its result over, with its error beside it.
Execution finish(Result r) {
  log::info("claude -p completed",
            {{"duration", std::chrono::round<std::chrono::seconds>(r.Duration)},
             {"exit_code", r.ExitCode},
             {"output_len", r.Output.size()},
             {"cost_usd", r.CostUSD},
             {"tokens_in", r.InputTokens},
             {"tokens_out", r.OutputTokens},
             {"session_id", r.SessionID}});
  Execution out;
  if (r.Error) out.error.emplace(*r.Error);
  out.result.emplace(std::move(r));
  return out;
}

}  // namespace

Capabilities ClaudeCLI::Capabilities() const {
  return {.StructuredOutput = true,
          .CostUSD = true,
          .Tokens = true,
          .SessionResume = true,
          .NativeMCP = true,
          .AutoCommits = false,
          .BudgetCap = true};
}

std::vector<std::string> MergeDenyList(std::span<const std::string> disallowed) {
  std::vector<std::string> merged;
  auto add = [&merged](std::string_view pattern) {
    if (std::find(merged.begin(), merged.end(), pattern) == merged.end()) {
      merged.emplace_back(pattern);
    }
  };
  for (const std::string& pattern : disallowed) add(pattern);
  for (std::string_view pattern : SafeToolDenyFloor) add(pattern);
  return merged;
}

std::vector<std::string> buildClaudeArgs(std::string_view prompt, const Options& opts,
                                         std::span<const std::string> denyList) {
  // A positional argument that begins with "-" is read as an unknown option by the agent.
  const bool promptLast = prompt.starts_with('-');
  std::vector<std::string> args = {"-p"};
  if (!promptLast) args.emplace_back(prompt);
  args.insert(args.end(), {"--verbose", "--output-format", "stream-json"});
  if (!opts.MCPConfigPath.empty()) {
    args.insert(args.end(), {"--mcp-config", opts.MCPConfigPath, "--strict-mcp-config"});
  }
  if (!opts.Model.empty()) args.insert(args.end(), {"--model", opts.Model});
  if (!opts.SystemPrompt.empty()) args.insert(args.end(), {"--system-prompt", opts.SystemPrompt});
  if (opts.MaxBudgetUSD > 0) {
    args.insert(args.end(), {"--max-budget-usd", budgetArgument(opts.MaxBudgetUSD)});
  }
  if (!opts.OutputSchema.empty()) args.insert(args.end(), {"--json-schema", opts.OutputSchema});
  if (opts.DangerouslySkipPermissions) {
    args.insert(args.end(), {"--permission-mode", "bypassPermissions"});
  } else if (!opts.PermissionMode.empty()) {
    args.insert(args.end(), {"--permission-mode", opts.PermissionMode});
  }
  args.emplace_back("--disallowedTools");
  args.insert(args.end(), denyList.begin(), denyList.end());
  for (const std::string& tool : opts.AllowedTools)
    args.insert(args.end(), {"--allowedTools", tool});
  if (!opts.ResumeSessionID.empty()) args.insert(args.end(), {"--resume", opts.ResumeSessionID});
  for (const std::string& dir : opts.ContextDirs) args.insert(args.end(), {"--add-dir", dir});
  if (promptLast) {
    // The several-valued options before it would otherwise take it as one of their values.
    args.emplace_back("--");
    args.emplace_back(prompt);
  }
  return args;
}

std::vector<std::string> claudeEnvironment(std::vector<std::string> inherited,
                                           std::string_view anthropicAPIKey) {
  std::erase_if(inherited, [](const std::string& kv) { return kv.starts_with(kAPIKeyPrefix); });
  if (!anthropicAPIKey.empty()) inherited.push_back(std::string(kAPIKeyPrefix) += anthropicAPIKey);
  return inherited;
}

Execution ClaudeCLI::Execute(const base::Context& ctx, std::string_view prompt,
                             const Options& opts) const {
  Options run = opts;
  std::optional<DynamicMCPConfig> mcp;  // removed on every way out of this call
  if (!run.MCPConfigPath.empty() && !run.AllowedTools.empty()) {
    auto copy = writeDynamicMCPConfig(run.MCPConfigPath, run.AllowedTools);
    if (!copy) return {std::nullopt, base::wrap("mcp-config materialize", copy.error())};
    mcp.emplace(std::move(*copy));
    run.MCPConfigPath = mcp->path();
  }

  std::vector<std::string> deny = MergeDenyList(run.DisallowedTools);
  log::info("claude session deny-list (review-gate protection)",
            {{"skip_permissions", run.DangerouslySkipPermissions},
             {"deny", deny},
             {"deny_source", run.DisallowedTools.empty() ? "floor-backstop" : "merged"}});
  base::Command cmd{.program = ClaudeBin.empty() ? "claude" : ClaudeBin,
                    .args = buildClaudeArgs(prompt, run, deny),
                    .env = claudeEnvironment(base::current_environ(), run.AnthropicAPIKey),
                    .dir = run.WorkingDir};
  log::info(
      "claude -p starting",
      {{"model", run.Model}, {"working_dir", run.WorkingDir}, {"mcp_config", run.MCPConfigPath}});

  std::vector<std::string> argv = {cmd.program};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  const size_t promptIndex = prompt.starts_with('-') ? argv.size() - 1 : 2;
  if (auto st = checkArgumentSizes(argv, *cmd.env,
                                   [&](size_t i) { return argumentName(argv, i, promptIndex); });
      !st) {
    return finish(Result{.Error = base::wrap("failed to run claude", st.error())});
  }

  StreamParser parser;
  cmd.on_line = [&parser](std::string_view line) { parser.Line(line); };
  cmd.max_line = kMaxStreamLine;
  // Once claude has exited, what it left in its group (an MCP server) is of no use.
  cmd.end_group_on_exit = true;
  const auto start = std::chrono::steady_clock::now();
  base::ProcessOutcome out = base::run_process(ctx, cmd);
  const base::Duration elapsed = std::chrono::steady_clock::now() - start;

  StreamSummary summary = std::move(parser).Finish(out.last_line_unterminated);
  if (out.lines_cut > 0) {
    log::warn("claude output lines longer than the limit were skipped",
              {{"lines", out.lines_cut}, {"limit_bytes", kMaxStreamLine}});
  }
  if (summary.RawCut) {
    log::warn("claude output had no text parts and was cut to the limit",
              {{"limit_bytes", kRawOutputLimit}});
  }
  Result result = std::move(summary.Run);
  result.Duration = elapsed;

  if (out.error) {
    const bool started = out.how != base::Termination::kNotStarted;
    const bool waitFailed = out.how == base::Termination::kExited && out.exit_code < 0;
    if (!started || waitFailed) {
      result.Error = base::wrap("failed to run claude", *out.error);
    } else {
      result.ExitCode = out.exit_code;
      result.Error =
          base::Error::withCause("claude exited with code " + std::to_string(out.exit_code) + ": " +
                                     exitDetail(out, summary),
                                 *out.error);
    }
    result.StructuredOutput.clear();
  }
  return finish(std::move(result));
}

}  // namespace harbinet::llm
