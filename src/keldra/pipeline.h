// The agent's platform configuration: team roles, prompt templates, workspace settings and
// the pipeline of stages that says, per role, how cards are found, claimed, worked and
// moved on. The platform is the authority; the runner reads these records and never
// writes them back.
//
//   auto cfg = base::json::decode<keldra::PlatformConfig>(body);
//   if (const auto& p = cfg->workspace_config.pipeline_config) {
//     for (const keldra::StageConfig& s : p->stages) {
//       std::string kind = s.llm.EffectivePostProcessKind();  // "writes_code", ...
//     }
//   }
//
// Field names are the JSON keys; "object" members (filters, params, config) are
// JsonObject: generic JSON values that only an object or null decodes into.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "keldra/json_object.h"

namespace harbinet::keldra {

// What an agent stage's output is.
inline constexpr std::string_view kPostProcessWritesCode = "writes_code";
inline constexpr std::string_view kPostProcessProducesDecision = "produces_decision";
inline constexpr std::string_view kPostProcessProducesNote = "produces_note";
inline constexpr std::string_view kPostProcessMutatesBacklog = "mutates_backlog";

// The names GitDef::base_ref may take.
inline constexpr std::array<std::string_view, 2> GitBaseRefs = {"default_branch",
                                                                "integration_branch"};

struct PromptConfig {
  std::string id{};
  std::string slug{};
  std::string stage{};
  std::string agent_type{};
  std::string team_role{};
  std::string content{};           // the template as authored
  std::string resolved_content{};  // used instead of content when non-empty
  int64_t version = 0;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(
        field(&PromptConfig::id, "id"), field(&PromptConfig::slug, "slug"),
        field(&PromptConfig::stage, "stage"), field(&PromptConfig::agent_type, "agent_type"),
        field(&PromptConfig::team_role, "team_role"), field(&PromptConfig::content, "content"),
        field(&PromptConfig::resolved_content, "resolved_content"),
        field(&PromptConfig::version, "version"));
  }
  friend bool operator==(const PromptConfig&, const PromptConfig&) = default;
};

struct SchedulingDef {
  std::vector<std::string> priority_order{};  // role order
  std::string mode{};                         // "priority" or "round_robin"
  int64_t max_consecutive = 0;
  bool starvation_prevention = false;
  int64_t min_failure_backoff_seconds = 0;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(
        field(&SchedulingDef::priority_order, "priority_order"),
        field(&SchedulingDef::mode, "mode"),
        field(&SchedulingDef::max_consecutive, "max_consecutive"),
        field(&SchedulingDef::starvation_prevention, "starvation_prevention"),
        field(&SchedulingDef::min_failure_backoff_seconds, "min_failure_backoff_seconds"));
  }
  friend bool operator==(const SchedulingDef&, const SchedulingDef&) = default;
};

struct DiscoverDef {
  std::string strategy{};  // "unassigned_or_rework" or "column_scan"
  std::string column_type{};
  std::string column_type_exclude{};
  JsonObject filters{};  // further conditions, such as labels
  std::vector<std::string> preconditions{};

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omitempty;
    return base::json::fields(field(&DiscoverDef::strategy, "strategy"),
                              field(&DiscoverDef::column_type, "column_type"),
                              field(&DiscoverDef::column_type_exclude, "column_type_exclude"),
                              field(&DiscoverDef::filters, "filters"),
                              field(&DiscoverDef::preconditions, "preconditions", omitempty));
  }
  friend bool operator==(const DiscoverDef&, const DiscoverDef&) = default;
};

struct ClaimDef {
  std::string participant_role{};  // "hero" or "helper"
  std::string execution_action{};  // recorded with the execution
  std::string pipeline_role{};
  std::string log_verb{};

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omitempty;
    return base::json::fields(field(&ClaimDef::participant_role, "participant_role"),
                              field(&ClaimDef::execution_action, "execution_action"),
                              field(&ClaimDef::pipeline_role, "pipeline_role", omitempty),
                              field(&ClaimDef::log_verb, "log_verb", omitempty));
  }
  friend bool operator==(const ClaimDef&, const ClaimDef&) = default;
};

