// Board state notes.
#include "tui/state_notes.h"

#include <vector>

namespace harbinet::tui {
namespace {

// Builds a board's note by collecting phrases in a fixed order, state first, then card counts,
// then a missing repository, and joining them here. Both note functions depend on their arguments
// alone.
std::string joinParts(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += " · ";
    out += p;
  }
  return out;
}

}  // namespace

std::string StateNoteFor(std::string_view loopState, bool loopEnabled, bool loopConfigured,
                         bool actionable, int ready, int blocked, int repos) {
  std::vector<std::string> parts;
  if (!loopState.empty()) {
    // Only "waiting" is ever reworded; other platform states pass through as given.
    parts.push_back(loopState == "waiting" && !actionable ? "parked" : std::string(loopState));
  } else if (!loopConfigured) {
    parts.push_back("loop not set up");
  } else {
    parts.push_back(loopEnabled ? "loop on" : "loop off");
  }
  // Without a state or a configured loop the counts are left out.
  if (!loopState.empty() || loopConfigured) {
    // The count needs both conditions: 3 ready cards on a board that is not actionable still read
    // "nothing ready".
    parts.push_back(actionable && ready > 0 ? std::to_string(ready) + " ready" : "nothing ready");
    if (blocked > 0) parts.push_back(std::to_string(blocked) + " blocked");
  }
  if (repos == 0) parts.push_back("no repo linked");
  return joinParts(parts);
}

std::string PipelineStateNoteFor(bool pipelineConfigured, int ready, int blocked, int repos) {
  std::vector<std::string> parts;
  if (pipelineConfigured) {
    parts.push_back(ready > 0 ? std::to_string(ready) + " ready" : "nothing ready");
    if (blocked > 0) parts.push_back(std::to_string(blocked) + " blocked");
  } else {
    parts.push_back("pipeline not set up");
  }
  if (repos == 0) parts.push_back("no repo linked");
  return joinParts(parts);
}

}  // namespace harbinet::tui
