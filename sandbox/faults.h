// Injected faults: for the next N calls of a route, answer something other than the
// platform's normal answer.
//
//   faults.add(json::parse(R"({"method": "POST", "path": "/api/agents/me/heartbeat",
//                              "action": "respond", "status": 503, "times": 2})"));
//   if (auto f = faults.take("POST", "/api/agents/me/heartbeat")) ...   // consumes one
//
// Actions: "respond" (a given status, body and content type), "delay" (wait delay_ms, then
// answer normally), "malformed_json" (status 200 unless given, a body that is not JSON) and
// "reset" (close the connection without an answer). delay_ms may go with any action and
// is waited first. The path is a pattern: "*" matches within one segment, a "**" segment
// matches any number of segments; the query is not part of the match.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace harbinet::sandbox {

enum class FaultAction { Respond, Delay, MalformedJson, Reset };

std::string_view faultActionName(FaultAction action);

struct Fault {
  std::string id;
  std::string method;  // "*" for any
  std::string path;    // pattern
  FaultAction action = FaultAction::Respond;
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  int64_t delay_ms = 0;
  int64_t remaining = 1;
};

nlohmann::json faultJson(const Fault& fault);

// Whether a path matches a fault's path pattern.
bool pathMatches(std::string_view pattern, std::string_view path);

class Faults {
 public:
  // Checks a fault's description and arms it; the error names the bad member.
  [[nodiscard]] base::Result<Fault> add(const nlohmann::json& request);
  // The first armed fault that matches the call, with one use consumed; a fault whose uses
  // are spent is dropped.
  std::optional<Fault> take(std::string_view method, std::string_view path);
  nlohmann::json list() const;
  // Returns how many faults were disarmed.
  size_t clear();

 private:
  mutable std::mutex mu_;
  std::vector<Fault> armed_;
  uint64_t next_ = 1;
};

}  // namespace harbinet::sandbox
