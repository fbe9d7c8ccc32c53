// What a sandbox route answers, kept apart from the HTTP library so that routes read as
// plain functions from a call to a reply.
//
//   return errorReply(404, "card not found");           // {"detail": "card not found"}
//   return jsonReply(200, agentConfigJson(agent));
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace harbinet::sandbox {

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

// JSON text that never throws: invalid UTF-8 in strings (request bodies are logged as
// received) is replaced rather than refused.
std::string dumpJson(const nlohmann::json& value, int indent = -1);

Reply jsonReply(int status, const nlohmann::json& value);
// The platform's error shape: {"detail": "<text>"}.
Reply errorReply(int status, std::string_view detail);
// The shape of an error the platform's application itself answers, for example a record
// that does not exist: {"detail": "<text>", "error_code": "<code>"}. A route the platform
// does not know answers without error_code, which is how clients tell the two apart.
Reply errorReply(int status, std::string_view detail, std::string_view code);

}  // namespace harbinet::sandbox
