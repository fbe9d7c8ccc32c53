// Provider and model routing of an agent run, and the run options of a stage.
#include "workloop/agent/routing.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "workloop/scripted_provider.h"

namespace harbinet::workloop {
namespace {

using telemetry::Level;
using Strings = std::vector<std::string>;

const std::string kTierWarning =
    "tier maps only to providers the runner did not build — falling back to the resolved "
    "provider";
const std::string kDeclaredWarning =
    "stage declared an llm.provider the runner did not build — using default";
const std::string kRemapWarning =
    "provider remapped away from the backend-resolved provider — substituting the runner's "
    "configured model";
const std::string kModelFallback =
    "falling back to runner yaml model — backend did not declare a model for this stage";

config::Config routingConfig() {
  config::Config cfg;
  cfg.LLM.Provider = "claude-cli";
  cfg.LLM.Model = "sonnet";
  cfg.LLM.TierProviders = {
      {"premium", {"codex-cli"}}, {"fast", {"codex-cli", "claude-cli"}}, {"none", {}}};
  return cfg;
}

std::vector<std::string> warnings(const ::harbinet::testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& line : logs.lines()) {
    if (line.level == Level::Warn) out.push_back(line.message);
  }
  return out;
}

class RoutingTest : public ::testing::Test {
 protected:
  std::shared_ptr<const llm::Provider> claude =
      std::make_shared<testing::ScriptedProvider>("claude-cli");
  std::shared_ptr<const llm::Provider> codex =
      std::make_shared<testing::ScriptedProvider>("codex-cli");
  config::Config cfg = routingConfig();
};

TEST_F(RoutingTest, ProviderChoice) {
  const ProviderMap none;
  const ProviderMap claudeOnly{{"claude-cli", claude}};
  const ProviderMap both{{"claude-cli", claude}, {"codex-cli", codex}};
  struct Case {
    std::string name;
    const ProviderMap* providers;
    std::string defaultName;
    keldra::AssignmentLLM routing;
    std::string want;
    Strings warned;
  };
  const Case cases[] = {
      {"no provider map: the default whatever the routing says",
       &none,
       "claude-cli",
       {.provider = "codex-cli", .tier = "premium"},
       "claude-cli",
       {}},
      {"empty routing", &claudeOnly, "claude-cli", {}, "claude-cli", {}},
      {"the tier's provider", &both, "claude-cli", {.tier = "premium"}, "codex-cli", {}},
      {"the tier wins over the declared provider",
       &both,
       "claude-cli",
       {.provider = "claude-cli", .tier = "premium"},
       "codex-cli",
       {}},
      {"the first built provider of the tier's list",
       &claudeOnly,
       "codex-cli",
       {.tier = "fast"},
       "claude-cli",
       {}},
      {"a tier of providers not built falls back to the declared provider",
       &claudeOnly,
       "claude-cli",
       {.provider = "claude-cli", .tier = "premium"},
       "claude-cli",
       {kTierWarning}},
      {"... and then to the default",
       &claudeOnly,
       "claude-cli",
       {.provider = "codex-cli", .tier = "premium"},
       "claude-cli",
       {kTierWarning, kDeclaredWarning}},
      {"an unknown tier says nothing", &both, "claude-cli", {.tier = "gold"}, "claude-cli", {}},
      {"a tier with an empty list says nothing",
       &both,
       "claude-cli",
       {.tier = "none"},
       "claude-cli",
       {}},
      {"the declared provider", &both, "claude-cli", {.provider = "codex-cli"}, "codex-cli", {}},
      {"a declared provider that was not built",
       &claudeOnly,
       "claude-cli",
       {.provider = "mystery"},
       "claude-cli",
       {kDeclaredWarning}},
      {"the default is not always claude", &both, "codex-cli", {}, "codex-cli", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::harbinet::testing::LogCapture logs;
    auto fallback = c.defaultName == "claude-cli" ? claude : codex;
    auto got = resolveProvider(cfg, *c.providers, fallback, "implement", c.routing);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Name(), c.want);
    EXPECT_EQ(warnings(logs), c.warned);
  }
}

TEST_F(RoutingTest, FallbackWarningsNameWhatWasAskedFor) {
  ::harbinet::testing::LogCapture logs;
  const ProviderMap claudeOnly{{"claude-cli", claude}};
  (void)resolveProvider(cfg, claudeOnly, claude, "review",
                        {.provider = "codex-cli", .tier = "premium"});
  auto tier = logs.find(kTierWarning);
  ASSERT_TRUE(tier);
  EXPECT_EQ(tier->attrs,
            (std::map<std::string, std::string>{
                {"tier", "premium"}, {"tier_providers", "[codex-cli]"}, {"role", "review"}}));
  auto declared = logs.find(kDeclaredWarning);
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->attrs, (std::map<std::string, std::string>{{"declared_provider", "codex-cli"},
                                                                 {"default_provider", "claude-cli"},
                                                                 {"role", "review"}}));
}

