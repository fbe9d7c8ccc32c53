// The walk state's readers, the handler check and the sentinels.
#include "lifecycle/walk_state.h"

#include "base/text.h"
#include "lifecycle/kinds.h"

namespace harbinet::lifecycle {

// Gives typed reads of the walk's untyped variables, tells the three sentinels from real failures,
// and checks a handler table against the kind registry. Walk itself meets a missing handler only
// when it reaches a step of that kind.
const base::Error noWorkError("lifecycle: no work available");
const base::Error suspendedError("lifecycle: card suspended (checkpoint & resume)");
const base::Error salvagedError(
    "lifecycle: stage salvaged (PR opened and card shipped out-of-band)");

bool IsSentinel(const base::Error& err) {
  return base::is(err, noWorkError) || base::is(err, suspendedError) ||
         base::is(err, salvagedError);
}

std::string WalkState::GetString(std::string_view key) const {
  auto it = Variables.find(key);
  if (it == Variables.end()) return {};
  // The pointer form of any_cast gives null on another type instead of throwing. The type must
  // match exactly: a stored string literal reads as "".
  const std::string* text = std::any_cast<std::string>(&it->second);
  return text ? *text : std::string();
}

bool WalkState::GetFlag(std::string_view key) const {
  auto it = Variables.find(key);
  if (it == Variables.end()) return false;
  const bool* flag = std::any_cast<bool>(&it->second);
  return flag && *flag;
}

base::Status CheckHandlers(const Handlers& handlers) {
  for (const auto& [name, schema] : Kinds()) {
    auto it = handlers.find(name);
    // A name bound to an empty function counts as missing too.
    if (it == handlers.end() || !it->second) {
      return base::fail("lifecycle: kind " + base::quote(name) + " has no registered handler");
    }
  }
  return {};
}

}  // namespace harbinet::lifecycle
