// A scripted stand-in for the OpenAI Responses API on 127.0.0.1, for running the real
// `codex` program: each POST /v1/responses is answered with the next step of the script as
// a stream of server-sent events (response.created, one response.output_item.done per item,
// response.completed with the usage), and every request body is kept for the test.
//
//   agents::ResponsesService svc({{.calls = {agents::Shell("printf hi > a.txt")}},
//                                 {.text = "done"}});
//   ... codex with a config.toml whose model provider has base_url = svc.baseURL() ...
//   nlohmann::json first = svc.requests().at(0);   // model, instructions, tools, input, ...
//
// The service runs in this process; the header keeps the HTTP library out of the tests.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace harbinet::agents {

// One output item of a model answer other than the final message: a function call
// (`arguments` as JSON) or, with `custom`, a free-form tool call (`input` as text).
struct ResponsesCall {
  std::string name;
  // The tool's namespace: "mcp__<server>" for an MCP server's tools.
  std::string ns{};
  nlohmann::json arguments = nlohmann::json::object();
  bool custom = false;
  std::string input{};
};

// exec_command running cmd in the working directory.
ResponsesCall Shell(const std::string& cmd);
// apply_patch with a patch in codex's own format.
ResponsesCall Patch(const std::string& patch);
// A tool of the platform's MCP server (offered directly only to models codex has no
// metadata for, such as "gpt-5-codex").
ResponsesCall KeldraTool(const std::string& tool, const nlohmann::json& arguments);

struct ResponsesStep {
  // Tool calls the model makes; none: a final message.
  std::vector<ResponsesCall> calls{};
  std::string text{};
  // Not 200: the service fails the request with this status and message.
  int status = 200;
  std::string errorMessage{};
  // A response.failed event with errorMessage instead of response.completed.
  bool failed = false;
  // Hold the request open without answering until the service goes away.
  bool hang = false;
  // As the last step: answer every later request the same way (codex retries).
  bool repeat = false;
  int64_t inputTokens = 0;
  int64_t cachedTokens = 0;
  int64_t outputTokens = 0;
  int64_t reasoningTokens = 0;
};

class ResponsesService {
 public:
  explicit ResponsesService(std::vector<ResponsesStep> script);
  ~ResponsesService();
  ResponsesService(const ResponsesService&) = delete;
  ResponsesService& operator=(const ResponsesService&) = delete;

  // "http://127.0.0.1:PORT/v1".
  std::string baseURL() const;

  // The JSON bodies of the model requests so far, in order, and their Authorization headers.
  std::vector<nlohmann::json> requests() const;
  std::vector<std::string> authorizations() const;
  // Model requests beyond the end of the script (answered with a message saying so).
  int overruns() const;

  // Waits until at least n model requests arrived; false after the timeout.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The names of the tools a request offered (a namespace's tools as "namespace.name").
std::vector<std::string> offeredTools(const nlohmann::json& request);

// All text of a request's input (messages, tool calls and their outputs), for searching.
std::string inputText(const nlohmann::json& request);

// The text of the last user message of a request: the prompt of a new run.
std::string lastUserText(const nlohmann::json& request);

}  // namespace harbinet::agents
