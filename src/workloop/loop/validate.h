// Checks of the pipeline configuration authored on the platform. Problems never stop the
// runner: they become ConfigError records (a stable code, a message naming the stage's role
// and the offending value) that the health report carries back to the platform, found
// again on every authority pass.
//
//   auto errors = workloop::validatePipelineConfig(catalog, *ws.pipeline_config);
//   // {code: "unknown_git_action", stage: "implement",
//   //  message: "stage \"implement\": unknown git.action \"merge\" (expected one of
//   //            [checkout_integration_head checkout_pr_branch create_branch none] or empty)"}
#pragma once

#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keldra/pipeline.h"

namespace harbinet::workloop {

// Whether a sensor name is registered; empty when there is no sensor registry (sensor names
// are then not checked).
using SensorCatalog = std::function<bool(std::string_view name)>;

// The values sorted, without the empty one, as "[a b c]".
std::string sortedNonEmpty(std::span<const std::string_view> vocabulary);

std::vector<keldra::ConfigError> validatePipelineConfig(const SensorCatalog& catalog,
                                                        const keldra::PipelineConfig& pipeline);
std::vector<keldra::ConfigError> validateStage(const std::set<std::string>& knownRoles,
                                               const SensorCatalog& catalog,
                                               const keldra::StageConfig& stage);
// `path` names the action in messages: "on_success", "on_failure.branches.retry", ...
std::vector<keldra::ConfigError> validateAction(const std::string& role, const std::string& path,
                                                const std::set<std::string>& knownRoles,
                                                const keldra::ActionDef& action);

}  // namespace harbinet::workloop
