/*
 * Follows a Config out to YAML text and back. Marshal produces the text, WriteYAML puts the same
 * text on disk with a file mode that depends on HoldsSecret, and Decode or Load reads it again.
 * The tests compare the exact default document, awkward strings in various positions, a full round
 * trip and the resulting permissions. Equality of Config carries most of the proof, so a field
 * left out of that comparison would go unnoticed by the round trips.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "config/config.h"
#include "config/write.h"
#include "test_support.h"
#include "testing/temp_dir.h"

namespace harbinet::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Yields 0 if the file cannot be examined, which matches none of the expected modes. The mask
// drops the file type and keeps the permission bits along with set-id and sticky.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The umask belongs to the whole process, so it has to be put back even if a test stops early.
class ScopedUmask {
 public:
  // umask sets the new mask and returns the previous one in a single call, so saving and setting
  // cannot be separated.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The text is compared exactly, so adding, renaming or reordering a key means updating it here.
// Keys are written even when their value is empty or zero; empty collections appear inline as []
// or {}, filled lists as indented blocks, and durations with units, such as 2m0s.
TEST(Marshal, WritesEveryKeyInSchemaOrder) {
  const std::string want = R"(keldra:
  api_url: http://localhost:8000
  api_key: ""
  workspace_slug: ""
  board_ids: []
llm:
  provider: claude-cli
  model: sonnet
  model_overrides: {}
  max_budget_usd: 1
  mcp_config_path: ""
  permission_mode: ""
  dangerously_skip_permissions: true
  session_persistence: true
  context_dirs: []
  anthropic_api_key: ""
  extra_providers: []
  tier_providers: {}
  budget_suspend_threshold: 0
  budget_suspend_max_passes: 0
git:
  base_dir: ""
  default_remote: origin
  branch_prefix: runner/
  auto_pr: true
  merge_strategy: squash
  forge: github
  forge_base_url: ""
  forge_token: ""
  review_on_github: true
  review_mode: platform
  force_with_lease: true
  tokens: {}
work_loop:
  poll_interval: 2m0s
  max_concurrent: 0
  card_timeout: 30m0s
  idle_sleep: 5m0s
  max_idle_interval: 16m0s
  priorities:
    - urgent
    - high
    - medium
    - low
  approval_poll_interval: 30s
  approval_max_wait: 1h0m0s
  scheduling:
    strategy: priority
    priority_order: []
    mode: ""
    max_consecutive_same_role: 0
    starvation_prevention: false
loop_mode:
  keep_alive: false
daemon:
  drain_timeout: 1m0s
  health_port: 0
  health_bind: "127.0.0.1"
websocket:
  enabled: true
  reconnect_min: 1s
  reconnect_max: 30s
telemetry:
  enabled: false
  exporter: otlp
  endpoint: localhost:4317
  service_name: harbinet-runner
  sample_rate: 1
log_level: info
)";
  EXPECT_EQ(Marshal(defaults()), want);
}

// Covers collections that are empty in the defaults: a list inside a map is indented one step
// further, and an empty list inside a map stays inline as none: [].
TEST(Marshal, NestedCollections) {
  Config c = defaults();
  c.Keldra.BoardIDs = {"b1"};
  c.LLM.TierProviders = {{"fast", {"codex-cli", "claude-cli"}}, {"none", {}}};
  c.Git.Tokens = {{"dev", "t"}};
  const std::string yaml = Marshal(c);
  EXPECT_NE(yaml.find("  board_ids:\n    - b1\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("  tier_providers:\n    fast:\n      - codex-cli\n      - claude-cli\n"
                      "    none: []\n"),
            std::string::npos)
      << yaml;
  EXPECT_NE(yaml.find("  tokens:\n    dev: t\n"), std::string::npos) << yaml;
}

TEST(Marshal, TextsReadBackUnchanged) {
  // Many of these would change meaning if written without quotes: yes or 123 may be read as a
  // boolean or a number, and a #c would lose its end to a comment. The last one is not valid UTF-8
  // and must survive as well. The control character stands in a literal of its own because the c
  // after it is a hex digit and would be taken into the escape.
  const std::string texts[] = {
      "",
      "yes",
      "No",
      "~",
      "null",
      "123",
      "1.5",
      "-x",
      "- x",
      "a: b",
      "a:b",
      "#c",
      "a #c",
      "x:",
      " lead",
      "trail ",
      "quote\"s",
      "back\\slash",
      "line\nbreak",
      "tab\there",
      "\u00fcn\u00ef",
      "${KELDRA_API_KEY}",
      "[a]",
      "{a}",
      "*ref",
      "&anc",
      "!tag",
      "%dir",
      "@at",
      "`tick",
      "|",
      ">",
      "?",
      "0x10",
      ".inf",
      "'single'",
      "\x01"
      "ctl",
      ".5",
      "a, b",
      "http://h:1/p?q=1#f",
      "<<",
      "\ufeffbom",
      "a\u2028b",
      "\xff\xfe",
  };
  // Each text is tried as a plain value, a list item, a map key with its value, and a key above a
  // nested list, since quoting needs can differ by position.
  for (const std::string& text : texts) {
    Config c = defaults();
    c.Keldra.APIKey = text;
    c.Keldra.BoardIDs = {text};
    c.Git.Tokens = {{text, text}};
    c.LLM.TierProviders = {{text, {text}}};
    const std::string yaml = Marshal(c);
    Config back = defaults();
    // Decode is used instead of Load because validation would reject the empty API key and the
    // unset MCP path before the texts could be compared.
    auto st = Decode(yaml, back);
    ASSERT_TRUE(st.has_value()) << text << ": " << st.error().message() << "\n" << yaml;
    EXPECT_EQ(back, c) << "text: " << text;
  }
}

// Left unquoted, the reference is easy to read and edit by hand. It contains braces but does not
// start with one, so YAML still takes it as plain text.
TEST(Marshal, PlaceholderIsWrittenPlain) {
  Config c = defaults();
  c.Keldra.APIKey = "${KELDRA_API_KEY}";
  EXPECT_NE(Marshal(c).find("\n  api_key: ${KELDRA_API_KEY}\n"), std::string::npos);
}

// Each key gets a value other than its default. A field forgotten by the writer or the reader
// would come back as the default and break the comparison.
TEST(Marshal, RoundTripThroughLoad) {
  CleanEnv env;
  TempDir dir;
  Config c = defaults();
  c.Keldra = {"https://keldra.example/", "kld_secret", "acme", {"b1", "b2"}};
  c.LLM.Provider = "codex-cli";
  c.LLM.Model = "opus";
  c.LLM.ModelOverrides = {{"implement", "opus"}, {"review", "haiku"}};
  c.LLM.MaxBudgetUSD = 2.75;
  // This path and base_dir below are absolute because Load rewrites relative ones, and the result
  // would then differ from what was written.
  c.LLM.MCPConfigPath = dir.sub("mcp-config.json");
  c.LLM.PermissionMode = "acceptEdits";
  c.LLM.DangerouslySkipPermissions = false;
  c.LLM.SessionPersistence = false;
  c.LLM.ContextDirs = {"/srv/docs"};
  c.LLM.AnthropicAPIKey = "sk-ant";
  c.LLM.ExtraProviders = {"claude-cli"};
  c.LLM.TierProviders = {{"fast", {"codex-cli"}}};
  c.LLM.BudgetSuspendThreshold = 0.8;
  c.LLM.BudgetSuspendMaxPasses = 3;
  // Values are matched to fields by position, so they must follow the declaration order. Two
  // neighbouring strings or booleans that are swapped would still compile.
  c.Git = {
      dir.sub("repos"),      "upstream", "bot/", false,    "rebase", "gitea",
      "https://gitea.local", "gt",       false,  "github", false,    {{"reviewer", "r-token"}}};
  c.WorkLoop.PollInterval = 45s;
  c.WorkLoop.MaxConcurrent = 2;
  c.WorkLoop.CardTimeout = 1h + 15min;
  // A fraction of a second checks that durations are not rounded to whole seconds on the way out
  // or back.
  c.WorkLoop.IdleSleep = 1500ms;
  c.WorkLoop.MaxIdleInterval = 20min;
  c.WorkLoop.Priorities = {"high"};
  c.WorkLoop.ApprovalPollInterval = 10s;
  c.WorkLoop.ApprovalMaxWait = 2h;
  c.WorkLoop.Scheduling = {"weighted", {"implement", "review"}, "round_robin", 4, true};
  c.LoopMode.KeepAlive = true;
  c.Daemon = {90s, 9090, "0.0.0.0"};
  c.WebSocket = {false, 2s, 1min};
  c.Telemetry = {true, "stdout", "collector:4317", "runner-test", 0.25};
  c.LogLevel = "debug";

  const std::string path = dir.sub("runner.yaml");
  auto st = WriteYAML(path, c);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto back = Load(path);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, c);
}

TEST(WriteYAML, ModeFollowsTheSecrets) {
  // Fixes the mask so that the 0644 expected for a new file does not depend on the shell that
  // starts the tests.
  ScopedUmask mask(022);
  TempDir dir;
  Config plain = defaults();
  // A placeholder only names a variable and does not count as a secret, so this configuration may
  // stay readable by others.
  plain.Keldra.APIKey = "${KELDRA_API_KEY}";
  Config secret = plain;
  secret.Git.Tokens = {{"dev", "ghp_x"}};

  const fs::path p = dir.path() / "runner.yaml";
  ASSERT_TRUE(WriteYAML(p.string(), plain).has_value());
  EXPECT_EQ(modeOf(p), 0644u);
  // An existing file keeps what its owner chose...
  fs::permissions(p, fs::perms(0640));
  ASSERT_TRUE(WriteYAML(p.string(), plain).has_value());
  EXPECT_EQ(modeOf(p), 0640u);
  // ...unless the configuration carries a secret, which narrows it.
  ASSERT_TRUE(WriteYAML(p.string(), secret).has_value());
  // Adding one role token narrows the existing 0640 to 0600, taking read access away from the
  // group.
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_EQ(testing::ReadFile(p), Marshal(secret));
}

// Starting from defaults and setting one field at a time shows that any one of these is enough. A
// role that is listed with an empty token does not count: what matters is the value, not the
// presence of the entry.
TEST(WriteYAML, HoldsSecret) {
  struct Case {
    std::string name;
    std::function<void(Config&)> set;
    bool want;
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, false},
      {"placeholder key", [](Config& c) { c.Keldra.APIKey = "$KELDRA_API_KEY"; }, false},
      {"api key", [](Config& c) { c.Keldra.APIKey = "kld"; }, true},
      {"anthropic key", [](Config& c) { c.LLM.AnthropicAPIKey = "sk"; }, true},
      {"forge token", [](Config& c) { c.Git.ForgeToken = "gt"; }, true},
      {"empty role token",
       [](Config& c) {
         c.Git.Tokens = {{"dev", ""}};
       },
       false},
      {"role token",
       [](Config& c) {
         c.Git.Tokens = {{"dev", "t"}};
       },
       true},
  };
  for (const auto& c : cases) {
    Config cfg = defaults();
    c.set(cfg);
    EXPECT_EQ(HoldsSecret(cfg), c.want) << c.name;
  }
}

}  // namespace
}  // namespace harbinet::config
