// The Codex provider ("codex-cli"): runs `codex exec --json` headless in the card's checkout
// and turns its event stream into a Result.
//
//   llm::CodexCLI codex;                         // the program "codex" from PATH
//   llm::Execution run = codex.Execute(ctx, prompt, {.Model = "gpt-5.5", .WorkingDir = dir});
//
// How a run goes: the output schema written to a file when the options carry one as text;
// a per-run Codex home (codex_home.h) when the run has an MCP configuration and allowed
// tools; a check that codex will find an API key (codex itself sends its requests without
// one and fails late and obscurely); the argument list of buildCodexArgs; an empty standard
// input; standard output parsed line by line as it arrives; the last 64 KiB of standard
// error. When the context ends the whole process group gets SIGTERM, and SIGKILL three
// seconds later: the npm `codex` is a Node wrapper, and killing the wrapper alone leaves the
// native program running. As soon as codex itself has exited, what it left in its group is
// killed.
//
// What a run reports differs from what codex prints in three ways. Tokens are counted once
// (codex's input includes the cached tokens and its output the reasoning ones) and only
// what this run added to the conversation (codex reports a resumed conversation's totals).
// A failure carries the reason from the stream (codex writes only warnings to standard
// error). And a run whose every attempt to change something was refused for want of
// approval is a failure with that reason, though codex ends it with status 0.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.h"

namespace harbinet::llm {

class CodexCLI final : public CapabilityProvider {
 public:
  // The program to run; empty means "codex" from PATH.
  std::string CodexBin;
  // Where codex state that outlives a run is kept: the sessions a resumed run needs, the
  // token totals of each conversation, the per-run homes. Empty: ~/.harbinet-runner/codex.
  std::string StateDir;

  std::string Name() const override { return "codex-cli"; }
  llm::Capabilities Capabilities() const override;
  bool SupportsResume() const { return true; }

  [[nodiscard]] Execution Execute(const base::Context& ctx, std::string_view prompt,
                                  const Options& opts) const override;

  // Whether codex will find an API key for runs with these options, in the runner's
  // environment and the operator's codex home (checkCodexAPIKey).
  [[nodiscard]] base::Status CheckAPIKey(const Options& opts = {}) const;
};

// The arguments after the program name:
//   exec [resume ID] --json [--model M] [--cd DIR] --skip-git-repo-check
//   [--output-schema FILE] (--dangerously-bypass-approvals-and-sandbox | --sandbox
//   workspace-write) --disable unbounded_connection_retries [--] PROMPT
// A resumed run has no --cd (codex refuses it there; the conversation keeps its directory)
// and names the sandbox with -c sandbox_mode="workspace-write" (no --sandbox there either).
// Without bypassed approvals codex would run read-only and refuse every write; the
// workspace-write sandbox lets it change the checkout. Without the --disable, codex retries
// a model service that refuses connections for ever. "--" comes before a prompt that begins
// with "-", which codex would otherwise take for an option.
std::vector<std::string> buildCodexArgs(std::string_view prompt, const Options& opts);

// The environment of codex: `inherited`, with CODEX_API_KEY replaced by apiKey when that is
// not empty, and CODEX_HOME replaced by home when that is not empty.
std::vector<std::string> codexEnvironment(std::vector<std::string> inherited,
                                          std::string_view apiKey, std::string_view home);

// Whether codex will find an API key: the key of the options ("codex_api_key"); else for a
// model provider the operator's config.toml declares, the variable its env_key names (none
// needed without one); else for codex's own "openai" provider CODEX_API_KEY in env or a key
// or login in the operator's auth.json. Errors, naming where the key is looked for:
//   codex: no API key: set CODEX_API_KEY in the runner's environment, or log in with
//   `codex login` (it writes /home/u/.codex/auth.json)
//   codex: no API key: the model provider "corp" (/home/u/.codex/config.toml) takes it from
//   the environment variable CORP_KEY, which is not set
[[nodiscard]] base::Status checkCodexAPIKey(std::string_view optionsKey,
                                            std::span<const std::string> env,
                                            std::string_view operatorHome);

}  // namespace harbinet::llm