struct GitDef {
  // "create_branch", "checkout_pr_branch", "checkout_integration_head", "none" or empty.
  std::string action{};
  std::string branch_prefix{};
  bool create_pr = false;
  bool force_push_on_rework = false;
  std::string base_ref{};  // one of GitBaseRefs, or empty

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omitempty;
    return base::json::fields(field(&GitDef::action, "action"),
                              field(&GitDef::branch_prefix, "branch_prefix"),
                              field(&GitDef::create_pr, "create_pr"),
                              field(&GitDef::force_push_on_rework, "force_push_on_rework"),
                              field(&GitDef::base_ref, "base_ref", omitempty));
  }
  friend bool operator==(const GitDef&, const GitDef&) = default;
};

struct LLMDef {
  bool enabled = false;
  std::string stage{};              // "implement", "review", "document" or a custom name
  std::string post_process_kind{};  // one of the kPostProcess names, or empty
  std::vector<std::string> tools{};
  bool inject_directives = false;
  bool approval_enabled = false;
  std::string provider{};
  std::string model{};
  bool use_minimal_prompt_when_unauthored = false;

  // post_process_kind when set; else what the fixed stages produce: a decision for
  // "review", code for "implement" and "document", nothing known for any other stage.
  std::string EffectivePostProcessKind() const;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omitempty;
    return base::json::fields(
        field(&LLMDef::enabled, "enabled"), field(&LLMDef::stage, "stage"),
        field(&LLMDef::post_process_kind, "post_process_kind", omitempty),
        field(&LLMDef::tools, "tools"), field(&LLMDef::inject_directives, "inject_directives"),
        field(&LLMDef::approval_enabled, "approval_enabled"),
        field(&LLMDef::provider, "provider", omitempty), field(&LLMDef::model, "model", omitempty),
        field(&LLMDef::use_minimal_prompt_when_unauthored, "use_minimal_prompt_when_unauthored",
              omitempty));
  }
  friend bool operator==(const LLMDef&, const LLMDef&) = default;
};

struct SensorDef {
  std::string name{};
  JsonObject config{};
  std::string on_pass{};
  std::string on_fail{};

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omitempty;
    return base::json::fields(field(&SensorDef::name, "name"), field(&SensorDef::config, "config"),
                              field(&SensorDef::on_pass, "on_pass", omitempty),
                              field(&SensorDef::on_fail, "on_fail", omitempty));
  }
  friend bool operator==(const SensorDef&, const SensorDef&) = default;
};

// What happens to a card at the end of a stage. A conditional action picks its outcome
// from branches by the agent's decision.
struct ActionDef {
  std::string move_to_column_type{};
  bool stay_in_column = false;
  bool unassign = false;
  std::vector<std::string> wake_roles{};
  std::string add_label{};
  std::string remove_label{};
  bool cleanup_review_notes = false;
  bool create_review_note = false;
  bool append_learning = false;
  bool unassign_self = false;
  bool conditional = false;
  std::map<std::string, ActionDef> branches{};

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(
        field(&ActionDef::move_to_column_type, "move_to_column_type"),
        field(&ActionDef::stay_in_column, "stay_in_column"),
        field(&ActionDef::unassign, "unassign"), field(&ActionDef::wake_roles, "wake_roles"),
        field(&ActionDef::add_label, "add_label"), field(&ActionDef::remove_label, "remove_label"),
        field(&ActionDef::cleanup_review_notes, "cleanup_review_notes"),
        field(&ActionDef::create_review_note, "create_review_note"),
        field(&ActionDef::append_learning, "append_learning"),
        field(&ActionDef::unassign_self, "unassign_self"),
        field(&ActionDef::conditional, "conditional"), field(&ActionDef::branches, "branches"));
  }
  friend bool operator==(const ActionDef&, const ActionDef&) = default;
};

// One step of a stage's explicit step list.
struct LifecycleStep {
  std::string name{};
  std::string kind{};
  JsonObject params{};
  std::string next{};
  std::map<std::string, std::string> branches{};  // next step per outcome
  std::string on_failure{};

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omitempty;
    return base::json::fields(field(&LifecycleStep::name, "name"),
                              field(&LifecycleStep::kind, "kind"),
                              field(&LifecycleStep::params, "params", omitempty),
                              field(&LifecycleStep::next, "next", omitempty),
                              field(&LifecycleStep::branches, "branches", omitempty),
                              field(&LifecycleStep::on_failure, "on_failure", omitempty));
  }
  friend bool operator==(const LifecycleStep&, const LifecycleStep&) = default;
};

