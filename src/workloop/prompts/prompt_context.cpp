// The prompt context as template data, and the legacy bridge of context sources.
#include "workloop/prompts/prompt_context.h"

#include <memory>
#include <utility>
#include <vector>

namespace harbinet::workloop {
namespace {

using templating::Record;
using templating::RecordType;
using templating::Value;

// Every field in declaration order with its value; the one list both record kinds and
// their values are built from, so the two can never disagree.
std::vector<std::pair<std::string_view, Value>> fieldValues(const PromptContext& pc) {
  templating::MapEntries sources;
  // The context is const, so its sources are copied into a separate map. Moving that map into the
  // value below leaves the caller's context untouched.
  for (const auto& [alias, text] : pc.ContextSources) sources.emplace(alias, Value(text));
  return {
      {"Workspace", pc.Workspace},
      {"AgentID", pc.AgentID},
      {"BoardID", pc.BoardID},
      {"BoardIDs", pc.BoardIDs},
      {"CardID", pc.CardID},
      {"ExecutionID", pc.ExecutionID},
      {"ApprovalSummary", pc.ApprovalSummary},
      {"Branch", pc.Branch},
      {"PRURL", pc.PRURL},
      {"ErrorMsg", pc.ErrorMsg},
      {"UserID", pc.UserID},
      {"GitRepoURL", pc.GitRepoURL},
      {"GitRepoName", pc.GitRepoName},
      {"BlockedCardIDs", pc.BlockedCardIDs},
      {"ReviewHistory", pc.ReviewHistory},
      {"ActionPlan", pc.ActionPlan},
      {"ReworkAttempt", pc.ReworkAttempt},
      {"MaxReworkAttempts", pc.MaxReworkAttempts},
      {"ProjectDirectives", pc.ProjectDirectives},
      {"Decision", pc.Decision},
      {"ResumeBrief", pc.ResumeBrief},
      {"Iteration", pc.Iteration},
      {"ContextSources", Value::Map(std::move(sources), Value(""))},
  };
}

// Runs fieldValues on a default context, so each declaration takes its kind and its default from
// an empty field: "" for a text, 0 for ReworkAttempt. A field added to fieldValues therefore
// reaches both record types without a change here.
std::shared_ptr<const RecordType> makeType(std::string name, bool withRoleAndStage) {
  std::vector<RecordType::FieldDecl> decls;
  for (auto& [field, value] : fieldValues(PromptContext{})) {
    decls.push_back({std::string(field), std::move(value)});
  }
  // These two have no member in PromptContext, so fill never sets them. They must be declared here
  // for the Set calls in minimalPromptData to find them.
  if (withRoleAndStage) {
    decls.push_back({"Role", Value("")});
    decls.push_back({"Stage", Value("")});
  }
  return RecordType::Make(std::move(name), std::move(decls));
}

const std::shared_ptr<const RecordType>& contextType() {
  // Built on the first call and shared by later records; the language makes this initialization
  // safe when several threads arrive at once.
  static const auto type = makeType("workloop.PromptContext", false);
  return type;
}

const std::shared_ptr<const RecordType>& minimalType() {
  static const auto type = makeType("workloop.minimalPromptData", true);
  return type;
}

// Returns the record before Build, so that minimalPromptData can still add Role and Stage to it.
Record fill(const std::shared_ptr<const RecordType>& type, const PromptContext& pc) {
  Record r(type);
  for (auto& [field, value] : fieldValues(pc)) {
    // The declarations come from the same list, so every field exists with its kind.
    [[maybe_unused]] const bool set = r.Set(field, std::move(value));
  }
  return r;
}

}  // namespace

bool isLegacyBridgeAlias(std::string_view alias) {
  return alias == kBoardDefinitionSource || alias == kReviewHistorySource;
}

// Must run before promptData, which copies the fields as they are at that moment. The sources stay
// in the map, so a template can still insert them through index.
void applyBridgeRule(PromptContext& pc) {
  // Absent and empty sources both give null. The pointer refers into pc.ContextSources, which this
  // function never modifies.
  auto source = [&](std::string_view alias) -> const std::string* {
    auto it = pc.ContextSources.find(std::string(alias));
    if (it == pc.ContextSources.end() || it->second.empty()) return nullptr;
    return &it->second;
  };
  // Text the stage has set wins over the source. With directives "A" and a board_definition of
  // "B", "A" stays; a second call changes nothing.
  if (pc.ProjectDirectives.empty()) {
    if (const std::string* s = source(kBoardDefinitionSource)) pc.ProjectDirectives = *s;
  }
  if (pc.ReviewHistory.empty()) {
    if (const std::string* s = source(kReviewHistorySource)) pc.ReviewHistory = *s;
  }
}

Value promptData(const PromptContext& pc) { return fill(contextType(), pc).Build(); }

Value minimalPromptData(const PromptContext& pc, std::string_view role, std::string_view stage) {
  Record r = fill(minimalType(), pc);
  [[maybe_unused]] const bool roleSet = r.Set("Role", Value(role));
  [[maybe_unused]] const bool stageSet = r.Set("Stage", Value(stage));
  return r.Build();
}

}  // namespace harbinet::workloop
