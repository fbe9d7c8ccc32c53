// The runner configuration the setup wizard saves: runner.yaml without any secret (the API
// key becomes the reference ${KELDRA_API_KEY}; Anthropic key, forge token and role tokens
// are left out), under a three-line header that says so.
//
//   auto st = tui::SaveConfig(path, cfg);
//   if (!st && base::is(st.error(), tui::ErrConfigExists)) ...   // ask before replacing
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace harbinet::tui {

// "config file already exists"
extern const base::Error ErrConfigExists;

// The file's text. No configuration: "marshaling config: nil config".
[[nodiscard]] base::Result<std::string> MarshalConfigYAML(const config::Config* cfg);

// Writes a new file (owner-only, parent directories 0700), never replacing one: an existing
// path fails with "config file already exists: <path>" (ErrConfigExists); a failure to test
// the path with "checking <path>: ...".
[[nodiscard]] base::Status SaveConfig(std::string_view path, const config::Config* cfg);

// Writes the file, replacing one that exists. It is owner-only from the moment it exists:
// written to an owner-only temporary file and renamed over the path, so an old file's wider
// permissions never apply to the new content.
[[nodiscard]] base::Status SaveConfigOverwrite(std::string_view path, const config::Config* cfg);

}  // namespace harbinet::tui
