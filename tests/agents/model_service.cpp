// The scripted Messages API: a cpp-httplib server whose handler turns script steps into the
// event sequence of a streamed answer (message_start, one content block per text or tool
// call, message_delta with the stop reason and usage, message_stop).
#include "agents/model_service.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <httplib.h>

namespace harbinet::agents {

using Json = nlohmann::json;

// Plays back a fixed script over HTTP: request n to /v1/messages gets step n, which streamFor
// turns into event text unless the step asks for an error or a hang. Handlers run on the server's
// threads and share this state with the test's calls, so the recorded lists, the overrun count and
// stopping are accessed under mu. Each arrival notifies cv for waitForRequests, and the destructor
// uses the same cv to release hung handlers before it stops the server and joins its thread.
struct ModelService::State {
  std::vector<Step> script;
  httplib::Server server;
  int port = 0;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Json> requests;
  std::vector<std::string> strays;
  int overruns = 0;
  bool stopping = false;
};

namespace {

// The event name repeats the type inside the data, and the blank line ends the event. dump()
// without indentation yields one line, so a single data field is enough.
void event(std::string& out, const Json& data) {
  out += "event: ";
  out += data.at("type").get<std::string>();
  out += "\ndata: ";
  out += data.dump();
  out += "\n\n";
}

std::string streamFor(const Step& step, size_t requestNo) {
  const std::string id = "msg_" + std::to_string(requestNo);
  std::string out;
  event(out, {{"type", "message_start"},
              {"message",
               {{"id", id},
                {"type", "message"},
                {"role", "assistant"},
                {"model", "claude-scripted"},
                {"content", Json::array()},
                {"stop_reason", nullptr},
                {"stop_sequence", nullptr},
                {"usage",
                 {{"input_tokens", step.inputTokens},
                  {"output_tokens", 1},
                  {"cache_creation_input_tokens", 0},
                  {"cache_read_input_tokens", 0}}}}}});
  int index = 0;
  // The three events of a block share one index, raised afterwards. A step with text and one tool,
  // as request 2, gives text at index 0 and toolu_2_0 at index 1.
  auto block = [&](const Json& start, const Json& delta) {
    event(out, {{"type", "content_block_start"}, {"index", index}, {"content_block", start}});
    event(out, {{"type", "content_block_delta"}, {"index", index}, {"delta", delta}});
    event(out, {{"type", "content_block_stop"}, {"index", index}});
    ++index;
  };
  // A step with neither text nor tools still gets one empty text block, so an answer has at least
  // one block.
  if (!step.text.empty() || step.tools.empty()) {
    block({{"type", "text"}, {"text", ""}}, {{"type", "text_delta"}, {"text", step.text}});
  }
  for (size_t i = 0; i < step.tools.size(); ++i) {
    const ToolCall& call = step.tools[i];
    const std::string toolID = "toolu_" + std::to_string(requestNo) + "_" + std::to_string(i);
    block({{"type", "tool_use"}, {"id", toolID}, {"name", call.name}, {"input", Json::object()}},
          {{"type", "input_json_delta"}, {"partial_json", call.input.dump()}});
  }
  // One tool call is enough for "tool_use", even beside text. The scripted output count is sent
  // here; message_start carries just 1.
  event(out, {{"type", "message_delta"},
              {"delta",
               {{"stop_reason", step.tools.empty() ? "end_turn" : "tool_use"},
                {"stop_sequence", nullptr}}},
              {"usage", {{"output_tokens", step.outputTokens}}}});
  event(out, {{"type", "message_stop"}});
  return out;
}

}  // namespace

ModelService::ModelService(std::vector<Step> script) : s_(std::make_unique<State>()) {
  s_->script = std::move(script);
  State* s = s_.get();
  s->server.Post("/v1/messages", [s](const httplib::Request& req, httplib::Response& res) {
    Step step;
    size_t n = 0;
    {
      std::unique_lock lock(s->mu);
      // A body that is not JSON is kept as a discarded value instead of throwing, so the numbering
      // still advances.
      s->requests.push_back(Json::parse(req.body, nullptr, false));
      n = s->requests.size();
      s->cv.notify_all();
      // n counts from 1. With two steps, request 3 gets step 2 again if that step has repeat set;
      // otherwise it counts as an overrun.
      if (n <= s->script.size()) {
        step = s->script[n - 1];
      } else if (!s->script.empty() && s->script.back().repeat) {
        step = s->script.back();
      } else {
        ++s->overruns;
        step.text = "the scripted model has no step " + std::to_string(n);
      }
      if (step.hang) {
        // wait() gives up mu, so other requests and the accessors go on meanwhile.
        s->cv.wait(lock, [s] { return s->stopping; });
        res.status = 503;
        return;
      }
    }
    if (step.status != 200) {
      res.status = step.status;
      res.set_content(Json{{"type", "error"},
                           {"error", {{"type", step.errorType}, {"message", step.errorMessage}}}}
                          .dump(),
                      "application/json");
      return;
    }
    res.set_content(streamFor(step, n), "text/event-stream");
  });
  s->server.set_error_handler([s](const httplib::Request& req, httplib::Response& res) {
    // Scripted failures such as 401 and the 503 of a hung step pass here as well and are no
    // strays.
    if (res.status != 404) return;
    std::lock_guard lock(s->mu);
    s->strays.push_back(req.method + " " + req.path);
  });
  // Binding before the thread starts makes the port known to baseURL() as soon as the constructor
  // returns.
  s->port = s->server.bind_to_any_port("127.0.0.1");
  s->thread = std::thread([s] { s->server.listen_after_bind(); });
}

ModelService::~ModelService() {
  {
    std::lock_guard lock(s_->mu);
    s_->stopping = true;
  }
  s_->cv.notify_all();
  s_->server.stop();
  if (s_->thread.joinable()) s_->thread.join();
}

std::string ModelService::baseURL() const { return "http://127.0.0.1:" + std::to_string(s_->port); }

std::vector<Json> ModelService::requests() const {
  std::lock_guard lock(s_->mu);
  return s_->requests;
}

std::vector<std::string> ModelService::strayRequests() const {
  std::lock_guard lock(s_->mu);
  return s_->strays;
}

int ModelService::overruns() const {
  std::lock_guard lock(s_->mu);
  return s_->overruns;
}

bool ModelService::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->requests.size() >= n; });
}