TEST_F(RoutingTest, ModelChoice) {
  struct Case {
    std::string name;
    std::string localModel;
    keldra::AssignmentLLM routing;
    std::string chosen;
    std::string want;
    bool warned;
  };
  const Case cases[] = {
      {"no declared provider", "sonnet", {.model = "opus"}, "claude-cli", "opus", false},
      {"the declared provider runs",
       "sonnet",
       {.provider = "codex-cli", .model = "gpt-5"},
       "codex-cli",
       "gpt-5",
       false},
      {"another provider runs: the runner's model",
       "sonnet",
       {.provider = "codex-cli", .model = "gpt-5"},
       "claude-cli",
       "sonnet",
       true},
      {"another provider runs, no runner model: the model stands",
       "",
       {.provider = "codex-cli", .model = "gpt-5"},
       "claude-cli",
       "gpt-5",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::harbinet::testing::LogCapture logs;
    cfg.LLM.Model = c.localModel;
    const auto& provider = c.chosen == "claude-cli" ? *claude : *codex;
    EXPECT_EQ(resolveModelForProvider(cfg, provider, c.routing.model, "implement", c.routing),
              c.want);
    EXPECT_EQ(logs.has(Level::Warn, kRemapWarning), c.warned);
  }
}

TEST_F(RoutingTest, RemapWarningCarriesBothSides) {
  ::harbinet::testing::LogCapture logs;
  keldra::AssignmentLLM routing{.provider = "codex-cli", .model = "gpt-5", .tier = "premium"};
  EXPECT_EQ(resolveModelForProvider(cfg, *claude, "gpt-5", "implement", routing), "sonnet");
  auto line = logs.find(kRemapWarning);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->attrs, (std::map<std::string, std::string>{{"resolved_provider", "claude-cli"},
                                                             {"backend_provider", "codex-cli"},
                                                             {"backend_model", "gpt-5"},
                                                             {"runner_model", "sonnet"},
                                                             {"tier", "premium"},
                                                             {"role", "implement"}}));
}

TEST_F(RoutingTest, WhatWillReallyRun) {
  const ProviderMap claudeOnly{{"claude-cli", claude}};
  const ProviderMap both{{"claude-cli", claude}, {"codex-cli", codex}};
  const keldra::AssignmentLLM routing{.provider = "codex-cli", .model = "gpt-5"};
  EXPECT_EQ(resolvedProviderModel(cfg, {}, claude, "implement", "implement", routing),
            (ProviderModel{"", "gpt-5"}));
  EXPECT_EQ(resolvedProviderModel(cfg, both, claude, "implement", "implement", routing),
            (ProviderModel{"codex-cli", "gpt-5"}));
  EXPECT_EQ(resolvedProviderModel(cfg, claudeOnly, claude, "implement", "implement", routing),
            (ProviderModel{"claude-cli", "sonnet"}));
}

