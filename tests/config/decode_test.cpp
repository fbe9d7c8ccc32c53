/*
 * Checks how Decode lays YAML text over an already filled Config: which values it accepts for a
 * field, what a missing value means, how anchors and merge keys resolve, and what it reports when
 * it refuses. A test fills a Config from defaults(), passes it to Decode to be changed in place,
 * then compares the result or the error text. Later tests feed it self-referring, rapidly growing,
 * random and deeply nested documents, which must still end in an ordinary result.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <random>
#include <string>

#include "config/config.h"
#include "test_support.h"

namespace harbinet::config {
namespace {

using namespace std::chrono_literals;

// Keys absent from the document leave their defaults alone. A present key with a null value
// depends on its type: a scalar or a section keeps its default, while a list is emptied. A list
// that is given replaces the default instead of adding to it.
TEST(Decode, OverlaysTheDefaults) {
  struct Case {
    std::string name;
    std::string yaml;
    // A row states its differences from the defaults, so it stays correct when an unrelated
    // default changes.
    std::function<void(Config&)> want;  // applied to the defaults
  };
  const Case cases[] = {
      {"empty file", "", [](Config&) {}},
      {"comments only", "# nothing here\n\n", [](Config&) {}},
      {"null document", "~\n", [](Config&) {}},
      {"unknown keys are ignored",
       "extra: 1\nkeldra:\n  nope: [1, 2]\n  api_key: k\nwork_loop:\n  scheduling:\n    odd: x\n",
       [](Config& c) { c.Keldra.APIKey = "k"; }},
      {"key without value keeps a scalar default",
       "llm:\n  model:\n  provider: ~\n  max_budget_usd: null\n  dangerously_skip_permissions:\n"
       "work_loop:\n  poll_interval:\n  max_concurrent: ~\n",
       [](Config&) {}},
      {"key without value empties a list", "work_loop:\n  priorities:\n",
       [](Config& c) { c.WorkLoop.Priorities.clear(); }},
      {"section without value keeps its defaults", "work_loop:\nllm: ~\n", [](Config&) {}},
      {"a list replaces the default whole", "work_loop:\n  priorities: [high]\n",
       [](Config& c) { c.WorkLoop.Priorities = {"high"}; }},
      {"an empty list", "work_loop:\n  priorities: []\n",
       [](Config& c) { c.WorkLoop.Priorities.clear(); }},
      {"null list entries read as empty texts", "keldra:\n  board_ids: [a, ~, b]\n",
       [](Config& c) {
         // The null keeps its place as an empty text instead of being skipped, so "b" stays at
         // index 2.
         c.Keldra.BoardIDs = {"a", "", "b"};
       }},
      {"booleans, YAML 1.1 spellings included",
       "llm:\n  dangerously_skip_permissions: no\n  session_persistence: OFF\n"
       "git:\n  auto_pr: N\n  review_on_github: False\n  force_with_lease: \"false\"\n"
       "loop_mode:\n  keep_alive: yes\ntelemetry:\n  enabled: On\n"
       "work_loop:\n  scheduling:\n    starvation_prevention: Y\nwebsocket:\n  enabled: TRUE\n",
       [](Config& c) {
         // The spellings no, OFF, N, False and a quoted "false" mean the same here. Quotes are
         // harmless for a boolean, unlike for an integer or a real, where a quoted value is
         // refused.
         c.LLM.DangerouslySkipPermissions = false;
         c.LLM.SessionPersistence = false;
         c.Git.AutoPR = false;
         c.Git.ReviewOnGitHub = false;
         c.Git.ForceWithLease = false;
         c.LoopMode.KeepAlive = true;
         c.Telemetry.Enabled = true;
         c.WorkLoop.Scheduling.StarvationPrevention = true;
       }},
      {"durations in duration text, quoted or not",
       "work_loop:\n  poll_interval: 2m\n  card_timeout: 1h30m\n  idle_sleep: \"90s\"\n"
       "  approval_max_wait: 1.5h\ndaemon:\n  drain_timeout: 500ms\n"
       "websocket:\n  reconnect_min: -1s\n",
       [](Config& c) {
         c.WorkLoop.PollInterval = 2min;
         // "1h30m" here and "1.5h" for ApprovalMaxWait are both 90 minutes: units can be combined
         // and can take fractions.
         c.WorkLoop.CardTimeout = 90min;
         c.WorkLoop.IdleSleep = 90s;
         c.WorkLoop.ApprovalMaxWait = 90min;
         c.Daemon.DrainTimeout = 500ms;
         // A negative duration is decoded as written, so getting a value out of Decode does not
         // mean that it is positive.
         c.WebSocket.ReconnectMin = -1s;
       }},
      {"integers in their YAML forms",
       "daemon:\n  health_port: 8080\nwork_loop:\n  max_concurrent: -3\n"
       "  scheduling:\n    max_consecutive_same_role: 0x1F\n"
       "llm:\n  budget_suspend_max_passes: +7\n",
       [](Config& c) {
         c.Daemon.HealthPort = 8080;
         c.WorkLoop.MaxConcurrent = -3;
         // 0x1F is read as hexadecimal, 16 + 15 = 31.
         c.WorkLoop.Scheduling.MaxConsecutiveSameRole = 31;
         c.LLM.BudgetSuspendMaxPasses = 7;
       }},
      {"the extreme integers", "daemon:\n  health_port: -9223372036854775808\n",
       [](Config& c) { c.Daemon.HealthPort = INT64_MIN; }},
      {"reals, integers included",
       "llm:\n  max_budget_usd: 2.5\n  budget_suspend_threshold: 1\n"
       "telemetry:\n  sample_rate: 1e-1\n",
       [](Config& c) {
         c.LLM.MaxBudgetUSD = 2.5;
         c.LLM.BudgetSuspendThreshold = 1;
         // Exact equality works because "1e-1" and 0.1 both convert to the double nearest to one
         // tenth.
         c.Telemetry.SampleRate = 0.1;
       }},
      {"a text field takes any scalar's text as written",
       "keldra:\n  api_key: 12345\n  workspace_slug: true\nllm:\n  model: 1.50\n"
       "  permission_mode: 'null'\n",
       [](Config& c) {
         // Text fields take the characters from the file, not a value that was parsed and printed
         // again. That keeps the trailing zero of 1.50, and the quoted 'null' is four letters
         // rather than a missing value.
         c.Keldra.APIKey = "12345";
         c.Keldra.WorkspaceSlug = "true";
         c.LLM.Model = "1.50";
         c.LLM.PermissionMode = "null";
       }},
      {"mappings, null values reading as empty",
       "llm:\n  model_overrides: {implement: opus, review: ~}\n"
       "  tier_providers:\n    fast: [codex-cli, claude-cli]\n    slow: ~\n"
       "git:\n  tokens:\n    dev: t1\n",
       [](Config& c) {
         // A null value still creates its entry: "review" is present with an empty text and "slow"
         // with an empty list. Code that looks up a key must tell an empty entry from an absent
         // one.
         c.LLM.ModelOverrides = {{"implement", "opus"}, {"review", ""}};
         c.LLM.TierProviders = {{"fast", {"codex-cli", "claude-cli"}}, {"slow", {}}};
         c.Git.Tokens = {{"dev", "t1"}};
       }},
      {"anchors and aliases",
       "keldra:\n  board_ids: &boards [b1, b2]\nllm:\n  context_dirs: *boards\n",
       [](Config& c) {
         c.Keldra.BoardIDs = {"b1", "b2"};
         c.LLM.ContextDirs = {"b1", "b2"};
       }},
      {"scheduling and the top-level log level",
       "work_loop:\n  scheduling:\n    mode: round_robin\n    priority_order: [implement]\n"
       "log_level: WARN\n",
       [](Config& c) {
         c.WorkLoop.Scheduling.Mode = "round_robin";
         c.WorkLoop.Scheduling.PriorityOrder = {"implement"};
         // log_level stands at the top level outside any section, and its upper case is kept.
         c.LogLevel = "WARN";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config got = defaults();
    auto st = Decode(c.yaml, got);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    // Expected values start from a fresh copy of the defaults, and the whole Config is compared. A
    // value written to the wrong field therefore fails even if no row mentions that field.
    Config want = defaults();
    c.want(want);
    EXPECT_EQ(got, want);
  }
}

TEST(Decode, KeyWithoutValueEmptiesMappings) {
  // The containers are filled first so that finding them empty proves Decode cleared them. The
  // document uses three spellings of a missing value: nothing, null and ~.
  Config cfg = defaults();
  cfg.LLM.ModelOverrides = {{"implement", "opus"}};
  cfg.LLM.TierProviders = {{"fast", {"codex-cli"}}};
  cfg.Git.Tokens = {{"dev", "t"}};
  cfg.Keldra.BoardIDs = {"b"};
  auto st = Decode(
      "llm:\n  model_overrides:\n  tier_providers: null\ngit:\n  tokens: ~\n"
      "keldra:\n  board_ids:\n",
      cfg);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(cfg.LLM.ModelOverrides.empty());
  EXPECT_TRUE(cfg.LLM.TierProviders.empty());
  EXPECT_TRUE(cfg.Git.Tokens.empty());
  EXPECT_TRUE(cfg.Keldra.BoardIDs.empty());
}

// These values need their own test because NaN is unequal to itself, so comparing whole Configs
// could not succeed. The leading dot matters: plain "inf" is refused as a number.
TEST(Decode, InfinityAndNaNAreReals) {
  Config cfg = defaults();
  ASSERT_TRUE(Decode("llm:\n  max_budget_usd: .inf\ntelemetry:\n  sample_rate: .nan\n", cfg));
  EXPECT_TRUE(std::isinf(cfg.LLM.MaxBudgetUSD));
  EXPECT_TRUE(std::isnan(cfg.Telemetry.SampleRate));
}

// A message starts with the dotted path of the key, with an index for a list entry, as in
// "keldra.board_ids[1]" for the second one. Then it names what was expected and what was found.
TEST(Decode, RefusesWhatDoesNotFitTheType) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  // A bare 0 is refused as a duration, with a message of its own asking for a unit.
  // 9223372036854775808 is one more than the largest 64-bit integer and is refused instead of
  // wrapping. A key written twice is an error even where the key is unknown and would otherwise be
  // ignored; the line numbers in that message count from 1.
  const Case cases[] = {
      {"work_loop:\n  poll_interval: 120\n",
       "work_loop.poll_interval: time: missing unit in duration \"120\""},
      {"work_loop:\n  poll_interval: 1.5\n",
       "work_loop.poll_interval: time: missing unit in duration \"1.5\""},
      {"daemon:\n  drain_timeout: 0\n",
       "daemon.drain_timeout: a duration needs a unit (such as 0s or 2m), got the number 0"},
      {"websocket:\n  reconnect_max: soon\n",
       "websocket.reconnect_max: time: invalid duration \"soon\""},
      {"work_loop:\n  card_timeout: [1m]\n",
       "work_loop.card_timeout: expected a duration such as 90s or 2m, got a list"},
      {"daemon:\n  health_port: 80.5\n", "daemon.health_port: expected an integer, got \"80.5\""},
      {"daemon:\n  health_port: abc\n", "daemon.health_port: expected an integer, got \"abc\""},
      {"daemon:\n  health_port: \"8080\"\n",
       "daemon.health_port: expected an integer, got \"8080\""},
      {"daemon:\n  health_port: 9223372036854775808\n",
       "daemon.health_port: expected an integer, got \"9223372036854775808\""},
      {"work_loop:\n  max_concurrent: true\n",
       "work_loop.max_concurrent: expected an integer, got \"true\""},
      {"websocket:\n  enabled: maybe\n",
       "websocket.enabled: expected true or false, got \"maybe\""},
      {"websocket:\n  enabled: 1\n", "websocket.enabled: expected true or false, got \"1\""},
      {"loop_mode:\n  keep_alive: {}\n",
       "loop_mode.keep_alive: expected true or false, got a mapping"},
      {"llm:\n  max_budget_usd: lots\n", "llm.max_budget_usd: expected a number, got \"lots\""},
      {"llm:\n  max_budget_usd: \"1.5\"\n", "llm.max_budget_usd: expected a number, got \"1.5\""},
      {"telemetry:\n  sample_rate: inf\n", "telemetry.sample_rate: expected a number, got \"inf\""},
      {"keldra:\n  api_key: [a]\n", "keldra.api_key: expected a text, got a list"},
      {"keldra:\n  board_ids: abc\n", "keldra.board_ids: expected a list, got \"abc\""},
      {"keldra:\n  board_ids: [a, {b: c}]\n",
       "keldra.board_ids[1]: expected a text, got a mapping"},
      {"llm:\n  model_overrides: [a]\n", "llm.model_overrides: expected a mapping, got a list"},
      {"llm:\n  tier_providers: {fast: codex}\n",
       "llm.tier_providers.fast: expected a list, got \"codex\""},
      {"git:\n  tokens:\n    dev: [a]\n", "git.tokens.dev: expected a text, got a list"},
      {"keldra: abc\n", "keldra: expected a mapping, got \"abc\""},
      {"keldra: []\n", "keldra: expected a mapping, got a list"},
      {"work_loop:\n  scheduling: 5\n", "work_loop.scheduling: expected a mapping, got \"5\""},
      {"- a\n", "the top level must be a mapping of sections, got a list"},
      {"just text\n", "the top level must be a mapping of sections, got \"just text\""},
      {"keldra: {}\nkeldra: {}\n", "key \"keldra\" is written twice (lines 1 and 2)"},
      {"extra: 1\nextra: 2\n", "key \"extra\" is written twice (lines 1 and 2)"},
      {"keldra:\n  api_key: a\n  api_key: b\n",
       "keldra: key \"api_key\" is written twice (lines 2 and 3)"},
      {"git:\n  tokens:\n    dev: a\n    dev: b\n",
       "git.tokens: key \"dev\" is written twice (lines 3 and 4)"},
  };
  for (const auto& c : cases) {
    Config cfg = defaults();
    auto st = Decode(c.yaml, cfg);
    ASSERT_FALSE(st.has_value()) << c.yaml;
    EXPECT_EQ(st.error().message(), c.want) << c.yaml;
  }
}

TEST(Decode, ReportsSyntaxErrorsWithTheirPosition) {
  // The broken inputs are an unclosed quote, an unclosed list, a tab used as indentation, a
  // mapping nested on one line and an alias without an anchor.
  const std::string cases[] = {
      "keldra: \"unclosed", "keldra:\n  api_key: [a, b\n", "keldra:\n\tapi_key: x\n",
      "a: b: c\n",          "keldra: *missing\n",
  };
  for (const auto& yaml : cases) {
    Config cfg = defaults();
    auto st = Decode(yaml, cfg);
    ASSERT_FALSE(st.has_value()) << yaml;
    // Syntax errors carry the prefix "yaml: " instead of a key path, and the check leaves the
    // wording after it open.
    EXPECT_TRUE(st.error().message().starts_with("yaml: ")) << st.error().message();
  }
}

TEST(Decode, MergeKeys) {
  // The anchors sit under top-level keys that Decode does not know and so ignores. They affect the
  // result only through the aliases in a row.
  const std::string anchors =
      "shared: &a\n  model: opus\n  provider: codex-cli\n"
      "other: &b\n  model: haiku\n  permission_mode: plan\n";
  struct Case {
    std::string name;
    std::string yaml;
    std::function<void(Config&)> want;  // applied to the defaults
  };
  // Precedence runs from keys written in the mapping itself, through earlier merged mappings, to
  // later ones. Merging adds keys that are still missing and does not overwrite.
  const Case cases[] = {
      {"merged keys fill in", anchors + "llm:\n  <<: *a\n",
       [](Config& c) {
         c.LLM.Model = "opus";
         c.LLM.Provider = "codex-cli";
       }},
      {"written keys win wherever the merge stands", anchors + "llm:\n  model: x\n  <<: *a\n",
       [](Config& c) {
         c.LLM.Model = "x";
         c.LLM.Provider = "codex-cli";
       }},
      {"the earlier of several merged mappings wins", anchors + "llm:\n  <<: [*a, *b]\n",
       [](Config& c) {
         // Both merged mappings have a model and the first one's "opus" wins over "haiku".
         // permission_mode exists in the second alone, so it still comes through.
         c.LLM.Model = "opus";
         c.LLM.Provider = "codex-cli";
         c.LLM.PermissionMode = "plan";
       }},
      {"merges nest", anchors + "mid: &m\n  <<: *b\n  model: mid\nllm:\n  <<: *m\n",
       [](Config& c) {
         // The middle mapping's own "mid" beats the "haiku" it merges, and that settled result is
         // what llm receives.
         c.LLM.Model = "mid";
         c.LLM.PermissionMode = "plan";
       }},
      {"in a mapping of texts", "o: &o {review: haiku}\nllm:\n  model_overrides: {<<: *o}\n",
       [](Config& c) {
         c.LLM.ModelOverrides = {{"review", "haiku"}};
       }},
      {"a quoted << is an ordinary key", "llm:\n  model_overrides: {\"<<\": x}\n",
       [](Config& c) {
         // Quoting turns the merge key into plain text, so the mapping gets an entry named "<<".
         c.LLM.ModelOverrides = {{"<<", "x"}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config got = defaults();
    auto st = Decode(c.yaml, got);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    Config want = defaults();
    c.want(want);
    EXPECT_EQ(got, want);
  }
}

// A chain of anchors where each mapping merges the previous one twice: the work doubles
// with every link.
std::string mergeBomb(int links) {
  std::string yaml = "m0: &m0 {x: 1}\n";
  // The first pass adds "m1: &m1 {<<: [*m0, *m0]}". The text grows by one short line per link, but
  // expanding link n reaches m0 2^n times, about 268 million for n = 28.
  for (int i = 1; i <= links; ++i) {
    const std::string prev = "*m" + std::to_string(i - 1);
    yaml += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: [" + prev + ", " + prev +
            "]}\n";
  }
  return yaml + "llm:\n  <<: *m" + std::to_string(links) + "\n";
}

TEST(Decode, RefusesBadOrRunawayMerges) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  // Two limits work together: depth stops a mapping that merges itself, and the copy count stops
  // wide growth. The 28 links stay under the depth limit of 32, so that row fails on the count;
  // raising it past 32 could trip the depth limit instead.
  const Case cases[] = {
      {"llm:\n  <<: 5\n", "llm: a merge key (<<) needs a mapping or a list of mappings, got \"5\""},
      {"llm:\n  <<: [a]\n",
       "llm: a merge key (<<) needs a mapping or a list of mappings, got a list holding \"a\""},
      {"llm: &l\n  <<: *l\n",
       "llm: merge keys nest more than 32 deep (does a mapping merge itself?)"},
      {mergeBomb(28), "llm: merge keys copy more than 10000 keys and mappings"},
  };
  for (const auto& c : cases) {
    Config cfg = defaults();
    auto st = Decode(c.yaml, cfg);
    ASSERT_FALSE(st.has_value()) << c.yaml;
    EXPECT_EQ(st.error().message(), c.want);
  }
}

// Decoding follows the shape of Config, so it goes only as deep as the fields do, even when the
// document refers to itself. A loop ends either at a field that cannot hold a mapping or list, or
// at a key the section does not know.
TEST(Decode, AliasLoopsEndInAnError) {
  struct Case {
    std::string yaml;
    std::string want;  // empty: decodes
  };
  // In the third row llm is read again as model_overrides, and its entry of that name holds a
  // mapping where a text belongs. In the fourth, work_loop is read as its own scheduling section,
  // where the key "scheduling" is unknown and ignored, so decoding succeeds.
  const Case cases[] = {
      {"keldra: &k\n  board_ids: [*k]\n", "keldra.board_ids[0]: expected a text, got a mapping"},
      {"keldra:\n  board_ids: &b [*b]\n", "keldra.board_ids[0]: expected a text, got a list"},
      {"llm: &l\n  model_overrides: *l\n",
       "llm.model_overrides.model_overrides: expected a text, got a mapping"},
      {"work_loop: &w\n  scheduling: *w\n", ""},
      {"root: &r {work_loop: *r}\nwork_loop: *r\n", ""},
  };
  for (const auto& c : cases) {
    Config cfg = defaults();
    auto st = Decode(c.yaml, cfg);
    if (c.want.empty()) {
      // error() is safe to name here although success is expected: the streamed message is
      // evaluated only when the check fails.
      EXPECT_TRUE(st.has_value()) << c.yaml << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.yaml;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

// Whatever the bytes, decoding ends in a result: success, or an error from the parser or
// about a key. Nothing thrown by the parser may escape or reach the text unconverted.
TEST(Decode, ArbitraryBytesNeverEscapeAsExceptions) {
  // The fixed seed makes a failing document come back on the next run. The sequence of mt19937 is
  // set by the standard, and using % instead of a distribution keeps the documents the same across
  // standard libraries.
  std::mt19937 rng(20240611);
  // Mostly YAML punctuation, so that random picks often form half-valid structures, plus three
  // bytes that break UTF-8.
  const std::string alphabet = "abk:-[]{}&*!|>'\"#%@`,?\n\t \\<<~0.9\xff\xfe\xc3";
  for (int doc = 0; doc < 400; ++doc) {
    std::string yaml;
    const size_t length = rng() % 300;
    for (size_t i = 0; i < length; ++i) {
      // Even-numbered documents draw from the full byte range and odd ones from the alphabet.
      // Lengths run from 0 to 299, so an empty document is possible.
      yaml.push_back(doc % 2 == 0 ? static_cast<char>(rng() % 256)
                                  : alphabet[rng() % alphabet.size()]);
    }
    Config cfg = defaults();
    auto st = Decode(yaml, cfg);
    // Random text can happen to be acceptable, for instance when it holds nothing but a comment;
    // then there is no message to check.
    if (st.has_value()) continue;
    const std::string& msg = st.error().message();
    bool known = msg.starts_with("yaml: ") || msg.starts_with("the top level must be") ||
                 msg.starts_with("key \"");
    for (const char* section : {"keldra", "llm", "git", "work_loop", "loop_mode", "daemon",
                                "websocket", "telemetry", "log_level"}) {
      // The section name must be followed by ":" or ".", the two ways a key path goes on, so a
      // message that merely begins with the same letters does not count.
      known = known || msg.starts_with(std::string(section) + ":") ||
              msg.starts_with(std::string(section) + ".");
    }
    EXPECT_TRUE(known) << msg;
  }
}

TEST(Decode, SurvivesDeepNesting) {
  // A hostile file must end in an error, never in a crash of the parser's recursion.
  std::string blockMaps, blockLists = "keldra:\n";
  // Line i is indented by i spaces, which nests one mapping per line, 3000 deep. The indentation
  // adds up to about 4.5 million characters, since it grows with the square of the depth.
  for (int i = 0; i < 3000; ++i) blockMaps += std::string(i, ' ') + "k:\n";
  // Each "- " opens another list inside the previous one, so a single line nests 20000 deep.
  for (int i = 0; i < 20000; ++i) blockLists += "- ";
  // The bracket documents are also unclosed, but the block mappings are complete YAML under an
  // unknown key, which would be ignored at a shallow depth. Their refusal comes from the nesting
  // itself.
  const std::string cases[] = {
      "keldra: " + std::string(20000, '['),
      "keldra: " + std::string(20000, '{'),
      blockMaps,
      blockLists + "x\n",
  };
  for (const std::string& yaml : cases) {
    Config cfg = defaults();
    auto st = Decode(yaml, cfg);
    // The first 40 characters are enough to tell the documents apart and keep millions of
    // characters out of the log.
    EXPECT_FALSE(st.has_value()) << yaml.substr(0, 40);
  }
}

}  // namespace
}  // namespace harbinet::config
