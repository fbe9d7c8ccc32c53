/*
 * Sets up a bin directory of links that lead to one scripted program, and reads back the JSON
 * lines that program logs. The constructor makes the links first; unless it is told to leave this
 * process alone, it then points the environment at the fixture's own files and writes a default
 * scenario. Log and scenario paths derive from the one temporary directory, so the writer, the
 * reader and a child given env() agree on them.
 */
#include "testing/fake_agent.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace harbinet::testing {

FakeAgent::FakeAgent(std::vector<std::string> names, bool inProcess) {
  std::filesystem::create_directories(binDir());
  for (const std::string& name : names) install(name, binary());
  if (!inProcess) return;
  const char* path = std::getenv("PATH");
  // The bin directory goes in front so that its names win, while the old PATH stays behind it for
  // other programs.
  path_.emplace("PATH", binDir() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  log_.emplace("FAKE_AGENT_LOG", logPath());
  scenario_.emplace("FAKE_AGENT_SCENARIO", scenarioPath());
  // Every run answers "ok" in the stream of the program it plays.
  setScenario(nlohmann::json::parse(R"({"scenarios": [
      {"when": {"program": "codex"}, "steps": [{"thread_started": {}}, {"turn_started": {}},
                                                 {"codex_message": "ok"}, {"turn_completed": {}}]},
      {"steps": [{"system_init": {}}, {"assistant": "ok"}, {"result": {}}]}]})"));
}

std::string FakeAgent::binary() { return HARBINET_FAKE_AGENT_BINARY; }

void FakeAgent::install(const std::string& name, const std::string& target) const {
  std::filesystem::create_symlink(target, std::filesystem::path(binDir()) / name);
}

void FakeAgent::setScenario(const nlohmann::json& scenario) const {
  WriteFile(scenarioPath(), scenario.dump());
}

std::vector<std::pair<std::string, std::string>> FakeAgent::env() const {
  return {{"FAKE_AGENT_LOG", logPath()}, {"FAKE_AGENT_SCENARIO", scenarioPath()}};
}

std::vector<nlohmann::json> FakeAgent::records(std::string_view event) const {
  std::vector<nlohmann::json> out;
  std::istringstream in(ReadFile(logPath()));
  for (std::string line; std::getline(in, line);) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    // Parsing runs without exceptions, so an incomplete line is skipped.
    if (record.is_discarded()) continue;
    if (event.empty() || record.value("event", "") == event) out.push_back(std::move(record));
  }
  return out;
}

nlohmann::json FakeAgent::invocation(int run) const {
  for (nlohmann::json& r : records("invocation")) {
    // A record without a run number counts as 0 and so matches no run counted from 1.
    if (r.value("run", 0) == run) return r;
  }
  return nullptr;
}

}  // namespace harbinet::testing
