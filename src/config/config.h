// The runner configuration: the records of runner.yaml with their defaults, loading (file,
// then environment overrides, then validation), and the accessors of the llm section.
//
//   auto cfg = config::Load("/etc/harbinet/runner.yaml");
//   if (!cfg) { std::fprintf(stderr, "error: %s\n", cfg.error().message().c_str()); ... }
//   auto model = cfg->LLM.ModelForPhase("implement");
//
// A Config is created once at start-up and then shared read-only. Field names follow the
// design's spelling; the YAML keys are given beside each field.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace harbinet::config {

using base::Duration;

struct KeldraConfig {
  std::string APIURL;                 // api_url
  std::string APIKey;                 // api_key
  std::string WorkspaceSlug;          // workspace_slug
  std::vector<std::string> BoardIDs;  // board_ids

  bool operator==(const KeldraConfig&) const = default;
};

struct LLMConfig {
  std::string Provider;                                           // provider
  std::string Model;                                              // model
  std::map<std::string, std::string> ModelOverrides;              // model_overrides
  double MaxBudgetUSD = 0;                                        // max_budget_usd
  std::string MCPConfigPath;                                      // mcp_config_path
  std::string PermissionMode;                                     // permission_mode
  bool DangerouslySkipPermissions = false;                        // dangerously_skip_permissions
  bool SessionPersistence = false;                                // session_persistence
  std::vector<std::string> ContextDirs;                           // context_dirs
  std::string AnthropicAPIKey;                                    // anthropic_api_key
  std::vector<std::string> ExtraProviders;                        // extra_providers
  std::map<std::string, std::vector<std::string>> TierProviders;  // tier_providers
  double BudgetSuspendThreshold = 0;                              // budget_suspend_threshold
  int64_t BudgetSuspendMaxPasses = 0;                             // budget_suspend_max_passes

  // BudgetSuspendThreshold when above 0, else 0.9.
  double SuspendThreshold() const;
  // BudgetSuspendMaxPasses when above 0, else 5.
  int64_t SuspendMaxPasses() const;
  // The distinct, non-empty provider names to build: Provider, then ExtraProviders, then
  // the entries of TierProviders (tiers in key order, each list in its own order).
  std::vector<std::string> ProviderSet() const;
  // The tier's provider list; empty for an empty or unknown tier name.
  std::vector<std::string> ProvidersForTier(std::string_view tier) const;
  // The non-empty ModelOverrides entry for the phase, else Model.
  std::string ModelForPhase(std::string_view phase) const;

  bool operator==(const LLMConfig&) const = default;
};

struct GitConfig {
  std::string BaseDir;                        // base_dir
  std::string DefaultRemote;                  // default_remote
  std::string BranchPrefix;                   // branch_prefix
  bool AutoPR = false;                        // auto_pr
  std::string MergeStrategy;                  // merge_strategy
  std::string Forge;                          // forge
  std::string ForgeBaseURL;                   // forge_base_url
  std::string ForgeToken;                     // forge_token
  bool ReviewOnGitHub = false;                // review_on_github
  std::string ReviewMode;                     // review_mode
  bool ForceWithLease = false;                // force_with_lease
  std::map<std::string, std::string> Tokens;  // tokens (team role -> forge token)

  bool operator==(const GitConfig&) const = default;
};

struct SchedulingConfig {
  std::string Strategy;                    // strategy
  std::vector<std::string> PriorityOrder;  // priority_order
  std::string Mode;                        // mode
  int64_t MaxConsecutiveSameRole = 0;      // max_consecutive_same_role
  bool StarvationPrevention = false;       // starvation_prevention

  bool operator==(const SchedulingConfig&) const = default;
};

struct WorkLoopConfig {
  Duration PollInterval{};              // poll_interval
  int64_t MaxConcurrent = 0;            // max_concurrent
  Duration CardTimeout{};               // card_timeout
  Duration IdleSleep{};                 // idle_sleep
  Duration MaxIdleInterval{};           // max_idle_interval
  std::vector<std::string> Priorities;  // priorities
  Duration ApprovalPollInterval{};      // approval_poll_interval
  Duration ApprovalMaxWait{};           // approval_max_wait
  SchedulingConfig Scheduling;          // scheduling

