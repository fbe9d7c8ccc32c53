// The data a stage prompt is rendered with: what the card, the run and the platform tell
// the agent. Platform templates and built-in prompts see the same fields under the same
// names, so a platform template may refer to any of them; the ones a stage does not fill
// render as empty text (or 0) instead of failing.
//
//   workloop::PromptContext pc{.Workspace = slug, .AgentID = agentID, .CardID = card.id};
//   pc.ContextSources = assignment.context;
//   workloop::applyBridgeRule(pc);     // legacy aliases fill directives and review history
//   templating::Value data = workloop::promptData(pc);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "templating/value.h"

namespace harbinet::workloop {

// Context sources that older platform templates received through dedicated fields; they
// still fill those fields when the stage left them empty.
inline constexpr std::string_view kBoardDefinitionSource = "board_definition";
inline constexpr std::string_view kReviewHistorySource = "review_history";

struct PromptContext {
  std::string Workspace{};
  std::string AgentID{};
  std::string BoardID{};
  std::string BoardIDs{};
  std::string CardID{};
  std::string ExecutionID{};
  std::string ApprovalSummary{};
  std::string Branch{};
  std::string PRURL{};
  std::string ErrorMsg{};
  std::string UserID{};
  std::string GitRepoURL{};
  std::string GitRepoName{};
  std::string BlockedCardIDs{};
  std::string ReviewHistory{};
  std::string ActionPlan{};
  int64_t ReworkAttempt = 0;
  int64_t MaxReworkAttempts = 0;
  std::string ProjectDirectives{};
  std::string Decision{};
  std::string ResumeBrief{};
  int64_t Iteration = 0;
  // Alias to text, from the card's assignment.
  std::map<std::string, std::string> ContextSources{};
};

// Whether alias is one of the two sources that stand in for dedicated fields.
bool isLegacyBridgeAlias(std::string_view alias);

// Empty ProjectDirectives take the "board_definition" source, an empty ReviewHistory the
// "review_history" source, when those are non-empty.
void applyBridgeRule(PromptContext& pc);

// The context as a template value: a record named "workloop.PromptContext" with every field
// above (an unknown field is an execution error), ContextSources as a map of texts whose
// missing entries read as "" through index.
templating::Value promptData(const PromptContext& pc);

// The context plus Role and Stage, for prompts that speak about the stage by name.
templating::Value minimalPromptData(const PromptContext& pc, std::string_view role,
                                    std::string_view stage);

}  // namespace harbinet::workloop
