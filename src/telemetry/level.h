// Log levels: integers, so that a level between two named ones (Info+2) still orders.
//
//   if (level >= Level::Warn) ...
//   parseLevel("DEBUG") == Level::Debug;  levelName(Level::Warn) == "WARN"
#pragma once

#include <string>
#include <string_view>

namespace harbinet::telemetry {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

constexpr auto operator<=>(Level a, Level b) { return static_cast<int>(a) <=> static_cast<int>(b); }

// "DEBUG", "INFO", "WARN", "ERROR"; a level in between is named after the named level below
// it plus the distance: "INFO+2", "ERROR+4", and "DEBUG-2" below Debug.
std::string levelName(Level level);

// The level named by a configuration text, without regard to case: "debug", "warn",
// "error"; anything else (including "info" and "") is Info.
Level parseLevel(std::string_view text);

}  // namespace harbinet::telemetry
