// The seed file: the platform's initial state as one JSON document.
//
//   auto state = loadSeedFile("sandbox/seeds/basic.json");
//   if (!state) { std::cerr << state.error().message(); return 1; }
//
// Top-level keys: "users", "workspaces" (with their "boards", each with "columns" and
// "cards") and "agents". Unknown keys are refused so that a typo fails loudly at start.
// sandbox/seeds/basic.json is the worked example; README.md describes every key.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "sandbox/state.h"

namespace harbinet::sandbox {

// now is the time stamp given to records whose seed entry has none.
[[nodiscard]] base::Result<State> stateFromSeed(const nlohmann::json& seed, const std::string& now);
[[nodiscard]] base::Result<State> parseSeed(std::string_view text, const std::string& now);
[[nodiscard]] base::Result<State> loadSeedFile(const std::string& path, const std::string& now);

}  // namespace harbinet::sandbox
