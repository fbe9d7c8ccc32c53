// Rendering stage prompts from platform templates with fallback to the built-in prompts.
#include "workloop/prompts/prompts.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "templating/template.h"

namespace harbinet::workloop {

// Since fix_cards is required yet nullable, a plain verdict has to send null rather than leave it
// out. The enum offers two decisions, while reviewResult holds the decision as a free string.
const std::string_view kReviewOutputSchema = R"({
  "type": "object",
  "properties": {
    "decision": {
      "type": "string",
      "enum": ["approve", "request_changes"]
    },
    "summary": {
      "type": "string",
      "description": "One-line verdict"
    },
    "findings": {
      "type": "string",
      "description": "Detailed review notes, with file:line references for request_changes"
    },
    "fix_cards": {
      "type": ["array", "null"],
      "description": "Follow-up fix cards an auditor role files when failing an already-merged card; null for a normal reviewer verdict. Group related fixes into substantial umbrella cards rather than one card per nit.",
      "items": {
        "type": "object",
        "properties": {
          "title": {"type": "string"},
          "description": {
            "type": "string",
            "description": "The defect, its file:line location and the concrete fix"
          }
        },
        "required": ["title", "description"],
        "additionalProperties": false
      }
    }
  },
  "required": ["decision", "summary", "findings", "fix_cards"],
  "additionalProperties": false
})";

namespace {

// Captures the alias between the double quotes. Whitespace just inside the braces is optional, but
// at least one whitespace character must stand on each side of .ContextSources. The pattern is
// compiled once, on the first call.
const RE2& contextSourceReference() {
  static const RE2 re(R"re(\{\{\s*index\s+\.ContextSources\s+"([^"]+)"\s*\}\})re");
  return re;
}

}  // namespace

// The context is turned into template data only after the template has parsed. A reference to an
// unknown field passes through here as an execution error, which sends resolvePromptText to its
// fallback.
base::Result<std::string> renderPrompt(std::string_view tmpl, const PromptContext& pc) {
  auto parsed = templating::Template::Parse("prompt", tmpl);
  if (!parsed) return base::fail(parsed.error());
  return parsed->Execute(promptData(pc));
}

std::vector<std::string> unreferencedContextSources(
    std::string_view tmpl, const std::map<std::string, std::string>& sources) {
  std::set<std::string, std::less<>> referenced;
  re2::StringPiece rest(tmpl.data(), tmpl.size());
  std::string alias;
  // Each match moves rest past itself, so the loop goes through the template once and ends when no
  // reference is left. A template that inserts "a" twice, with sources a, b and c, leaves b and c
  // in the result.
  while (RE2::FindAndConsume(&rest, contextSourceReference(), &alias)) {
    referenced.insert(alias);
  }
  std::vector<std::string> out;
  for (const auto& [name, text] : sources) {  // the map keeps them sorted
    if (!referenced.contains(name)) out.push_back(name);
  }
  return out;
}

PromptFallback builtinFallback(BuiltinPrompt which) {
  // The enum is captured by value, so the returned function depends on nothing from this call.
  return [which](const PromptContext& pc) { return mustRender(which, pc); };
}

base::Result<std::string> resolvePromptText(std::string_view cachedTemplate, std::string_view stage,
                                            std::string_view role, const PromptFallback& fallback,
                                            const PromptContext& pc,
                                            const telemetry::Logger& logger) {
  auto useFallback = [&]() -> base::Result<std::string> {
    // Calling an empty std::function would throw, so a missing fallback counts as having no
    // prompt: success with empty text.
    if (!fallback) return std::string();
    return fallback(pc);
  };
  if (cachedTemplate.empty()) {
    logger.debug("using hardcoded prompt", {{"stage", stage}});
    return useFallback();
  }
  auto rendered = renderPrompt(cachedTemplate, pc);
  if (!rendered) {
    // The render error ends in this log entry. The caller sees only what the fallback returns, so
    // a broken platform template does not fail the stage by itself.
    logger.warn("template render failed, using hardcoded prompt",
                {{"stage", stage}, {"error", rendered.error()}});
    return useFallback();
  }
  // Reached only when the template rendered, because its references say nothing about a fallback
  // prompt. The warnings leave the rendered text as it is.
  for (const std::string& alias : unreferencedContextSources(cachedTemplate, pc.ContextSources)) {
    // applyBridgeRule can deliver these two through ProjectDirectives and ReviewHistory, so a
    // missing index reference does not mean their text was lost.
    if (isLegacyBridgeAlias(alias)) continue;
    logger.warn("context source declared but not referenced by prompt",
                {{"stage", stage}, {"role", role}, {"alias", alias}});
  }
  logger.debug("using cached prompt", {{"stage", stage}});
  return rendered;
}

const std::map<std::string, BuiltinPrompt, std::less<>>& customStageFallbacks() {
  // The transparent comparator lets customStageFallback look up a string_view without building a
  // string.
  static const std::map<std::string, BuiltinPrompt, std::less<>> fallbacks = {
      {"research", BuiltinPrompt::kResearch},
      {"plan", BuiltinPrompt::kPlan},
  };
  return fallbacks;
}

PromptFallback customStageFallback(std::string_view stage, std::string_view role,
                                   bool useMinimalPrompt) {
  const auto& builtins = customStageFallbacks();
  // A built-in prompt wins over the minimal one: "plan" gets kPlan even when useMinimalPrompt is
  // true.
  if (auto it = builtins.find(stage); it != builtins.end()) return builtinFallback(it->second);
  if (!useMinimalPrompt) {
    return [](const PromptContext&) -> base::Result<std::string> { return std::string(); };
  }
  // Role and stage are copied into the closure because the views passed in may no longer be valid
  // when the fallback runs.
  return [role = std::string(role), stage = std::string(stage)](const PromptContext& pc) {
    return mustRenderExt(BuiltinPrompt::kMinimal, minimalPromptData(pc, role, stage));
  };
}

std::string formatReviewHistory(const std::vector<keldra::ReviewNote>& notes) {
  std::string out;
  for (const keldra::ReviewNote& n : notes) {
    // Every note writes a header, so out is empty only before the first one. The blank line thus
    // stands between notes and never at either end, and an empty list gives empty text.
    if (!out.empty()) out += "\n\n";
    out.append("--- ").append(n.title).append(" (created ").append(n.created_at);
    out.append(") ---\n").append(n.content);
  }
  return out;
}

// The brief goes between its two marker lines and the prompt follows unaltered, so the agent reads
// the checkpoint before its task.
std::string withResumeBrief(std::string_view prompt, std::string_view brief) {
  if (brief.empty()) return std::string(prompt);
  std::string out =
      "=== RESUME FROM CHECKPOINT (this card was budget-suspended mid-implementation) ===\n";
  out.append(brief).append("\n=== END RESUME ===\n\n").append(prompt);
  return out;
}

}  // namespace harbinet::workloop
