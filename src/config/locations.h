// Where configuration files live: the configuration home ($XDG_CONFIG_HOME/harbinet or
// ~/.config/harbinet), which also holds the profiles and the credentials file, the files
// the doctor and the interactive launch look at, and where the wizard saves by default.
//
//   for (const auto& p : config::configCandidatePaths(home, cwd)) ...
//   auto path = config::defaultConfigPath();   // ~/.config/harbinet/runner.yaml
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace harbinet::config {

// $XDG_CONFIG_HOME/harbinet (the variable trimmed of white space), else
// <home>/.config/harbinet; "" when neither is known. A blank or relative XDG_CONFIG_HOME
// counts as unset, as the XDG base directory rules ask.
std::string ConfigHome();

// The same rule with the home directory given: $XDG_CONFIG_HOME/harbinet when that is an
// absolute path, else <homeDir>/.config/harbinet; "" when neither is known.
std::string ConfigHomeFor(std::string_view homeDir);

// <workingDir>/runner.yaml and <workingDir>/configs/runner.yaml (when workingDir is
// known), then <configuration home>/runner.yaml, the home taken from $XDG_CONFIG_HOME or
// else from `homeDir`. Only absolute paths are kept.
std::vector<std::string> configCandidatePaths(std::string_view homeDir,
                                              std::string_view workingDir);

// <configuration home>/runner.yaml; the relative "runner.yaml" when no home is known.
std::string defaultConfigPath();

}  // namespace harbinet::config
