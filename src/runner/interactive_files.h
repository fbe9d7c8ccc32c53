// What the interactive launch makes of the wizard's answer: the MCP configuration, the run's
// configuration, the saved runner.yaml and profile, and the checks the wizard runs before it
// lets the operator launch.
//
//   auto cfg = runner::interactiveConfig(result, creds, profileRoot);
//   if (!cfg) ...   // no usable MCP configuration, or a bad work directory
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "config/config.h"
#include "credentials/resolve.h"
#include "wizard/result.h"

namespace harbinet::runner {

// Writes the MCP configuration the result asks for (MCPWrite) with the merged URL and key;
// a written or already existing file becomes the credentials' MCP path. Notes on `err`: an
// existing file ("note: ... left untouched — using it"), another failure ("warning: could
// not write ...").
void applyWizardMCP(const wizard::Result& r, credentials::Credentials& creds, std::ostream& err);

// The defaults overlaid with the loaded profile's runner.yaml, decoded without validation; a
// missing or bad file leaves the defaults.
config::Config profileRunBaseConfig(std::string_view profileRoot, std::string_view profileName);

// The run's configuration: the base, the result applied, the merged credentials and the MCP
// path; refused without a usable MCP file or with an unsafe work directory.
[[nodiscard]] base::Result<config::Config> interactiveConfig(const wizard::Result& r,
                                                             const credentials::Credentials& creds,
                                                             std::string_view profileRoot);

enum class SaveOutcome { Created, Merged };

// Saves the run's configuration at `path` without a secret. An existing runner.yaml is
// never replaced wholesale: the wizard's answers (result and credentials) are applied over
// what the file already holds, and the merged file is written back. A file that cannot be
// read or parsed, or that holds secrets the wizard's writer leaves out (forge, Anthropic or
// role tokens), is left untouched and the error says why.
[[nodiscard]] base::Result<SaveOutcome> saveWizardConfig(std::string_view path,
                                                         const wizard::Result& r,
                                                         const config::Config& run);

// Saves the profile the result names: runner.yaml from the configuration (key placeholder),
// the result's MCP file (or "{}\n"), and the result's credentials.
[[nodiscard]] base::Status applyWizardProfile(std::string_view profileRoot, const wizard::Result& r,
                                              const config::Config& cfg);

// The last check before launch: a usable MCP file (the result's, else `resolvedMCP`) and an
// acceptable work directory.
[[nodiscard]] base::Status validateLaunchResult(const wizard::Result& r,
                                                std::string_view resolvedMCP);

// A harbinet mcp-server checkout: <dir>/pyproject.toml naming keldra-mcp.
[[nodiscard]] base::Status validateMCPServerDir(std::string_view dir);

}  // namespace harbinet::runner
