// Helpers for the sandbox's own tests: one HTTP call with a chosen key, raw bytes on a
// socket, and the seed the tests share.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/sandbox.h"

namespace harbinet::sandbox_test {

inline constexpr char kUserKey[] = "user-key-ada";
inline constexpr char kAgentKey[] = "agent-key-one";
inline constexpr char kOtherAgentKey[] = "agent-key-two";

// Two agents: agent-1 may work in "alpha" and "team space" and has a budget and a team;
// agent-2 has no restriction, no budget and no team. Ada holds a plain user key.
extern const char kSeed[];

struct Answer {
  bool sent = false;  // false: no answer (transport error); error says why
  std::string error;
  int status = 0;
  std::string body;
  std::string content_type;
  nlohmann::json json;  // the body decoded, or discarded when it is not JSON

  bool isJsonError() const { return json.is_object() && json.contains("detail"); }
};

// One call. key absent: no Authorization header; authorization set: that header verbatim.
Answer Call(const testing::Sandbox& sb, const std::string& method, const std::string& target,
            std::optional<std::string> key, const std::string& body = "",
            std::optional<std::string> authorization = std::nullopt);

// Writes bytes to a fresh connection and reads until the sandbox closes it (or 10 s).
std::string RawExchange(int port, const std::string& bytes);

}  // namespace harbinet::sandbox_test
