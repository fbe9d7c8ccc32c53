// The command line of the `claude` program as the fake reads it: the options the runner
// uses, parsed the way the real program's option parser does (several-valued options take
// every following argument up to the next option or "--"; an argument that begins with "-"
// and is no known option is refused), with the real program's refusals.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace harbinet::fake_agent {

struct ClaudeArgs {
  bool print = false;
  bool verbose = false;
  bool strictMcpConfig = false;
  bool skipPermissions = false;  // --dangerously-skip-permissions
  std::optional<std::string> prompt;
  std::string outputFormat;
  std::vector<std::string> mcpConfig;
  std::string model;
  std::string systemPrompt;
  std::optional<std::string> maxBudgetUSD;
  std::optional<std::string> jsonSchema;
  std::string permissionMode;
  std::vector<std::string> disallowedTools;
  std::vector<std::string> allowedTools;
  std::string resume;
  std::vector<std::string> addDir;
};

// A refusal: what the real program prints on standard error and its exit status.
struct Refusal {
  std::string message;
  int status = 1;
};

// Parses args (without argv[0]); a refusal for what the real program refuses.
std::optional<Refusal> parseClaudeArgs(const std::vector<std::string>& args, ClaudeArgs& out);

// The checks the real program makes once the command line is read: required pairings,
// number and JSON values, the MCP configuration files, and the refusal of bypassed
// permissions for root unless IS_SANDBOX=1.
std::optional<Refusal> checkClaudeArgs(const ClaudeArgs& a);

}  // namespace harbinet::fake_agent
