// Shared pieces of the configuration tests: readable failure output for Config and an
// environment without the variables that would change a load.
#pragma once

#include <ostream>
#include <string>

#include "config/config.h"
#include "config/write.h"
#include "testing/temp_dir.h"

namespace harbinet::config {

// gtest prints a Config as its YAML text, which makes a failed comparison readable.
inline void PrintTo(const Config& c, std::ostream* os) { *os << "\n" << Marshal(c); }

// Clears the environment overrides for one test.
struct CleanEnv {
  testing::ScopedEnv url{"KELDRA_API_URL", std::nullopt};
  testing::ScopedEnv key{"KELDRA_API_KEY", std::nullopt};
  testing::ScopedEnv workspace{"KELDRA_WORKSPACE", std::nullopt};
  testing::ScopedEnv ws{"KELDRA_WS_ENABLED", std::nullopt};
};

}  // namespace harbinet::config
