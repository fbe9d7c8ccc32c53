// Loading a runner configuration: defaults, the file, the environment, then validation.
#include "config/config.h"

#include <cctype>
#include <chrono>
#include <cstdlib>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"

namespace harbinet::config {

using namespace std::chrono_literals;

Config defaults() {
  Config c;
  c.Keldra.APIURL = "http://localhost:8000";

  c.LLM.Provider = "claude-cli";
  c.LLM.Model = "sonnet";
  c.LLM.MaxBudgetUSD = 1.0;
  c.LLM.DangerouslySkipPermissions = true;
  c.LLM.SessionPersistence = true;

  c.Git.DefaultRemote = "origin";
  c.Git.BranchPrefix = "runner/";
  c.Git.AutoPR = true;
  c.Git.MergeStrategy = "squash";
  c.Git.Forge = "github";
  c.Git.ReviewOnGitHub = true;
  c.Git.ReviewMode = "platform";
  c.Git.ForceWithLease = true;

  c.WorkLoop.PollInterval = 120s;
  c.WorkLoop.CardTimeout = 30min;
  c.WorkLoop.IdleSleep = 5min;
  c.WorkLoop.MaxIdleInterval = 16min;
  c.WorkLoop.Priorities = {"urgent", "high", "medium", "low"};
  c.WorkLoop.ApprovalPollInterval = 30s;
  c.WorkLoop.ApprovalMaxWait = 1h;
  c.WorkLoop.Scheduling.Strategy = "priority";

  c.Daemon.DrainTimeout = 60s;
  c.Daemon.HealthBind = "127.0.0.1";

  c.WebSocket.Enabled = true;
  c.WebSocket.ReconnectMin = 1s;
  c.WebSocket.ReconnectMax = 30s;

  c.Telemetry.Exporter = "otlp";
  c.Telemetry.Endpoint = "localhost:4317";
  c.Telemetry.ServiceName = "harbinet-runner";
  c.Telemetry.SampleRate = 1.0;

  c.LogLevel = "info";
  return c;
}

void ApplyEnvOverrides(Config& cfg) {
  auto env = [](const char* name) -> std::string_view {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string_view() : std::string_view(v);
  };
  if (auto v = env("KELDRA_API_URL"); !v.empty()) cfg.Keldra.APIURL = v;
  if (auto v = env("KELDRA_API_KEY"); !v.empty()) cfg.Keldra.APIKey = v;
  if (auto v = env("KELDRA_WORKSPACE"); !v.empty()) cfg.Keldra.WorkspaceSlug = v;
  if (auto v = env("KELDRA_WS_ENABLED"); v == "false" || v == "0") cfg.WebSocket.Enabled = false;
}

namespace {

// A runner configuration is a few kilobytes. The cap keeps a wrong path (a device, a log
// file) from exhausting memory in the reader or in the YAML parser's node tree, which
// takes a few hundred bytes per node: a quarter of a mebibyte of "[a,a,a,...]" already
// costs the parser some 60 MB.
constexpr size_t kMaxFileBytes = 256 << 10;

// Tilde first, then a relative path is taken against the configuration directory, or
// against the working directory when the configuration came from the environment alone.
base::Result<std::string> resolvePath(std::string_view path, std::string_view configDir) {
  auto expanded = base::expand_tilde(path);
  if (!expanded) return expanded;
  if (base::is_absolute(*expanded)) return expanded;
  if (!configDir.empty()) return base::join(configDir, *expanded);
  return base::absolute(*expanded);
}

std::string worktreeMessage(std::string_view baseDir, std::string_view worktree) {
  return "git.base_dir " + base::quote(baseDir) + " is inside the git worktree " +
         base::quote(worktree) +
         ": the runner hard-resets clones under this directory, and git would walk up and "
         "rewind that repository \u2014 point base_dir outside any git worktree (e.g. "
         "/tmp/harbinet-runner-repos)";
}

base::Status guardWorktree(std::string_view baseDir) {
  auto worktree = EnclosingWorktree(baseDir);
  if (!worktree) return base::fail(worktree.error());
  if (*worktree) return base::fail(worktreeMessage(baseDir, **worktree));
  return {};
}

}  // namespace

base::Status Validate(Config& cfg, std::string_view configDir) {
  if (cfg.Keldra.APIKey.empty()) {
    return base::fail("keldra.api_key is required (set via config or KELDRA_API_KEY env)");
  }
  if (cfg.Keldra.WorkspaceSlug.empty()) {
    return base::fail("keldra.workspace_slug is required (set via config or KELDRA_WORKSPACE env)");
  }
  if (cfg.LLM.MCPConfigPath.empty()) {
    return base::fail("llm.mcp_config_path is required (path to MCP server config for claude -p)");
  }
  if (cfg.WorkLoop.PollInterval <= base::Duration::zero() &&
      cfg.WorkLoop.MaxIdleInterval <= base::Duration::zero()) {
    // Neither gives the poll cycle a pause: the runner would ask the platform without end.
    return base::fail(
        "work_loop.poll_interval must be above 0 (with max_idle_interval also 0 or less the "
        "runner would poll without pause)");
  }
  if (cfg.Daemon.HealthPort > 65535) {
    return base::fail("daemon.health_port " + std::to_string(cfg.Daemon.HealthPort) +
                      " is not a TCP port (1-65535, or 0 to disable the health server)");
  }
  auto mcp = resolvePath(cfg.LLM.MCPConfigPath, configDir);
  if (!mcp) return base::fail(base::wrap("resolving mcp_config_path", mcp.error()));
  cfg.LLM.MCPConfigPath = std::move(*mcp);

  auto baseDir = resolvePath(cfg.Git.BaseDir, configDir);
  if (!baseDir) return base::fail(base::wrap("resolving git.base_dir", baseDir.error()));
  cfg.Git.BaseDir = std::move(*baseDir);
  return guardWorktree(cfg.Git.BaseDir);
}

base::Status ValidateBaseDir(std::string_view dir) {
  if (dir.empty()) return base::fail("git.base_dir is empty");
  // Load expands a leading tilde before it checks; doing the same here keeps the wizard's
  // and the doctor's verdict about "~/repos" equal to the one start-up will reach.
  auto expanded = base::expand_tilde(dir);
  if (!expanded) return base::fail(base::wrap("resolving git.base_dir", expanded.error()));
  auto abs = base::absolute(*expanded);
  if (!abs) return base::fail(base::wrap("resolving git.base_dir", abs.error()));
  return guardWorktree(*abs);
}

base::Result<Config> Load(std::string_view path) {
  Config cfg = defaults();
  std::string configDir;
  if (!path.empty()) {
    auto text = base::read_file(path, kMaxFileBytes);
    if (!text) return base::fail(base::wrap("reading config file", text.error()));
    if (auto st = Decode(*text, cfg); !st) {
      return base::fail(base::wrap("parsing config file", st.error()));
    }
  }
  ApplyEnvOverrides(cfg);
  if (!path.empty()) {
    auto abs = base::absolute(path);
    if (!abs) return base::fail(base::wrap("resolving config path", abs.error()));
    size_t slash = abs->rfind('/');
    configDir = slash == 0 ? "/" : abs->substr(0, slash);
  }
  if (auto st = Validate(cfg, configDir); !st) {
    return base::fail(base::wrap("config validation", st.error()));
  }
  return cfg;
}

bool IsUnexpandedPlaceholder(std::string_view key) {
  key = base::trim_space(key);
  if (!key.starts_with('$')) return false;
  key.remove_prefix(1);
  if (key.starts_with('{')) {
    if (!key.ends_with('}')) return false;
    key = key.substr(1, key.size() - 2);
  }
  // A shell variable name: a letter or underscore, then letters, digits, underscores.
  if (key.empty() || std::isdigit(static_cast<unsigned char>(key.front()))) return false;
  for (char ch : key) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_') return false;
  }
  return true;
}

}  // namespace harbinet::config
