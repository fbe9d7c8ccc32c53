// Discovery mode: one headless agent session that looks around the workspace through the
// platform's MCP tools and prints a report of the boards, their repositories and their
// unassigned work, then the program exits.
//
//   int status = runner::runDiscovery(ctx, cfg, *providers.defaultProvider, std::cout);
//
// The session can only read: the platform's MCP server is narrowed to the three listing
// tools the prompt names, and Claude's own shell and file-editing tools are denied, so a
// confused or misled agent cannot change the platform or the machine while it looks.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "llm/provider.h"

namespace harbinet::runner {

// The platform tools a discovery session may call, as the agent names them.
extern const std::vector<std::string> kDiscoveryTools;
// The agent's own tools a discovery session may not use: every one that runs commands or
// writes files.
extern const std::vector<std::string> kDiscoveryDeniedTools;

// The fixed discovery prompt with the workspace slug, unchanged, in both of its places.
std::string discoveryPrompt(std::string_view workspace);

// The run options: model, MCP configuration, budget, permission settings and API key from
// the llm section; the discovery tools allowed and the agent's changing tools denied.
llm::Options discoveryOptions(const config::Config& cfg);

// Runs the session with the provider and prints its output and a line feed to `out`.
// Returns the exit status: 0, or 1 after logging Error "discovery failed" (error).
int runDiscovery(const base::Context& ctx, const config::Config& cfg, const llm::Provider& provider,
                 std::ostream& out);

}  // namespace harbinet::runner
