// The tool preflight of the start-up sequence.
#include "runner/preflight.h"

#include "base/text.h"
#include "telemetry/logger.h"

namespace harbinet::runner {

// The lookup stops at the first program that is not found, so one start reports one missing
// program and later entries are not tried. An empty requirement list passes.
base::Status preflightTools(const config::Config& cfg, const LookPathFunc& lookPath) {
  for (const requiredTool& tool : requiredTools(cfg)) {
    if (lookPath(tool.bin)) continue;
    return base::fail(tool.why + " requires a " + base::quote(tool.bin) +
                      " binary on PATH but it was not found — " + tool.fix);
  }
  return {};
}

void warnRootBypass(const config::Config& cfg, bool runningAsRoot,
                    const std::function<std::optional<std::string>(std::string_view)>& getenv) {
  // Only the exact value 1 counts as a sandbox; an unset variable, another text such as "true" or
  // an empty getenv function all leave this false.
  const bool sandbox = getenv && getenv("IS_SANDBOX") == "1";
  if (!config::claudeRefusesRootBypass(cfg, runningAsRoot, sandbox)) return;
  log::warn("claude refuses bypassed permissions when run as root: every claude run will fail",
            {{"fix", std::string(config::kRootBypassFix)}});
}

}  // namespace harbinet::runner