  bool operator==(const WorkLoopConfig&) const = default;
};

struct LoopModeConfig {
  bool KeepAlive = false;  // keep_alive

  bool operator==(const LoopModeConfig&) const = default;
};

struct DaemonConfig {
  Duration DrainTimeout{};  // drain_timeout
  int64_t HealthPort = 0;   // health_port; 0 or negative disables the health server
  std::string HealthBind;   // health_bind

  bool operator==(const DaemonConfig&) const = default;
};

struct WebSocketConfig {
  bool Enabled = false;     // enabled
  Duration ReconnectMin{};  // reconnect_min
  Duration ReconnectMax{};  // reconnect_max

  bool operator==(const WebSocketConfig&) const = default;
};

struct TelemetryConfig {
  bool Enabled = false;     // enabled
  std::string Exporter;     // exporter
  std::string Endpoint;     // endpoint
  std::string ServiceName;  // service_name
  double SampleRate = 0;    // sample_rate

  bool operator==(const TelemetryConfig&) const = default;
};

struct Config {
  KeldraConfig Keldra;        // keldra
  LLMConfig LLM;              // llm
  GitConfig Git;              // git
  WorkLoopConfig WorkLoop;    // work_loop
  LoopModeConfig LoopMode;    // loop_mode
  DaemonConfig Daemon;        // daemon
  WebSocketConfig WebSocket;  // websocket
  TelemetryConfig Telemetry;  // telemetry
  std::string LogLevel;       // log_level

  bool operator==(const Config&) const = default;
};

// A fresh configuration holding every default.
Config defaults();

// Reads the file at `path` (none when empty) onto the defaults, applies the environment
// overrides and validates. Errors: "reading config file: ", "parsing config file: ",
// "resolving config path: " or "config validation: " followed by the cause. A file over
// 256 KiB is refused as too large.
[[nodiscard]] base::Result<Config> Load(std::string_view path);

// Decodes YAML text onto `cfg` (normally the defaults): absent keys keep their values,
// unknown keys are ignored, a list or mapping in the text replaces the one in `cfg`, and a
// merge key (`<<: *defaults`) supplies the keys a mapping does not write itself. The
// error names the offending key, e.g. `work_loop.poll_interval: time: missing unit in
// duration "120"`. On error `cfg` may be partly changed.
[[nodiscard]] base::Status Decode(std::string_view text, Config& cfg);

// KELDRA_API_URL, KELDRA_API_KEY, KELDRA_WORKSPACE replace their keys when non-empty;
// KELDRA_WS_ENABLED set to exactly "false" or "0" turns the event stream off.
void ApplyEnvOverrides(Config& cfg);

// Checks the required keys, resolves llm.mcp_config_path and git.base_dir (tilde, then
// against `configDir` or the working directory when it is empty) and stores them back,
// and refuses a base directory inside a git worktree. The error text is bare (Load adds
// "config validation: ").
[[nodiscard]] base::Status Validate(Config& cfg, std::string_view configDir);

// The check of the wizard's work-directory step and the doctor: fails when the directory
// is empty, cannot be made absolute, cannot be checked, or lies inside a git worktree.
[[nodiscard]] base::Status ValidateBaseDir(std::string_view dir);

// The root of the git worktree that contains `path` (symbolic links resolved, the parts
// that do not exist yet allowed), or nullopt when there is none.
[[nodiscard]] base::Result<std::optional<std::string>> EnclosingWorktree(std::string_view path);

// Whether an API key is an environment reference that nobody expanded, such as
// "${KELDRA_API_KEY}" or "$KELDRA_API_KEY". Such a key passes validation (the environment
// or a profile may still replace it), so start-up uses this to explain a failed
// authentication instead of reporting a bare 401.
bool IsUnexpandedPlaceholder(std::string_view key);

}  // namespace harbinet::config
