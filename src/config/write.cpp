// The YAML writer of runner.yaml. It is hand-written rather than built on the YAML
// library's emitter so that the layout (key order, indentation, which texts get quotes) is
// fixed and reviewable.
#include "config/write.h"

#include <cctype>
#include <cmath>
#include <cstdio>

#include "base/duration.h"
#include "base/files.h"
#include "base/text.h"

namespace harbinet::config {

namespace {

// Texts a YAML reader would take for null, a boolean (1.1 spellings included) or a number.
bool looksTyped(std::string_view s) {
  // Lower case first, so that NO, True and Null are caught as well.
  std::string lower = base::to_lower(s);
  // Numbers need no entry, since plainSafeFirst turns away a leading digit, sign or dot and 12 or
  // -1 gets quotes anyway. The bare "~" does need one: it means null, while ~/src may stay plain.
  static constexpr std::string_view kWords[] = {"~",    "null",  "true",  "false", "yes",
                                                "no",   "on",    "off",   "y",     "n",
                                                ".inf", "-.inf", "+.inf", ".nan"};
  for (std::string_view w : kWords) {
    if (lower == w) return true;
  }
  return false;
}

// Stricter than plainSafeInner, because a leading digit, dot or dash could begin a number or a
// list item. Bytes from 0x80 up pass, so that UTF-8 text needs no quotes.
bool plainSafeFirst(unsigned char c) {
  return std::isalpha(c) || c == '/' || c == '_' || c == '$' || c == '~' || c >= 0x80;
}

// The set leaves out '#', quotes, commas and control bytes, so a text with one of them gets
// quoted. It has '$' and braces, which lets a placeholder such as ${NAME} stay plain.
bool plainSafeInner(unsigned char c) {
  return std::isalnum(c) || c >= 0x80 ||
         std::string_view("-_./:@+~$=%(){} ").find(c) != std::string_view::npos;
}

// A text is written plain when no YAML reader could take it for anything else; otherwise
// double-quoted with escapes.
bool canBePlain(std::string_view s) {
  if (s.empty() || looksTyped(s)) return false;
  if (!plainSafeFirst(static_cast<unsigned char>(s.front()))) return false;
  // A reader would drop a trailing space and take a trailing colon for the end of a key.
  if (s.back() == ' ' || s.back() == ':') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!plainSafeInner(c)) return false;
    if (c == ':' && i + 1 < s.size() && s[i + 1] == ' ') return false;
  }
  return true;
}

