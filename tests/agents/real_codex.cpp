// Where the agent tests find the real codex and how its runs are isolated from the machine.
#include "agents/real_codex.h"

#include <filesystem>

namespace harbinet::agents {

std::string CodexMissing() {
  if (std::filesystem::exists(kCodex)) return "";
  return std::string("the real codex program is not installed at ") + kCodex +
         " (`make test-agents` installs @openai/codex@0.177.3 with npm; the install failed or "
         "was not run)";
}

CodexEnv::CodexEnv(const std::string& home, const std::string& codexHome) : codexHome_(codexHome) {
  std::filesystem::create_directories(codexHome);
  set("HOME", home);
  set("CODEX_HOME", codexHome);
  set("CODEX_API_KEY", kCodexKey);
  for (const char* name : {"OPENAI_API_KEY", "OPENAI_BASE_URL", "CODEX_SANDBOX"}) {
    set(name, std::nullopt);
  }
}

void CodexEnv::pointAt(const std::string& baseURL) const {
  ::harbinet::testing::WriteFile(codexHome_ + "/config.toml",
                                 "model_provider = \"scripted\"\n"
                                 "\n"
                                 "[model_providers.scripted]\n"
                                 "name = \"scripted\"\n"
                                 "base_url = \"" +
                                     baseURL +
                                     "\"\n"
                                     "env_key = \"CODEX_API_KEY\"\n"
                                     "wire_api = \"responses\"\n"
                                     "request_max_retries = 0\n"
                                     "stream_max_retries = 0\n");
}

void CodexEnv::set(const char* name, std::optional<std::string> value) {
  env_.push_back(std::make_unique<::harbinet::testing::ScopedEnv>(name, std::move(value)));
}

}  // namespace harbinet::agents
