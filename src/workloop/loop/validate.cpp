// Pipeline configuration checks, each with its stable code.
#include "workloop/loop/validate.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "workloop/loop/loop.h"

namespace harbinet::workloop {

namespace {

// Has no "" entry, so a stage that leaves discover.strategy empty is reported. The same holds for
// the claim roles below.
constexpr std::array<std::string_view, 2> kDiscoverStrategies = {"unassigned_or_rework",
                                                                 "column_scan"};
constexpr std::array<std::string_view, 2> kClaimRoles = {"hero", "helper"};
// The "" entry lets a stage leave the field out. listOf() drops it from the message, which is why
// the messages for such vocabularies add "or empty" themselves.
constexpr std::array<std::string_view, 5> kGitActions = {"create_branch", "checkout_pr_branch",
                                                         "checkout_integration_head", "none", ""};
// The stage names with a kind of output fixed by expectedKind(). Other names are accepted when
// llm.post_process_kind is set.
constexpr std::array<std::string_view, 3> kLLMStages = {"implement", "review", "document"};
constexpr std::array<std::string_view, 5> kPostProcessKinds = {
    "writes_code", "produces_decision", "produces_note", "mutates_backlog", ""};
constexpr std::array<std::string_view, 5> kActionColumnTypes = {"backlog", "active", "review",
                                                                "done", ""};

// The match is exact and case-sensitive, and an empty value passes only where the vocabulary lists
// "".
template <size_t N>
bool in(const std::array<std::string_view, N>& vocabulary, std::string_view value) {
  return std::find(vocabulary.begin(), vocabulary.end(), value) != vocabulary.end();
}

template <size_t N>
std::string listOf(const std::array<std::string_view, N>& vocabulary) {
  return sortedNonEmpty(vocabulary);
}

std::string listOf(const std::set<std::string>& roles) {
  // The set is not contiguous, so views of its strings are gathered for the span parameter. They
  // point into roles and are not kept after the call.
  std::vector<std::string_view> views(roles.begin(), roles.end());
  return sortedNonEmpty(views);
}

// The fixed stages and the kind of output each one produces.
std::string_view expectedKind(std::string_view stage) {
  // Names outside kLLMStages also give "writes_code", so the caller has to check membership first.
  return stage == "review" ? "produces_decision" : "writes_code";
}

std::string q(std::string_view s) { return base::quote(s); }

// The stage field usually holds the role and is empty for problems of the whole runner. For
// missing_prompts it holds the prompt cache key.
keldra::ConfigError problem(std::string code, std::string message, std::string stage) {
  return {.code = std::move(code), .message = std::move(message), .stage = std::move(stage)};
}

void append(std::vector<keldra::ConfigError>& out, std::vector<keldra::ConfigError> more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Adds at most one problem, as the branches exclude each other. For example, an enabled stage
// "triage" with kind "produces_note" passes, but without a kind it is reported as
// unknown_llm_stage. With the model disabled, an empty stage name passes as well.
void checkLLMStage(const keldra::StageConfig& stage, std::vector<keldra::ConfigError>& out) {
  const keldra::LLMDef& llm = stage.llm;
  const std::string& role = stage.role;
  // A kind that is set counts as custom even if it is not a known one; validateStage() reports the
  // unknown kind separately.
  const bool custom = !llm.post_process_kind.empty();
  if (llm.enabled && !custom && !in(kLLMStages, llm.stage)) {
    out.push_back(problem("unknown_llm_stage",
                          "stage " + q(role) + ": llm.stage " + q(llm.stage) +
                              " is invalid when llm.enabled=true (expected one of " +
                              listOf(kLLMStages) +
                              ", or set llm.post_process_kind for a custom stage)",
                          role));
  } else if (llm.enabled && custom && llm.stage.empty()) {
    // A custom stage may choose its name freely but must have one, since the name is part of the
    // prompt cache key that validateConfig() looks up.
    out.push_back(
        problem("unknown_llm_stage",
                "stage " + q(role) + ": llm.stage must be non-empty when llm.enabled=true", role));
  } else if (!llm.enabled && !llm.stage.empty() && !custom && !in(kLLMStages, llm.stage)) {
    out.push_back(problem("unknown_llm_stage",
                          "stage " + q(role) + ": llm.stage " + q(llm.stage) +
                              " is not a known stage (expected one of " + listOf(kLLMStages) +
                              " or empty)",
                          role));
  }
}

}  // namespace

// Sorting keeps the message text independent of the order in which a vocabulary is declared. The
// git actions, for example, are listed as checkout_integration_head, checkout_pr_branch,
// create_branch, none.
std::string sortedNonEmpty(std::span<const std::string_view> vocabulary) {
  std::vector<std::string> values;
  for (std::string_view v : vocabulary) {
    if (!v.empty()) values.emplace_back(v);
  }
  std::sort(values.begin(), values.end());
  return base::format_list(values);
}

// Checks one action and, by recursion, its branches. The path grows with the depth, so a message
// names the exact place, such as "on_success.branches.approved.wake_roles" for a branch called
// "approved". An action without branches ends the recursion.
std::vector<keldra::ConfigError> validateAction(const std::string& role, const std::string& path,
                                                const std::set<std::string>& knownRoles,
                                                const keldra::ActionDef& action) {
  std::vector<keldra::ConfigError> out;
  if (!in(kActionColumnTypes, action.move_to_column_type)) {
    out.push_back(problem("invalid_move_to_column_type",
                          "stage " + q(role) + ": " + path + ".move_to_column_type " +
                              q(action.move_to_column_type) +
                              " is not a known column type (expected one of " +
                              listOf(kActionColumnTypes) + " or empty)",
                          role));
  }
  for (const std::string& wake : action.wake_roles) {
    // Empty entries are passed over rather than reported as unknown roles.
    if (wake.empty() || knownRoles.contains(wake)) continue;
    out.push_back(problem("invalid_wake_role",
                          "stage " + q(role) + ": " + path +
                              ".wake_roles references unknown role " + q(wake) +
                              " (known: " + listOf(knownRoles) + ")",
                          role));
  }
  for (const auto& [name, branch] : action.branches) {
    append(out, validateAction(role, path + ".branches." + name, knownRoles, branch));
  }
  return out;
}

// The checks do not stop at the first problem, so one run reports what is wrong with the whole
// stage, in a fixed order. knownRoles must already hold the roles of the entire pipeline, because
// an action may wake a role declared further down.
std::vector<keldra::ConfigError> validateStage(const std::set<std::string>& knownRoles,
                                               const SensorCatalog& catalog,
                                               const keldra::StageConfig& stage) {
  std::vector<keldra::ConfigError> out;
  const std::string& role = stage.role;
  if (!in(kDiscoverStrategies, stage.discover.strategy)) {
    out.push_back(problem("unknown_discover_strategy",
                          "stage " + q(role) + ": unknown discover.strategy " +
                              q(stage.discover.strategy) + " (expected one of " +
                              listOf(kDiscoverStrategies) + ")",
                          role));
  }
  if (!in(kClaimRoles, stage.claim.participant_role)) {
    out.push_back(problem("unknown_claim_role",
                          "stage " + q(role) + ": unknown claim.participant_role " +
                              q(stage.claim.participant_role) + " (expected one of " +
                              listOf(kClaimRoles) + ")",
                          role));
  }
  if (!in(kGitActions, stage.git.action)) {
    out.push_back(problem("unknown_git_action",
                          "stage " + q(role) + ": unknown git.action " + q(stage.git.action) +
                              " (expected one of " + listOf(kGitActions) + " or empty)",
                          role));
  }
  const keldra::LLMDef& llm = stage.llm;
  if (!in(kPostProcessKinds, llm.post_process_kind)) {
    out.push_back(problem("unknown_post_process_kind",
                          "stage " + q(role) + ": llm.post_process_kind " +
                              q(llm.post_process_kind) + " is not a known kind (expected one of " +
                              listOf(kPostProcessKinds) + " or empty)",
                          role));
  }
  checkLLMStage(stage, out);
  // Does not depend on llm.enabled: a stage with approval switched on is reported even while its
  // model is off, and an empty llm.stage is reported too.
  if (llm.approval_enabled && llm.stage != "implement") {
    out.push_back(problem(
        "approval_not_supported_for_custom_stage",
        "stage " + q(role) + ": llm.approval_enabled=true is only wired for stage " +
            q("implement") + " (got " + q(llm.stage) +
            "). Approval flow is not plumbed into custom stages; remove approval_enabled or set "
            "stage to \"implement\".",
        role));
  }
  // Applies only to the fixed stage names and only when a kind is given. Stage "review" with
  // "writes_code" is reported because "produces_decision" is expected, while "review" with no kind
  // passes. An unknown kind on a fixed stage yields two problems, this one and
  // unknown_post_process_kind.
  if (in(kLLMStages, llm.stage) && !llm.post_process_kind.empty() &&
      llm.post_process_kind != expectedKind(llm.stage)) {
    out.push_back(problem("mismatched_post_process_kind",
                          "stage " + q(role) + ": llm.post_process_kind " +
                              q(llm.post_process_kind) + " disagrees with legacy stage " +
                              q(llm.stage) + " (expected " + q(expectedKind(llm.stage)) +
                              "). The specialized " + q(llm.stage) +
                              " path would run and its output silently discarded — rename the "
                              "stage or align the kind.",
                          role));
  }
  append(out, validateAction(role, "on_success", knownRoles, stage.on_success));
  append(out, validateAction(role, "on_failure", knownRoles, stage.on_failure));
  // Without a sensor registry sensorCatalog() returns an empty function. The check is then
  // skipped, as calling it would throw and there are no names to compare with.
  if (catalog) {
    for (const keldra::SensorDef& sensor : stage.sensors) {
      if (sensor.name.empty() || catalog(sensor.name)) continue;
      out.push_back(problem(
          "unknown_sensor_name",
          "stage " + q(role) + ": sensor " + q(sensor.name) + " is not in the registered catalog",
          role));
    }
  }
  return out;
}

// Works in two passes: the roles are collected first, then each stage is checked against the
// complete set. In a single pass, a stage that wakes a later one would be reported as naming an
// unknown role.
std::vector<keldra::ConfigError> validatePipelineConfig(const SensorCatalog& catalog,
                                                        const keldra::PipelineConfig& pipeline) {
  std::vector<keldra::ConfigError> out;
  std::set<std::string> known;
  for (const keldra::StageConfig& stage : pipeline.stages) {
    // A stage without a role adds nothing to the known roles, but the second pass still validates
    // it.
    if (stage.role.empty()) continue;
    // insert() reports false when the role is already present, so three stages with the same role
    // give two problems.
    if (!known.insert(stage.role).second) {
      out.push_back(
          problem("duplicate_stage_role", "duplicate stage role " + q(stage.role), stage.role));
    }
  }
  for (const keldra::StageConfig& stage : pipeline.stages) {
    append(out, validateStage(known, catalog, stage));
  }
  for (const std::string& role : pipeline.scheduling.priority_order) {
    // StrategyScheduler skips roles that have no strategy, so a misspelt name in the order would
    // otherwise go unnoticed.
    if (role.empty() || known.contains(role)) continue;
    out.push_back(problem("priority_order_unknown_role",
                          "scheduling.priority_order references unknown role " + q(role) +
                              " (known: " + listOf(known) + ")",
                          role));
  }
  return out;
}

// Combines the runner's own state (roles, prompts) with the checks of the pipeline definition, and
// returns the problems as a list instead of failing on the first.
std::vector<keldra::ConfigError> Loop::validateConfig() const {
  std::vector<keldra::ConfigError> out;
  if (!strategy_ && !scheduler_) {
    out.push_back(problem("no_roles", "No roles assigned — agent cannot process cards", ""));
  }
  const std::vector<std::string> owned = ownedRolesOrCurrent();
  // Works on a copy, so the prompt cache lock is not held during the checks and a refresh in the
  // meantime cannot change the answer halfway.
  const std::map<std::string, std::string> cache = promptCacheSnapshot();
  const keldra::WorkspaceConfigData ws = WorkspaceConfig();
  // An empty cache gives this single problem in place of one missing_prompts entry per stage. A
  // runner without roles gets neither, since it has no prompts to load.
  if (cache.empty() && !owned.empty()) {
    out.push_back(problem("empty_prompt_cache",
                          "No prompt templates loaded from platform for roles owned by this runner",
                          ""));
  } else if (!cache.empty() && ws.pipeline_config) {
    for (const keldra::StageConfig& stage : ws.pipeline_config->stages) {
      // Prompts are fetched only for the roles this runner serves, so other roles' stages would be
      // missing from the cache without being a problem.
      if (!stage.llm.enabled || std::find(owned.begin(), owned.end(), stage.role) == owned.end()) {
        continue;
      }
      // Must be built the same way as in refreshPromptCacheForRole(): role, colon, stage. Role
      // "implement" with llm.stage "implement" gives "implement:implement".
      std::string key = stage.role + ":" + stage.llm.stage;
      if (cache.contains(key)) continue;
      out.push_back(problem("missing_prompts",
                            "Missing prompt template — role is unschedulable until the platform "
                            "supplies one",
                            key));
    }
  }
  // Unlike the prompt check, this covers the stages of the whole pipeline, including those that
  // other runners serve.
  if (ws.pipeline_config) append(out, validatePipelineConfig(sensorCatalog(), *ws.pipeline_config));
  return out;
}

// RefreshPromptCache() takes its roles from here too, so the prompts that are fetched and those
// validateConfig() expects belong to the same roles. Owned strategies come before the single
// strategy, and with neither the list is empty and nothing is fetched.
std::vector<std::string> Loop::ownedRolesOrCurrent() const {
  if (!ownedStrategies_.empty()) return OwnedRoles();
  if (strategy_) return {strategy_->Name()};
  return {};
}

}  // namespace harbinet::workloop