// A routing without a model records the model the run options fall back to, as the agent
// will really run it.
TEST_F(RoutingTest, RecordedModelFollowsTheLocalFallback) {
  const ProviderMap claudeOnly{{"claude-cli", claude}};
  cfg.LLM.ModelOverrides = {{"review", "opus"}};
  struct Case {
    std::string name;
    std::string phase;
    ProviderMap providers;
    keldra::AssignmentLLM routing;
    ProviderModel want;
  };
  const Case cases[] = {
      {"phase override", "review", claudeOnly, {}, {"claude-cli", "opus"}},
      {"no override for the phase", "implement", claudeOnly, {}, {"claude-cli", "sonnet"}},
      {"no phase", "", claudeOnly, {}, {"claude-cli", "sonnet"}},
      {"no providers", "review", {}, {}, {"", "opus"}},
      {"the routing's model stands",
       "review",
       claudeOnly,
       {.model = "haiku"},
       {"claude-cli", "haiku"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolvedProviderModel(cfg, c.providers, claude, "implement", c.phase, c.routing),
              c.want);
    // The options of the same run name the same model.
    if (!c.providers.empty()) {
      ::harbinet::testing::LogCapture quiet;
      EXPECT_EQ(llmOpts(cfg, {.role = "implement", .routing = c.routing}, c.phase).Model,
                c.want.model);
    }
  }
}

TEST(EffectiveBudget, CardOverrideOnlyWhenPositive) {
  config::Config cfg;
  cfg.LLM.MaxBudgetUSD = 1.5;
  struct Case {
    std::optional<double> override;
    double want;
  };
  const Case cases[] = {{std::nullopt, 1.5}, {0.0, 1.5}, {-2.0, 1.5}, {4.25, 4.25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.override ? std::to_string(*c.override) : "none");
    EXPECT_EQ(effectiveBudgetUSD(cfg, c.override), c.want);
  }
}

config::Config optionsConfig() {
  config::Config cfg;
  cfg.LLM.Model = "sonnet";
  cfg.LLM.ModelOverrides = {{"review", "opus"}, {"document", ""}};
  cfg.LLM.MaxBudgetUSD = 2;
  cfg.LLM.MCPConfigPath = "/etc/harbinet/mcp.json";
  cfg.LLM.PermissionMode = "acceptEdits";
  cfg.LLM.DangerouslySkipPermissions = true;
  cfg.LLM.ContextDirs = {"/srv/docs"};
  cfg.LLM.AnthropicAPIKey = "sk-ant-test";
  return cfg;
}

TEST(LLMOpts, ModelFromRoutingPhaseOrConfiguration) {
  const config::Config cfg = optionsConfig();
  struct Case {
    std::string routingModel;
    std::string phase;
    std::string want;
    bool fellBack;
  };
  const Case cases[] = {
      {"haiku", "review", "haiku", false},  // the platform's choice wins over an override
      {"", "review", "opus", true},
      {"", "document", "sonnet", true},  // an empty override is no override
      {"", "implement", "sonnet", true},
      {"", "", "sonnet", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.routingModel + "/" + c.phase);
    ::harbinet::testing::LogCapture logs;
    StageLLM stage{.role = "implement", .routing = {.model = c.routingModel}};
    EXPECT_EQ(llmOpts(cfg, stage, c.phase).Model, c.want);
    auto line = logs.find(kModelFallback);
    ASSERT_EQ(line.has_value(), c.fellBack);
    if (!line) continue;
    EXPECT_EQ(line->level, Level::Warn);
    std::map<std::string, std::string> want{{"yaml_model", c.want}, {"role", "implement"}};
    if (!c.phase.empty()) want["phase"] = c.phase;
    EXPECT_EQ(line->attrs, want);
  }
}

TEST(LLMOpts, DenyListIsNeverEmpty) {
  const config::Config cfg = optionsConfig();
  const Strings floor(std::begin(llm::SafeToolDenyFloor), std::end(llm::SafeToolDenyFloor));
  struct Case {
    Strings deny;
    Strings want;
    std::string source;
  };
  const Case cases[] = {
      {{}, floor, "floor-fallback"},
      {{"Bash(rm:*)"}, {"Bash(rm:*)"}, "backend"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    ::harbinet::testing::LogCapture logs;
    StageLLM stage{.role = "review", .routing = {.model = "opus", .tool_policy = {c.deny}}};
    EXPECT_EQ(llmOpts(cfg, stage).DisallowedTools, c.want);
    auto line = logs.find("resolved tool deny-list for stage");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, Level::Info);
    EXPECT_EQ(line->attrs.at("deny_source"), c.source);
    EXPECT_EQ(line->attrs.at("role"), "review");
  }
}

TEST(LLMOpts, EverythingElseFromTheStageAndTheConfiguration) {
  const config::Config cfg = optionsConfig();
  StageLLM stage{.role = "implement",
                 .allowedTools = {"mcp__keldra__*", "Edit"},
                 .routing = {.model = "opus", .output_schema = R"({"type":"object"})"},
                 .cardBudgetOverride = 7.5};
  llm::Options got = llmOpts(cfg, stage, "implement");
  EXPECT_EQ(got.MaxBudgetUSD, 7.5);
  EXPECT_EQ(got.AllowedTools, (Strings{"mcp__keldra__*", "Edit"}));
  EXPECT_EQ(got.OutputSchema, R"({"type":"object"})");
  EXPECT_EQ(got.MCPConfigPath, "/etc/harbinet/mcp.json");
  EXPECT_EQ(got.PermissionMode, "acceptEdits");
  EXPECT_TRUE(got.DangerouslySkipPermissions);
  EXPECT_EQ(got.ContextDirs, Strings{"/srv/docs"});
  EXPECT_EQ(got.AnthropicAPIKey, "sk-ant-test");
  // Left for the caller.
  EXPECT_EQ(got.SystemPrompt, "");
  EXPECT_EQ(got.WorkingDir, "");
  EXPECT_EQ(got.OutputFormat, "");
  EXPECT_EQ(got.ResumeSessionID, "");
  EXPECT_TRUE(got.Extra.empty());
}

}  // namespace
}  // namespace harbinet::workloop
