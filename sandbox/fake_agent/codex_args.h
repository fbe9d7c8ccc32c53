// The command line of the `codex` program as the fake reads it: `codex exec [resume ID]`
// with the options the runner uses, parsed the way the real program's parser does (an
// argument that begins with "-" and is no option of the sub-command is refused; "--" ends
// the options), with the real program's refusals and start-up checks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sandbox/fake_agent/claude_args.h"

namespace harbinet::fake_agent {

struct CodexArgs {
  bool exec = false;
  bool resume = false;
  std::string resumeID;
  bool json = false;
  bool skipGitRepoCheck = false;
  bool bypass = false;  // --dangerously-bypass-approvals-and-sandbox
  std::string model;
  std::optional<std::string> cd;
  std::optional<std::string> outputSchema;
  std::string sandbox;
  std::vector<std::string> configs;  // -c key=value
  std::vector<std::string> enable;
  std::vector<std::string> disable;
  std::optional<std::string> prompt;
};

// Parses args (without argv[0]); a refusal for what the real program refuses (status 2).
std::optional<Refusal> parseCodexArgs(const std::vector<std::string>& args, CodexArgs& out);

// The checks the real program makes before its first request: CODEX_HOME must exist, --cd
// must be a directory, the working directory must be a git checkout unless
// --skip-git-repo-check, the output schema must be a readable JSON file, a prompt must be
// given, and a resumed conversation must be found in the home's sessions (status 1).
std::optional<Refusal> checkCodexArgs(const CodexArgs& a);

// The codex home the run uses: $CODEX_HOME, else ~/.codex.
std::string codexHome();

}  // namespace harbinet::fake_agent
