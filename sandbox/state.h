// The whole emulated platform: one member per concern, each in its own file, so that a
// new platform area (notes, executions, approvals, ...) is a new member, not a rewrite.
//
//   State s = *loadSeedFile("seeds/basic.json");
//   json dump = stateJson(s);      // what GET /_sandbox/state answers
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "sandbox/identity.h"
#include "sandbox/workspaces.h"

namespace harbinet::sandbox {

struct State {
  Identity identity;
  Workspaces work;
};

nlohmann::json stateJson(const State& state);

}  // namespace harbinet::sandbox
