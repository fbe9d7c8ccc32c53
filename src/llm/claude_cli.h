// The Claude Code provider ("claude-cli"): runs `claude -p` headless with stream-json
// output in the card's checkout and turns its stream into a Result.
//
//   llm::ClaudeCLI claude;                       // the program "claude" from PATH
//   llm::Execution run = claude.Execute(ctx, prompt, {.Model = "opus", .WorkingDir = dir});
//
// How a run goes: a per-run MCP configuration narrowed to the allowed tools (when the run
// has both a configuration and allowed tools), the argument list of buildClaudeArgs, the
// runner's environment without ANTHROPIC_API_KEY unless the options carry a key, an empty
// standard input, standard output parsed line by line as it arrives, the last 64 KiB of
// standard error for the error text. When the context ends, or as soon as the agent itself
// has exited, the agent's whole process group (its MCP servers included) is killed and the
// call returns within about a second, however its descendants hold the pipes.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.h"

namespace harbinet::llm {

// The longest line of the agent's output that is read whole; a longer one is cut, and so
// skipped as unreadable, to keep memory bounded.
inline constexpr size_t kMaxStreamLine = 16 << 20;

class ClaudeCLI final : public CapabilityProvider {
 public:
  // The program to run; empty means "claude" from PATH.
  std::string ClaudeBin;

  std::string Name() const override { return "claude-cli"; }
  llm::Capabilities Capabilities() const override;
  bool SupportsResume() const { return true; }
  bool SupportsCostTracking() const { return true; }
  bool SupportsToolConfig() const { return true; }

  [[nodiscard]] Execution Execute(const base::Context& ctx, std::string_view prompt,
                                  const Options& opts) const override;
};

// The merged deny list: the caller's patterns in their order without repeats, then every
// SafeToolDenyFloor pattern the caller did not list already.
std::vector<std::string> MergeDenyList(std::span<const std::string> disallowed);

// The arguments after the program name, for opts as they will run (MCPConfigPath already
// the per-run copy). The prompt follows "-p" unless it begins with "-": then it comes last,
// after "--", so that the agent cannot take it for an option.
std::vector<std::string> buildClaudeArgs(std::string_view prompt, const Options& opts,
                                         std::span<const std::string> denyList);

// The environment of the agent: `inherited` without any ANTHROPIC_API_KEY entry, then the
// key of the options when there is one.
std::vector<std::string> claudeEnvironment(std::vector<std::string> inherited,
                                           std::string_view anthropicAPIKey);

}  // namespace harbinet::llm