// Serves map keys as well as values. Line breaks are escaped, so the result stays on one line
// whatever the text holds.
std::string scalar(std::string_view s) {
  if (canBePlain(s)) return std::string(s);
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // The other control bytes become hex escapes, for example byte 27 as \x1b. The test uses
        // the unsigned copy: with a signed char, UTF-8 bytes would be negative and count as below
        // 0x20.
        if (c < 0x20 || c == 0x7f) {
          // Backslash, x, two hex digits and the closing null fill the five bytes exactly.
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

std::string real(double v) {
  // These are YAML's own spellings. They reach the file without quotes, since number() passes them
  // straight to key().
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  return base::format_float(v);
}

// Collects the YAML text line by line in out_. Nesting exists only as the depth each caller
// passes, two spaces a level, and nothing checks it: a section must be written just before its
// keys, and those one level deeper.
class Writer {
 public:
  void section(std::string_view name, int depth = 0) {
    indent(depth);
    out_ += std::string(name) + ":\n";
  }
  // Writes the value as it stands, so it must be valid YAML already. Free text has to go through
  // text(), which adds quotes where needed.
  void key(int depth, std::string_view name, std::string_view value) {
    indent(depth);
    out_ += std::string(name) + ": " + std::string(value) + "\n";
  }
  void text(int depth, std::string_view name, std::string_view value) {
    key(depth, name, scalar(value));
  }
  void boolean(int depth, std::string_view name, bool v) { key(depth, name, v ? "true" : "false"); }
  void integer(int depth, std::string_view name, int64_t v) { key(depth, name, std::to_string(v)); }
  void number(int depth, std::string_view name, double v) { key(depth, name, real(v)); }
  void duration(int depth, std::string_view name, Duration d) {
    key(depth, name, base::format_duration(d));
  }
  void list(int depth, std::string_view name, const std::vector<std::string>& items) {
    // A key with nothing after it would read back as null, not as an empty list.
    if (items.empty()) return key(depth, name, "[]");
    indent(depth);
    out_ += std::string(name) + ":\n";
    for (const auto& item : items) {
      indent(depth + 1);
      out_ += "- " + scalar(item) + "\n";
    }
  }
  void map(int depth, std::string_view name, const std::map<std::string, std::string>& m) {
    if (m.empty()) return key(depth, name, "{}");
    indent(depth);
    out_ += std::string(name) + ":\n";
    // Keys are free text too and get the same quoting. The map iterates in sorted order, so equal
    // configurations give equal files.
    for (const auto& [k, v] : m) text(depth + 1, scalar(k), v);
  }
  void map(int depth, std::string_view name,
           const std::map<std::string, std::vector<std::string>>& m) {
    if (m.empty()) return key(depth, name, "{}");
    indent(depth);
    out_ += std::string(name) + ":\n";
    // A key with an empty list is kept and comes out as "key: []".
    for (const auto& [k, v] : m) list(depth + 1, scalar(k), v);
  }
  // Moves the text out, so this must be the last call on a Writer.
  std::string take() { return std::move(out_); }

 private:
  void indent(int depth) { out_.append(static_cast<size_t>(depth) * 2, ' '); }
  std::string out_;
};

// A placeholder merely names a secret kept elsewhere, so it does not call for an owner-only file.
bool isSecret(const std::string& value) {
  return !value.empty() && !IsUnexpandedPlaceholder(value);
}

}  // namespace

// The order of the calls is the order in the file. A setting without a line here is lost when a
// configuration is written back. Secrets are written in clear, which is why WriteYAML picks the
// file mode by HoldsSecret.
std::string Marshal(const Config& c) {
  Writer w;
  w.section("keldra");
  w.text(1, "api_url", c.Keldra.APIURL);
  w.text(1, "api_key", c.Keldra.APIKey);
  w.text(1, "workspace_slug", c.Keldra.WorkspaceSlug);
  w.list(1, "board_ids", c.Keldra.BoardIDs);

  const LLMConfig& l = c.LLM;
  w.section("llm");
  w.text(1, "provider", l.Provider);
  w.text(1, "model", l.Model);
  w.map(1, "model_overrides", l.ModelOverrides);
  w.number(1, "max_budget_usd", l.MaxBudgetUSD);
  w.text(1, "mcp_config_path", l.MCPConfigPath);
  w.text(1, "permission_mode", l.PermissionMode);
  w.boolean(1, "dangerously_skip_permissions", l.DangerouslySkipPermissions);
  w.boolean(1, "session_persistence", l.SessionPersistence);
  w.list(1, "context_dirs", l.ContextDirs);
  w.text(1, "anthropic_api_key", l.AnthropicAPIKey);
  w.list(1, "extra_providers", l.ExtraProviders);
  w.map(1, "tier_providers", l.TierProviders);
  w.number(1, "budget_suspend_threshold", l.BudgetSuspendThreshold);
  w.integer(1, "budget_suspend_max_passes", l.BudgetSuspendMaxPasses);

  const GitConfig& g = c.Git;
  w.section("git");
  w.text(1, "base_dir", g.BaseDir);
  w.text(1, "default_remote", g.DefaultRemote);
  w.text(1, "branch_prefix", g.BranchPrefix);
  w.boolean(1, "auto_pr", g.AutoPR);
  w.text(1, "merge_strategy", g.MergeStrategy);
  w.text(1, "forge", g.Forge);
  w.text(1, "forge_base_url", g.ForgeBaseURL);
  w.text(1, "forge_token", g.ForgeToken);
  w.boolean(1, "review_on_github", g.ReviewOnGitHub);
  w.text(1, "review_mode", g.ReviewMode);
  w.boolean(1, "force_with_lease", g.ForceWithLease);
  w.map(1, "tokens", g.Tokens);

  const WorkLoopConfig& wl = c.WorkLoop;
  w.section("work_loop");
  w.duration(1, "poll_interval", wl.PollInterval);
  w.integer(1, "max_concurrent", wl.MaxConcurrent);
  w.duration(1, "card_timeout", wl.CardTimeout);
  w.duration(1, "idle_sleep", wl.IdleSleep);
  w.duration(1, "max_idle_interval", wl.MaxIdleInterval);
  w.list(1, "priorities", wl.Priorities);
  w.duration(1, "approval_poll_interval", wl.ApprovalPollInterval);
  w.duration(1, "approval_max_wait", wl.ApprovalMaxWait);
  // A section inside work_loop: its header sits at depth 1 and its keys at depth 2. At depth 1
  // they would become keys of work_loop itself.
  w.section("scheduling", 1);
  w.text(2, "strategy", wl.Scheduling.Strategy);
  w.list(2, "priority_order", wl.Scheduling.PriorityOrder);
  w.text(2, "mode", wl.Scheduling.Mode);
  w.integer(2, "max_consecutive_same_role", wl.Scheduling.MaxConsecutiveSameRole);
  w.boolean(2, "starvation_prevention", wl.Scheduling.StarvationPrevention);

  w.section("loop_mode");
  w.boolean(1, "keep_alive", c.LoopMode.KeepAlive);

  w.section("daemon");
  w.duration(1, "drain_timeout", c.Daemon.DrainTimeout);
  w.integer(1, "health_port", c.Daemon.HealthPort);
  w.text(1, "health_bind", c.Daemon.HealthBind);

  w.section("websocket");
  w.boolean(1, "enabled", c.WebSocket.Enabled);
  w.duration(1, "reconnect_min", c.WebSocket.ReconnectMin);
  w.duration(1, "reconnect_max", c.WebSocket.ReconnectMax);

  w.section("telemetry");
  w.boolean(1, "enabled", c.Telemetry.Enabled);
  w.text(1, "exporter", c.Telemetry.Exporter);
  w.text(1, "endpoint", c.Telemetry.Endpoint);
  w.text(1, "service_name", c.Telemetry.ServiceName);
  w.number(1, "sample_rate", c.Telemetry.SampleRate);

  // Depth 0 ends the telemetry section and makes this a top-level key.
  w.text(0, "log_level", c.LogLevel);
  return w.take();
}

// WriteYAML chooses the permissions by this answer, so a new secret field must be tested here too,
// or its value could land in a file with mode 0644.
bool HoldsSecret(const Config& c) {
  if (isSecret(c.Keldra.APIKey) || isSecret(c.LLM.AnthropicAPIKey) || isSecret(c.Git.ForgeToken)) {
    return true;
  }
  for (const auto& [role, token] : c.Git.Tokens) {
    if (isSecret(token)) return true;
  }
  return false;
}

base::Status WriteYAML(std::string_view path, const Config& cfg) {
  const bool secret = HoldsSecret(cfg);
  // Mode and force hang on the same flag: forcing 0644 without a secret would widen a file the
  // operator had narrowed.
  return base::write_file_atomic(
      path, Marshal(cfg), base::WriteOptions{.mode = secret ? 0600u : 0644u, .force = secret});
}

}  // namespace harbinet::config
