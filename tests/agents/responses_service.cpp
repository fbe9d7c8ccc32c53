// The scripted Responses API: a cpp-httplib server whose handler turns script steps into the
// event sequence of a streamed response.
#include "agents/responses_service.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <httplib.h>

namespace harbinet::agents {

using Json = nlohmann::json;

struct ResponsesService::State {
  std::vector<ResponsesStep> script;
  httplib::Server server;
  int port = 0;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Json> requests;
  std::vector<std::string> authorizations;
  int overruns = 0;
  bool stopping = false;
};

namespace {

void event(std::string& out, const Json& data) {
  out += "event: " + data.at("type").get<std::string>() + "\ndata: " + data.dump() + "\n\n";
}

std::string streamFor(const ResponsesStep& step, size_t requestNo) {
  const std::string id = "resp_" + std::to_string(requestNo);
  std::string out;
  event(out, {{"type", "response.created"}, {"response", {{"id", id}}}});
  for (size_t i = 0; i < step.calls.size(); ++i) {
    const ResponsesCall& call = step.calls[i];
    const std::string callID = "call_" + std::to_string(requestNo) + "_" + std::to_string(i);
    Json item;
    if (call.custom) {
      item = {{"type", "custom_tool_call"}, {"id", "ctc_" + callID}, {"call_id", callID},
              {"name", call.name},          {"input", call.input},   {"status", "completed"}};
    } else {
      item = {{"type", "function_call"},
              {"id", "fc_" + callID},
              {"call_id", callID},
              {"name", call.name},
              {"arguments", call.arguments.dump()},
              {"status", "completed"}};
      if (!call.ns.empty()) item["namespace"] = call.ns;
    }
    event(out, {{"type", "response.output_item.done"}, {"output_index", i}, {"item", item}});
  }
  if (step.calls.empty()) {
    Json text = {{"type", "output_text"}, {"text", step.text}, {"annotations", Json::array()}};
    Json message = {{"type", "message"},
                    {"id", "msg_" + std::to_string(requestNo)},
                    {"role", "assistant"},
                    {"status", "completed"},
                    {"content", Json::array({text})}};
    event(out, {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", message}});
  }
  if (step.failed) {
    event(out, {{"type", "response.failed"},
                {"response",
                 {{"id", id},
                  {"status", "failed"},
                  {"error", {{"code", "server_error"}, {"message", step.errorMessage}}}}}});
    return out;
  }
  event(out, {{"type", "response.completed"},
              {"response",
               {{"id", id},
                {"status", "completed"},
                {"usage",
                 {{"input_tokens", step.inputTokens},
                  {"input_tokens_details", {{"cached_tokens", step.cachedTokens}}},
                  {"output_tokens", step.outputTokens},
                  {"output_tokens_details", {{"reasoning_tokens", step.reasoningTokens}}},
                  {"total_tokens", step.inputTokens + step.outputTokens}}}}}});
  return out;
}

}  // namespace

ResponsesCall Shell(const std::string& cmd) {
  return {.name = "exec_command", .arguments = {{"cmd", cmd}}};
}

ResponsesCall KeldraTool(const std::string& tool, const Json& arguments) {
  return {.name = tool, .ns = "mcp__keldra", .arguments = arguments};
}

ResponsesCall Patch(const std::string& patch) {
  return {.name = "apply_patch", .custom = true, .input = patch};
}

ResponsesService::ResponsesService(std::vector<ResponsesStep> script)
    : s_(std::make_unique<State>()) {
  s_->script = std::move(script);
  State* s = s_.get();
  s->server.Post("/v1/responses", [s](const httplib::Request& req, httplib::Response& res) {
    ResponsesStep step;
    size_t n = 0;
    {
      std::unique_lock lock(s->mu);
      s->requests.push_back(Json::parse(req.body, nullptr, false));
      s->authorizations.push_back(req.get_header_value("Authorization"));
      n = s->requests.size();
      s->cv.notify_all();
      if (n <= s->script.size()) {
        step = s->script[n - 1];
      } else if (!s->script.empty() && s->script.back().repeat) {
        step = s->script.back();
      } else {
        ++s->overruns;
        step.text = "the scripted model has no step " + std::to_string(n);
      }
      if (step.hang) {
        s->cv.wait(lock, [s] { return s->stopping; });
        res.status = 503;
        return;
      }
    }
    if (step.status != 200) {
      res.status = step.status;
      res.set_content(
          Json{{"error", {{"message", step.errorMessage}, {"type", "invalid_request_error"}}}}
              .dump(),
          "application/json");
      return;
    }
    res.set_content(streamFor(step, n), "text/event-stream");
  });
  s->port = s->server.bind_to_any_port("127.0.0.1");
  s->thread = std::thread([s] { s->server.listen_after_bind(); });
}

ResponsesService::~ResponsesService() {
  {
    std::lock_guard lock(s_->mu);
    s_->stopping = true;
  }
  s_->cv.notify_all();
  s_->server.stop();
  if (s_->thread.joinable()) s_->thread.join();
}

std::string ResponsesService::baseURL() const {
  return "http://127.0.0.1:" + std::to_string(s_->port) + "/v1";
}

std::vector<Json> ResponsesService::requests() const {
  std::lock_guard lock(s_->mu);
  return s_->requests;
}

std::vector<std::string> ResponsesService::authorizations() const {
  std::lock_guard lock(s_->mu);
  return s_->authorizations;
}

int ResponsesService::overruns() const {
  std::lock_guard lock(s_->mu);
  return s_->overruns;
}

bool ResponsesService::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->requests.size() >= n; });
}

std::vector<std::string> offeredTools(const Json& request) {
  std::vector<std::string> names;
  for (const Json& tool : request.value("tools", Json::array())) {
    if (tool.contains("tools") && tool["tools"].is_array()) {
      for (const Json& inner : tool["tools"]) {
        names.push_back(tool.value("name", "") + "." + inner.value("name", ""));
      }
    } else {
      names.push_back(tool.value("name", tool.value("type", "")));
    }
  }
  return names;
}

std::string inputText(const Json& request) {
  std::string text;
  auto walk = [&text](auto&& self, const Json& v) -> void {
    if (v.is_string()) {
      text += v.get<std::string>();
      text += '\n';
    } else if (v.is_array()) {
      for (const Json& e : v) self(self, e);
    } else if (v.is_object()) {
      for (const char* key : {"text", "content", "arguments", "input", "output"}) {
        if (v.contains(key)) self(self, v[key]);
      }
    }
  };
  if (request.contains("input")) walk(walk, request["input"]);
  return text;
}

std::string lastUserText(const Json& request) {
  const Json input = request.value("input", Json::array());
  for (auto it = input.rbegin(); it != input.rend(); ++it) {
    if (it->value("role", "") != "user") continue;
    return inputText({{"input", Json::array({*it})}});
  }
  return "";
}

}  // namespace harbinet::agents
