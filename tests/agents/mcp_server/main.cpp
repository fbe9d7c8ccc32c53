// A small MCP server over standard input and output for the agent tests, started by the
// agent program from its MCP configuration. It offers one tool, "record_note", and appends
// what happens to the JSON-lines file named by AGENT_MCP_LOG: its start (pid, parent pid,
// the allowlist it was given), each tool call, and end of input. With AGENT_MCP_LINGER set
// it stays on for two minutes after its input ends.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

using Json = nlohmann::json;

namespace {

void record(const Json& entry) {
  const char* path = std::getenv("AGENT_MCP_LOG");
  if (path == nullptr) return;
  std::ofstream log(path, std::ios::app);
  log << entry.dump() << '\n';
}

void reply(const Json& id, const Json& result) {
  std::cout << Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump() << '\n'
            << std::flush;
}

Json toolList() {
  return {{"tools",
           {{{"name", "record_note"},
             {"description", "Records a note on the card."},
             {"inputSchema",
              {{"type", "object"},
               {"properties", {{"text", {{"type", "string"}}}}},
               {"required", {"text"}}}}}}}};
}

}  // namespace

int main() {
  const char* allow = std::getenv("KELDRA_MCP_ALLOWLIST");
  record({{"event", "start"},
          {"pid", getpid()},
          {"ppid", getppid()},
          {"allowlist", allow == nullptr ? Json(nullptr) : Json(allow)}});
  std::string line;
  while (std::getline(std::cin, line)) {
    Json msg = Json::parse(line, nullptr, false);
    if (!msg.is_object() || !msg.contains("id")) continue;  // notifications need no answer
    const std::string method = msg.value("method", "");
    const Json& id = msg["id"];
    if (method == "initialize") {
      Json version = msg["params"].value("protocolVersion", "2025-06-18");
      reply(id, {{"protocolVersion", version},
                 {"capabilities", {{"tools", Json::object()}}},
                 {"serverInfo", {{"name", "keldra"}, {"version", "1.0.0"}}}});
    } else if (method == "tools/list") {
      reply(id, toolList());
    } else if (method == "tools/call") {
      record({{"event", "call"},
              {"name", msg["params"].value("name", "")},
              {"arguments", msg["params"].value("arguments", Json::object())}});
      reply(id, {{"content", {{{"type", "text"}, {"text", "note recorded"}}}}});
    } else if (method == "ping") {
      reply(id, Json::object());
    } else {
      std::cout << Json{{"jsonrpc", "2.0"},
                        {"id", id},
                        {"error", {{"code", -32601}, {"message", "no such method"}}}}
                       .dump()
                << '\n'
                << std::flush;
    }
  }
  record({{"event", "eof"}});
  // A server that outlives its input is what a kill of the agent alone would leave behind.
  if (std::getenv("AGENT_MCP_LINGER") != nullptr)
    std::this_thread::sleep_for(std::chrono::minutes(2));
  return 0;
}
