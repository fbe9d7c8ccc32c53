// Running the real `codex` program in tests: where it is installed, why a test is skipped
// without it, and the environment every run gets: an operator codex home whose config.toml
// points codex at the scripted Responses service, and the key that service expects.
//
//   if (std::string why = agents::CodexMissing(); !why.empty()) GTEST_SKIP() << why;
//   agents::CodexEnv env(home, codexHome);        // until it goes away
//   env.pointAt(service.baseURL());
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace harbinet::agents {

inline constexpr const char* kCodex = HARBINET_CODEX_BINARY;
inline constexpr const char* kCodexKey = "sk-scripted-codex-key";

// Why the tests of the real program cannot run; empty when it is installed.
std::string CodexMissing();

class CodexEnv {
 public:
  // HOME and CODEX_HOME (the operator's codex home, made if missing), CODEX_API_KEY, and no
  // OpenAI variables of the caller's.
  CodexEnv(const std::string& home, const std::string& codexHome);

  // Writes the operator's config.toml: the model provider "scripted" at baseURL, which
  // takes its key from CODEX_API_KEY and is never retried.
  void pointAt(const std::string& baseURL) const;

  // Sets (or, with nullopt, removes) a variable until the object goes away.
  void set(const char* name, std::optional<std::string> value);

 private:
  std::string codexHome_;
  std::vector<std::unique_ptr<::harbinet::testing::ScopedEnv>> env_;
};

}  // namespace harbinet::agents
