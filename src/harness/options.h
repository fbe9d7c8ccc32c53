// Reading a sensor's configuration object: an option is taken only when it has the expected
// type (and, for texts, is not empty); otherwise the default applies. An absent (null)
// configuration gives every default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace harbinet::harness {

// config[key] when it is a non-empty text, else def.
std::string TextOption(const base::json::Value& config, std::string_view key, std::string_view def);

// config[key] when it is a number that fits a 64-bit integer, with any fraction cut off
// (toward zero); else def.
int64_t IntOption(const base::json::Value& config, std::string_view key, int64_t def);

// The duration text of config[key] (def when absent or not a text), parsed. A text that does
// not parse is "<sensor>: invalid timeout %q: <parse error>".
struct TimeoutOption {
  std::string text;
  base::Duration value{};
};
[[nodiscard]] base::Result<TimeoutOption> ParseTimeoutOption(const base::json::Value& config,
                                                             std::string_view sensor,
                                                             std::string_view def);

}  // namespace harbinet::harness
