// The heartbeat body: a HealthReport, checked member by member so that a runner that
// encodes a field with the wrong type hears about it (422) instead of being ignored.
//
//   if (auto problem = checkHealthReport(body)) return errorReply(422, *problem);
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace harbinet::sandbox {

// The first problem of a decoded report, or nothing. Unknown members are accepted (a newer
// runner may send more) and every member may be null.
std::optional<std::string> checkHealthReport(const nlohmann::json& report);

}  // namespace harbinet::sandbox
