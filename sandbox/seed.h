// The seed file: the platform's initial state as one JSON document.
//
//   auto state = loadSeedFile("sandbox/seeds/basic.json");
//   if (!state) { std::cerr << state.error().message(); return 1; }
//
// Top-level keys: "users", "workspaces" (with their "boards", each with "columns",
// "repos", "cards", "notes", a "definition" and a "loop"), "agents", "approvals",
// "reservation_seconds" and "gitea" (gitea_state.h). Unknown keys are refused so that a
// typo fails loudly at start.
// sandbox/seeds/basic.json is the worked example; README.md describes every key.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "sandbox/state.h"

namespace harbinet::sandbox {

// now is the time stamp given to records whose seed entry has none; baseDir is where
// relative repository paths start (a seed file's directory).
[[nodiscard]] base::Result<State> stateFromSeed(const nlohmann::json& seed, const std::string& now,
                                                const std::string& baseDir = ".");
[[nodiscard]] base::Result<State> parseSeed(std::string_view text, const std::string& now,
                                            const std::string& baseDir = ".");
[[nodiscard]] base::Result<State> loadSeedFile(const std::string& path, const std::string& now);

}  // namespace harbinet::sandbox
