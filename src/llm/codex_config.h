// The operator's own codex configuration (config.toml of their codex home), as the per-run
// Codex home needs it: codex reads config.toml from CODEX_HOME alone, so a per-run home
// starts from the operator's file (their model provider, base URL, profiles) with the
// runner's MCP server table put in; and the model provider it names says where codex looks
// for its API key.
//
//   auto text = llm::mergeCodexConfig(operatorToml, "keldra", serverTableToml);
//   auto provider = llm::codexModelProvider(operatorToml);   // {"scripted", true, "MY_KEY"}
//
// TOML is read with toml++ in the source file only.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace harbinet::llm {

// The model provider a configuration selects: the active profile's "model_provider", else
// the root "model_provider", else codex's built-in "openai".
struct CodexModelProvider {
  std::string name = "openai";
  // The configuration declares it in its own [model_providers.NAME] table.
  bool declared = false;
  // That table's "env_key": the environment variable codex takes the key from; empty when
  // the provider needs none.
  std::string envKey{};
};

// The configuration text `operatorToml` with the table mcp_servers.<serverName> removed,
// followed by `serverTable` (TOML text that defines that table). An empty operator text
// gives serverTable alone. Errors: "parse codex config: %s" (line and column).
[[nodiscard]] base::Result<std::string> mergeCodexConfig(std::string_view operatorToml,
                                                         std::string_view serverName,
                                                         std::string_view serverTable);

// The model provider the configuration selects. Errors: "parse codex config: %s".
[[nodiscard]] base::Result<CodexModelProvider> codexModelProvider(std::string_view operatorToml);

}  // namespace harbinet::llm
