// The MCP tool-surface probe: three JSON-RPC messages to the configured server, its
// tools/list answer read back within fixed bounds.
#include "workloop/loopmode/mcp_surface.h"

#include <nlohmann/json.hpp>

#include "base/environ.h"
#include "base/process.h"
#include "llm/mcp_config.h"
#include "telemetry/logger.h"

namespace harbinet::workloop {

namespace {

// Finds out which tools an MCP server really offers by starting it, sending all requests at once
// and scanning its output line by line. The configuration file gives the command, the scanner
// picks out the answer, and finding it cancels the probe's context, which ends the process. The
// names are then searched for the loop's off switch. The result changes nothing in the loop's
// course: a missing tool gives a warning, a failed probe a debug line.
constexpr std::string_view kKeldraPrefix = "mcp__keldra__";
constexpr std::string_view kOffSwitchName = "set_board_loop";
// What the server writes on standard error is kept only for a debug line.
constexpr size_t kStderrKeep = 4096;

// One message per line, so each needs its line feed. The middle one has no id because it is a
// notification, and no answer to it is expected.
const std::string kRequests =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"harbinet-runner-preflight","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n"
    R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})"
    "\n";

// The names of an answer whose result holds a "tools" list; nullopt for anything else.
std::optional<std::vector<std::string>> toolsOf(std::string_view line) {
  // With exceptions off, text that is not JSON gives a discarded value. That is no object either,
  // so a log line on standard output is skipped like any other message.
  nlohmann::json message = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return std::nullopt;
  auto result = message.find("result");
  if (result == message.end() || !result->is_object()) return std::nullopt;
  auto tools = result->find("tools");
  if (tools == result->end() || !tools->is_array()) return std::nullopt;
  // An empty list still counts as an answer: the caller gets an empty vector, not nullopt, and the
  // scan ends. Entries without a text name are left out.
  std::vector<std::string> names;
  for (const nlohmann::json& tool : *tools) {
    if (!tool.is_object()) continue;
    auto name = tool.find("name");
    if (name != tool.end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

}  // namespace

base::Result<MCPServerCommand> readMCPServerCommand(std::string_view path) {
  auto entry = llm::ReadKeldraMCPServerTemplate(path);
  if (!entry) return base::fail(entry.error());
  if (!entry->command || entry->command->empty()) {
    return base::fail("mcp template has no command for mcpServers.keldra");
  }
  MCPServerCommand cmd{.program = *entry->command};
  for (const auto& arg : entry->args) {
    if (arg) cmd.args.push_back(*arg);
  }
  std::vector<std::string> overrides;
  for (const auto& [name, value] : entry->env) {
    if (value) overrides.push_back(name + "=" + *value);
  }
  cmd.env = base::environ_with(overrides);
  return cmd;
}

bool ToolsListScanner::feed(std::string_view line) {
  // Lines may still arrive after the scan is over; they change nothing, so the first answer
  // stands.
  if (tools_ || overflowed_) return true;
  // The extra 1 stands for the line feed that was stripped. With a limit of 100, lines of 59 and
  // 39 bytes make exactly 100 and pass; one more empty line makes 101 and overflows. The test
  // comes before parsing, so an answer on the line that crosses the limit is not used.
  seen_ += line.size() + 1;
  if (seen_ > maxTotal_) {
    overflowed_ = true;
    return true;
  }
  tools_ = toolsOf(line);
  return tools_.has_value();
}

base::Error ToolsListScanner::unanswered() const {
  if (overflowed_) {
    return base::wrap("read mcp response",
                      base::Error("mcp server wrote more than " + std::to_string(maxTotal_) +
                                  " bytes without answering tools/list"));
  }
  return base::Error("mcp server closed without answering tools/list");
}

base::Result<std::vector<std::string>> mcpServedTools(const base::Context& ctx,
                                                      std::string_view configPath,
                                                      const MCPProbeLimits& limits) {
  auto server = readMCPServerCommand(configPath);
  if (!server) return base::fail(server.error());

  // A context of its own, so that ending the probe does not cancel the loop's context.
  base::ContextWithCancel probe = base::with_timeout(ctx, limits.timeout);
  ToolsListScanner scanner(limits.maxTotal);
  base::Command cmd{.program = server->program,
                    .args = server->args,
                    .env = server->env,
                    .stdin_data = kRequests};
  // A server on standard input commonly exits at end of input, which could happen before it has
  // answered.
  cmd.keep_stdin_open = true;
  cmd.max_line = limits.maxLine;
  cmd.stderr_limit = kStderrKeep;
  // Ending the probe's context kills the server's process group, which ends the run.
  cmd.on_line = [&](std::string_view line) {
    if (scanner.feed(line)) probe.cancel();
  };
  base::ProcessOutcome out = base::run_process(probe.ctx, cmd);
  probe.cancel();

  // Looked at before the way the process ended, because a successful scan itself gets the server
  // killed.
  if (scanner.tools()) return *scanner.tools();
  // Only a server that never started is reported as a spawn error. An early exit, a timeout and an
  // overflow all go through unanswered().
  if (out.how == base::Termination::kNotStarted && out.error) {
    return base::fail(base::wrap("spawn mcp server", *out.error));
  }
  return base::fail(scanner.unanswered());
}

bool offSwitchInCatalog(const std::vector<std::string>& tools) {
  for (std::string_view name : tools) {
    // Strips the local view only, not the caller's string. The rest must match in full, so a
    // longer name that merely begins with set_board_loop does not count.
    if (name.starts_with(kKeldraPrefix)) name.remove_prefix(kKeldraPrefix.size());
    if (name == kOffSwitchName) return true;
  }
  return false;
}

void warnUnservedOffSwitch(const base::Context& ctx, std::string_view mcpConfigPath,
                           std::string_view boardID, const MCPProbeLimits& limits) {
  if (mcpConfigPath.empty()) return;
  auto tools = mcpServedTools(ctx, mcpConfigPath, limits);
  // A probe without an answer says nothing about the served tools, so it must not raise the
  // warning below.
  if (!tools) {
    log::debug("loop mode: MCP tool-surface probe inconclusive",
               {{"board_id", boardID}, {"mcp_config", mcpConfigPath}, {"error", tools.error()}});
    return;
  }
  if (offSwitchInCatalog(*tools)) return;
  log::warn(
      "loop mode: mcp__keldra__set_board_loop is allowlisted and callable but the configured MCP "
      "server does NOT serve it — the session will have no off-switch, so a safety rail "
      "(max_iterations or budget_usd) will be the only stop; the MCP server build is stale or "
      "misconfigured",
      {{"board_id", boardID},
       {"mcp_config", mcpConfigPath},
       {"served_tools", static_cast<int64_t>(tools->size())}});
}

}  // namespace harbinet::workloop
