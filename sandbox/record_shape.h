// The platform serves its records whole, while a seed may spell out only the members a test
// cares about. These fill in what a seeded pipeline or prompt configuration leaves out, so
// the answers have the records' exact shape.
//
//   json served = pipelineConfigJson(ws.workspace_config["pipeline_config"]);
//   // every StageConfig carries discover, claim, git, llm, sensors, on_success, on_failure
//
// Members a record declares are added with their zero value when missing: "" for text, 0,
// false, [] for lists, {} for objects and maps, and nested records whole. Members that are
// omitted when empty are never added, and are dropped when seeded empty. A member of the
// wrong kind, or one the record does not declare, goes out as seeded: tests use that to
// feed the runner input it must refuse or ignore.
#pragma once

#include <nlohmann/json.hpp>

namespace harbinet::sandbox {

// A PipelineConfig as seeded (null stays null).
nlohmann::json pipelineConfigJson(const nlohmann::json& seeded);
// A list of PromptConfig as seeded.
nlohmann::json promptConfigsJson(const nlohmann::json& seeded);

}  // namespace harbinet::sandbox
