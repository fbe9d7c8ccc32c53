// Level names and the configuration's level text.
#include "telemetry/level.h"

#include "base/text.h"

namespace harbinet::telemetry {

// A level between two names is written as the lower name plus the distance: two above Info, yet
// below Warn, gives "INFO+2". Only values below Debug get a minus.
std::string levelName(Level level) {
  auto named = [](std::string_view name, int base, int value) {
    std::string out(name);
    if (value != base) {
      out += value > base ? "+" : "-";
      out += std::to_string(value > base ? value - base : base - value);
    }
    return out;
  };
  const int v = static_cast<int>(level);
  if (level < Level::Info) return named("DEBUG", static_cast<int>(Level::Debug), v);
  if (level < Level::Warn) return named("INFO", static_cast<int>(Level::Info), v);
  if (level < Level::Error) return named("WARN", static_cast<int>(Level::Warn), v);
  return named("ERROR", static_cast<int>(Level::Error), v);
}

// Case is ignored, but the word must match in full: "WARN" gives Warn, while "warning", like empty
// or unknown text, falls back to Info.
Level parseLevel(std::string_view text) {
  const std::string lower = base::to_lower(text);
  if (lower == "debug") return Level::Debug;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return Level::Info;
}

}  // namespace harbinet::telemetry
