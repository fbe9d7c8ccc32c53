// Lines in the shapes of `codex exec --json` (thread.started, turn.started, item.completed,
// turn.completed, turn.failed, error), filled from the run's facts, and the conversation file
// the real program leaves in its home's sessions folder, so that a later `exec resume`
// finds it or not as the real program would.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "sandbox/fake_agent/scenario.h"

namespace harbinet::fake_agent {

class CodexLines {
 public:
  CodexLines(const RunFacts& f, const nlohmann::ordered_json& scenario);

  const std::string& threadID() const { return thread_; }

  nlohmann::ordered_json threadStarted() const;
  nlohmann::ordered_json turnStarted() const;
  // item.completed of an agent_message.
  nlohmann::ordered_json message(const std::string& text);
  // item.completed of any item; its "id" is filled in.
  nlohmann::ordered_json item(const nlohmann::ordered_json& item);
  // turn.completed; the members given replace the default usage (input 1200, cached 400,
  // cache write 0, output 250, reasoning 50).
  nlohmann::ordered_json turnCompleted(const nlohmann::ordered_json& usage) const;
  nlohmann::ordered_json error(const std::string& message) const;
  nlohmann::ordered_json turnFailed(const std::string& message) const;

  // Writes sessions/YYYY/MM/DD/rollout-...-<thread id>.jsonl into the codex home when the
  // home exists.
  void writeRollout() const;

 private:
  std::string thread_;
  int items_ = 0;
};

}  // namespace harbinet::fake_agent
