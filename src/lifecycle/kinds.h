// The kinds of step a stage's lifecycle may declare, and what the walker needs to know of
// each: whether its handler answers with a decision that picks a branch, and whether the
// walk may end after it when the step names no next step.
//
//   const lifecycle::KindSchema* k = lifecycle::FindKind("llm");  // ProducesDecision
//   lifecycle::IsSetupKind("claim");                                // true
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace harbinet::lifecycle {

struct KindSchema {
  std::string Name{};
  bool ProducesDecision = false;
  bool Terminal = false;
};

using KindRegistry = std::map<std::string, KindSchema, std::less<>>;

// Every kind the walker knows, fixed at start.
const KindRegistry& Kinds();
// The kinds that prepare the card and run before the stage's work budget starts.
const std::set<std::string, std::less<>>& setupKinds();

// The schema of kind; null when the registry does not know it.
const KindSchema* FindKind(std::string_view kind);
bool IsSetupKind(std::string_view kind);

}  // namespace harbinet::lifecycle