// One pipeline stage; one per role. A non-empty lifecycle replaces the fixed stage flow.
struct StageConfig {
  std::string role{};
  DiscoverDef discover{};
  ClaimDef claim{};
  GitDef git{};
  LLMDef llm{};
  std::vector<SensorDef> sensors{};
  ActionDef on_success{};
  ActionDef on_failure{};
  std::vector<LifecycleStep> lifecycle{};

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omitempty;
    return base::json::fields(
        field(&StageConfig::role, "role"), field(&StageConfig::discover, "discover"),
        field(&StageConfig::claim, "claim"), field(&StageConfig::git, "git"),
        field(&StageConfig::llm, "llm"), field(&StageConfig::sensors, "sensors"),
        field(&StageConfig::on_success, "on_success"),
        field(&StageConfig::on_failure, "on_failure"),
        field(&StageConfig::lifecycle, "lifecycle", omitempty));
  }
  friend bool operator==(const StageConfig&, const StageConfig&) = default;
};

struct PipelineConfig {
  int64_t version = 0;  // schema version
  std::vector<StageConfig> stages{};
  SchedulingDef scheduling{};
  bool merge_via_queue = false;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omitempty;
    return base::json::fields(
        field(&PipelineConfig::version, "version"), field(&PipelineConfig::stages, "stages"),
        field(&PipelineConfig::scheduling, "scheduling"),
        field(&PipelineConfig::merge_via_queue, "merge_via_queue", omitempty));
  }
  friend bool operator==(const PipelineConfig&, const PipelineConfig&) = default;
};

struct WorkspaceConfigData {
  int64_t max_rework_attempts = 0;
  double card_cooldown_hours = 0;
  std::string commit_message_template{};
  std::string pr_description_template{};
  int64_t version = 0;
  // Absent when the workspace has no pipeline, which differs from an empty pipeline.
  std::optional<PipelineConfig> pipeline_config{};

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(
        field(&WorkspaceConfigData::max_rework_attempts, "max_rework_attempts"),
        field(&WorkspaceConfigData::card_cooldown_hours, "card_cooldown_hours"),
        field(&WorkspaceConfigData::commit_message_template, "commit_message_template"),
        field(&WorkspaceConfigData::pr_description_template, "pr_description_template"),
        field(&WorkspaceConfigData::version, "version"),
        field(&WorkspaceConfigData::pipeline_config, "pipeline_config"));
  }
  friend bool operator==(const WorkspaceConfigData&, const WorkspaceConfigData&) = default;
};

// The answer of the agent configuration endpoint.
struct PlatformConfig {
  std::string agent_id{};
  std::string name{};
  std::string agent_type{};
  bool is_active = false;
  int64_t max_requests_per_minute = 0;
  std::optional<double> budget_usd{};
  double spent_usd = 0;
  std::optional<double> remaining_usd{};
  bool budget_exceeded = false;
  std::optional<std::string> team_id{};
  std::optional<std::string> team_role{};  // the older single-role form
  std::vector<std::string> team_roles{};   // the stages whose role is listed here are worked
  std::optional<std::string> board_id{};
  std::vector<PromptConfig> prompt_configs{};
  WorkspaceConfigData workspace_config{};

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(
        field(&PlatformConfig::agent_id, "agent_id"), field(&PlatformConfig::name, "name"),
        field(&PlatformConfig::agent_type, "agent_type"),
        field(&PlatformConfig::is_active, "is_active"),
        field(&PlatformConfig::max_requests_per_minute, "max_requests_per_minute"),
        field(&PlatformConfig::budget_usd, "budget_usd"),
        field(&PlatformConfig::spent_usd, "spent_usd"),
        field(&PlatformConfig::remaining_usd, "remaining_usd"),
        field(&PlatformConfig::budget_exceeded, "budget_exceeded"),
        field(&PlatformConfig::team_id, "team_id"), field(&PlatformConfig::team_role, "team_role"),
        field(&PlatformConfig::team_roles, "team_roles"),
        field(&PlatformConfig::board_id, "board_id"),
        field(&PlatformConfig::prompt_configs, "prompt_configs"),
        field(&PlatformConfig::workspace_config, "workspace_config"));
  }
  friend bool operator==(const PlatformConfig&, const PlatformConfig&) = default;
};

// A pipeline-configuration problem found by the runner, reported with the heartbeat.
struct ConfigError {
  std::string code{};  // stable
  std::string message{};
  std::string stage{};

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omitempty;
    return base::json::fields(field(&ConfigError::code, "code"),
                              field(&ConfigError::message, "message"),
                              field(&ConfigError::stage, "stage", omitempty));
  }
  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

}  // namespace harbinet::keldra
