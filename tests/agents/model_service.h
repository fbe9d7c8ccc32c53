// A scripted stand-in for the Anthropic Messages API on 127.0.0.1, for running the real
// `claude` program: each model request is answered with the next step of the script, as a
// stream of server-sent events, and every request body is kept for the test to inspect.
//
//   agents::ModelService svc({{.tools = {{"Write", {{"file_path", p}, {"content", "x"}}}}},
//                             {.text = "done"}});
//   ... run claude with ANTHROPIC_BASE_URL = svc.baseURL() ...
//   nlohmann::json first = svc.requests().at(0);   // model, system, tools, messages, ...
//
// The service runs in this process; the header keeps the HTTP library out of the tests.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace harbinet::agents {

struct ToolCall {
  std::string name;
  nlohmann::json input = nlohmann::json::object();
};

// One model answer.
struct Step {
  // Tool calls the model makes (stop reason "tool_use"); none: a final text answer.
  std::vector<ToolCall> tools{};
  std::string text{};
  // Not 200: the service fails the request with this status and an error of errorType.
  int status = 200;
  std::string errorType{};
  std::string errorMessage{};
  // Hold the request open without answering until the service goes away.
  bool hang = false;
  // As the last step: answer every later request the same way (the program retries a
  // failed request several times).
  bool repeat = false;
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
};

class ModelService {
 public:
  explicit ModelService(std::vector<Step> script);
  ~ModelService();
  ModelService(const ModelService&) = delete;
  ModelService& operator=(const ModelService&) = delete;

  // "http://127.0.0.1:PORT".
  std::string baseURL() const;

  // The JSON bodies of the model requests so far, in order.
  std::vector<nlohmann::json> requests() const;
  // Requests to any other path (method and path), which the service answers 404.
  std::vector<std::string> strayRequests() const;
  // Model requests beyond the end of the script (answered with a text saying so).
  int overruns() const;

  // Waits until at least n model requests arrived; false after the timeout.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The tool names a model request offered.
std::vector<std::string> toolNames(const nlohmann::json& request);

// The session id a model request carries in metadata.user_id (itself JSON text); empty when
// it has none.
std::string requestSessionID(const nlohmann::json& request);

// All text of a request's messages, tool results included, for searching.
std::string conversationText(const nlohmann::json& request);

}  // namespace harbinet::agents