std::vector<std::string> toolNames(const Json& request) {
  std::vector<std::string> names;
  if (!request.contains("tools")) return names;
  for (const Json& tool : request.at("tools")) names.push_back(tool.value("name", ""));
  return names;
}

std::string requestSessionID(const Json& request) {
  if (!request.contains("metadata")) return "";
  // An absent user_id becomes an empty string, which parses to a discarded value and so ends in
  // the empty result.
  Json user = Json::parse(request["metadata"].value("user_id", ""), nullptr, false);
  if (!user.is_object()) return "";
  return user.value("session_id", "");
}

std::string conversationText(const Json& request) {
  std::string text;
  // Content is text, blocks of text, tool calls or tool results (themselves text or blocks).
  auto walk = [&text](auto&& self, const Json& v) -> void {
    if (v.is_string()) {
      text += v.get<std::string>();
      text += '\n';
    } else if (v.is_array()) {
      for (const Json& e : v) self(self, e);
    } else if (v.is_object()) {
      if (v.contains("text")) self(self, v["text"]);
      if (v.contains("content")) self(self, v["content"]);
      // Tool input is added as JSON text, so a line break inside it appears as a backslash and an
      // n.
      if (v.contains("input")) text += v["input"].dump() + '\n';
    }
  };
  if (request.contains("messages")) walk(walk, request["messages"]);
  return text;
}

}  // namespace harbinet::agents
