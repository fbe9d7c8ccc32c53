// fake-mcp-server: answers an MCP client's initialize and tools/list over standard input and
// output, or misbehaves as the command line asks (README.md).
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Reads one JSON message per line from standard input and answers those that carry an id, one JSON
// line each. The mode from the command line decides where this goes wrong: before any input is
// read, around each answer, or only once the tools are asked for. A mode with no branch of its own
// behaves like "serve".
extern char** environ;

namespace {

using nlohmann::json;

struct Settings {
  std::vector<std::string> tools;
  std::string mode = "serve";
  std::string log;
};

// Empty parts are dropped: "a,,b" gives a and b.
std::vector<std::string> splitCommas(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    if (!part.empty()) out.emplace_back(part);
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing away.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

void writeLog(const std::string& path, int argc, char** argv) {
  json env = json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    // Splits at the first '=', so values may contain more of them.
    if (eq != std::string_view::npos) env[std::string(entry.substr(0, eq))] = entry.substr(eq + 1);
  }
  json args = json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  std::ofstream(path, std::ios::app)
      << json{{"pid", getpid()}, {"argv", args}, {"env", env}}.dump() << "\n";
}

// The flush matters because output to a pipe is buffered and the client would wait for it. dump()
// without indentation keeps the message on one line.
void send(const json& message) { std::cout << message.dump() << "\n" << std::flush; }

void answer(const json& id, json result) {
  send({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

json toolList(const Settings& s) {
  json tools = json::array();
  for (const std::string& name : s.tools) {
    tools.push_back({{"name", name}, {"inputSchema", {{"type", "object"}}}});
  }
  return {{"tools", tools}};
}

// pause() returns after a handled signal, hence the loop.
[[noreturn]] void waitForever() {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  // Arguments are taken in pairs; an unknown flag is skipped with its value, and a last one
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--tools") {
      s.tools = splitCommas(argv[i + 1]);
    } else if (flag == "--mode") {
      s.mode = argv[i + 1];
    } else if (flag == "--log") {
      s.log = argv[i + 1];
    }
  }
  // Comes before the modes so that runs which never answer are logged too.
  if (!s.log.empty()) writeLog(s.log, argc, argv);

  if (s.mode == "silent") waitForever();
  if (s.mode == "long-line") {
    // No newline is ever written, so a client reading by line sees one that does not end.
    const std::string chunk(64 * 1024, 'x');
    for (;;) std::cout << chunk;
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    json message = json::parse(line, nullptr, false);
    // Broken JSON is skipped without an exception, and notifications have no id to answer.
    if (message.is_discarded() || !message.contains("id")) continue;
    const json id = message["id"];
    const std::string method = message.value("method", "");
    // The junk and a result of the wrong shape, under the request's own id, come ahead of the
    // normal handling below.
    if (s.mode == "garbage") {
      std::cout << "starting up...\n"
                << "{not json\n"
                << "[1, 2]\n"
                << std::flush;
      answer(id, {{"note", "no tools here"}});
    }
    if (method == "initialize") {
      // Also answered in the hang, crash and flood modes, which fail only at tools/list.
      answer(id, {{"protocolVersion", "2024-11-05"},
                  {"capabilities", {{"tools", json::object()}}},
                  {"serverInfo", {{"name", "fake-mcp-server"}, {"version", "1"}}}});
      continue;
    }
    if (method != "tools/list") continue;
    if (s.mode == "hang") waitForever();
    if (s.mode == "crash") std::abort();
    if (s.mode == "flood") {
      const std::string junk(1000, 'j');
      for (;;) std::cout << junk << "\n";
    }
    answer(id, toolList(s));
  }
  return 0;
}
