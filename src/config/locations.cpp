// The configuration home and the configuration file locations derived from it.
#include "config/locations.h"

#include <cstdlib>

#include "base/paths.h"
#include "base/text.h"

namespace harbinet::config {

namespace {

constexpr std::string_view kAppDir = "harbinet";
constexpr std::string_view kConfigFile = "runner.yaml";

}  // namespace

// The same rule as base::config_home, but with the home directory given, so that callers
// (and tests) can ask for the locations of another home.
std::string ConfigHomeFor(std::string_view homeDir) {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) {
    std::string_view dir = base::trim_space(xdg);
    if (base::is_absolute(dir)) return base::join(dir, kAppDir);
  }
  if (homeDir.empty()) return "";
  return base::join(homeDir, ".config", kAppDir);
}

std::string ConfigHome() {
  auto home = base::config_home();
  if (!home) return "";
  return base::join(*home, kAppDir);
}

std::vector<std::string> configCandidatePaths(std::string_view homeDir,
                                              std::string_view workingDir) {
  std::vector<std::string> candidates;
  if (!workingDir.empty()) {
    candidates.push_back(base::join(workingDir, kConfigFile));
    candidates.push_back(base::join(workingDir, "configs", kConfigFile));
  }
  if (std::string home = ConfigHomeFor(homeDir); !home.empty()) {
    candidates.push_back(base::join(home, kConfigFile));
  }
  std::erase_if(candidates, [](const std::string& p) { return !base::is_absolute(p); });
  return candidates;
}

std::string defaultConfigPath() { return base::join(ConfigHome(), kConfigFile); }

}  // namespace harbinet::config
