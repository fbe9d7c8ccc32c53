// The command runner and the shared texts of the checks.
#include "doctor/check.h"

#include <chrono>

#include "base/process.h"
#include "base/text.h"

namespace harbinet::doctor {

// Runs outside programs for the checks under a time limit and holds texts that they share.
// checkBackend looks for this error with base::is to tell a skipped identity look-up from a failed
// one.
const base::Error errSkippedNoAPIKey("no API key resolved");

CommandResult runCommand(const base::Context& ctx, std::string_view program,
                         const std::vector<std::string>& args) {
  auto scope = base::with_timeout(ctx, std::chrono::seconds(15));
  base::ProcessOutcome out =
      base::run_process(scope.ctx, {.program = std::string(program), .args = args});
  // Standard output goes first, so firstLine of this text begins with standard error only when
  // standard output is blank.
  CommandResult result{.Output = out.stdout_data + out.stderr_tail};
  if (out.error) result.Status = base::fail(*out.error);
  return result;
}

std::string mcpConfigFix() {
  return "run `harbinet-runner` with no arguments — the wizard configures MCP interactively; or "
         "run `harbinet-runner -doctor -fix` to write " +
         std::string(kMCPConfigName) + " now";
}

std::string firstLine(std::string_view text) {
  std::string_view t = base::trim_space(text);
  // Without a line feed, find returns npos and substr keeps the whole text.
  return std::string(base::trim_space(t.substr(0, t.find('\n'))));
}

}  // namespace harbinet::doctor
