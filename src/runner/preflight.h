// The start-up check that the programs the configuration needs are on the search path:
// the agent program of each configured provider, and `gh` when the forge is GitHub.
//
//   if (auto st = runner::preflightTools(cfg, base::look_path); !st) {
//     log::error("provider preflight failed", {{"error", st.error()}});   // exit 1
//   }
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/required_tools.h"

namespace harbinet::runner {

// The table lives with the configuration so that the doctor reads the same one.
using config::providerTool;
using config::requiredTool;
using config::requiredTools;

// Program name in, full path or error out: the operating system's search of PATH, passed
// in so that tests can replace it.
using LookPathFunc = std::function<base::Result<std::string>(std::string_view name)>;

// Looks each required program up, in order; the first missing one fails with
// "%s requires a %q binary on PATH but it was not found — %s" (why, bin, fix).
[[nodiscard]] base::Status preflightTools(const config::Config& cfg, const LookPathFunc& lookPath);

// Claude Code refuses bypassed permissions when it runs as root unless IS_SANDBOX=1 is in
// its environment, so every card would fail the same way. Says so once at start-up, as a
// warning: whether to set IS_SANDBOX=1 is the operator's choice. `getenv` reads the
// runner's environment.
void warnRootBypass(const config::Config& cfg, bool runningAsRoot,
                    const std::function<std::optional<std::string>(std::string_view)>& getenv);

}  // namespace harbinet::runner
