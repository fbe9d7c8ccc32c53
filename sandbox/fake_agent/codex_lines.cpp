// The codex event lines and the conversation file of a run.
#include "sandbox/fake_agent/codex_lines.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "sandbox/fake_agent/codex_args.h"

namespace harbinet::fake_agent {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Builds the event lines of a codex run as JSON values and returns them to the caller; nothing
// here prints them. The thread id is settled at construction and used by both the start event and
// the conversation file, and a counter numbers the completed items across calls. writeRollout
// leaves the file that a later `exec resume` looks up by that id.
CodexLines::CodexLines(const RunFacts& f, const Json& scenario) {
  // An id in the scenario wins even over the id being resumed.
  if (scenario.contains("session_id")) {
    thread_ = scenario["session_id"].get<std::string>();
  } else if (f.resumed && !f.resumeID.empty()) {
    thread_ = f.resumeID;
  } else {
    char id[64];
    // Pads the run number to twelve digits: run 3 gives an id ending in "-000000000003", 36
    // characters in all, well within the buffer.
    std::snprintf(id, sizeof id, "019a0000-0000-7000-8000-%012d", f.run);
    thread_ = id;
  }
}

Json CodexLines::threadStarted() const {
  return {{"type", "thread.started"}, {"thread_id", thread_}};
}

Json CodexLines::turnStarted() const { return {{"type", "turn.started"}}; }

Json CodexLines::message(const std::string& text) {
  return item({{"type", "agent_message"}, {"text", text}});
}

Json CodexLines::item(const Json& item) {
  // Ids run item_0, item_1 and so on. The id goes in first because ordered_json keeps insertion
  // order; an "id" member in the item would replace it, and the counter still advances.
  Json full = {{"id", "item_" + std::to_string(items_++)}};
  for (const auto& [k, v] : item.items()) full[k] = v;
  return {{"type", "item.completed"}, {"item", full}};
}

Json CodexLines::turnCompleted(const Json& usage) const {
  Json u = {{"input_tokens", 1200},
            {"cached_input_tokens", 400},
            {"cache_write_input_tokens", 0},
            {"output_tokens", 250},
            {"reasoning_output_tokens", 50}};
  // A value that is not an object, such as null, leaves the defaults as they are.
  if (usage.is_object()) {
    for (const auto& [k, v] : usage.items()) u[k] = v;
  }
  return {{"type", "turn.completed"}, {"usage", u}};
}

Json CodexLines::error(const std::string& message) const {
  return {{"type", "error"}, {"message", message}};
}

Json CodexLines::turnFailed(const std::string& message) const {
  return {{"type", "turn.failed"}, {"error", {{"message", message}}}};
}

void CodexLines::writeRollout() const {
  std::error_code ec;
  const fs::path home = codexHome();
  if (!fs::is_directory(home, ec)) return;
  const fs::path dir = home / "sessions" / "2025" / "01" / "01";
  fs::create_directories(dir, ec);
  // The date is fixed, so runs with the same thread id append to one file. sessionKnown depends on
  // the "rollout-" prefix and on the id in the name.
  std::ofstream(dir / ("rollout-2025-01-01T00-00-00-" + thread_ + ".jsonl"), std::ios::app)
      << Json{{"type", "session_meta"}, {"payload", {{"id", thread_}}}}.dump() << "\n";
}

}  // namespace harbinet::fake_agent
