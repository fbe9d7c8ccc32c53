// Writing a configuration back as runner.yaml: every key of the schema, sections and keys
// in the schema's order, durations as duration text (2m0s), so that the file documents
// every setting and loads back into the same configuration.
//
//   std::string yaml = config::Marshal(cfg);
//   auto st = config::WriteYAML("/home/me/.config/harbinet/runner.yaml", cfg);
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace harbinet::config {

// The YAML text of the configuration.
std::string Marshal(const Config& cfg);

// Whether the configuration holds a secret in clear text: an API key, a forge token, a
// role token or an Anthropic key that is not an unexpanded placeholder.
bool HoldsSecret(const Config& cfg);

// Writes Marshal(cfg) to `path` atomically. A configuration that holds a secret is written
// owner-only (0600, narrowing an existing file); otherwise a new file gets 0644 and an
// existing file keeps its permissions.
[[nodiscard]] base::Status WriteYAML(std::string_view path, const Config& cfg);

}  // namespace harbinet::config
