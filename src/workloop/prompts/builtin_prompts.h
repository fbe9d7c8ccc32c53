// The prompts the runner carries itself, for stages the platform has no template for (or a
// template that fails to render). Each is a fixed double-brace template over the prompt
// context, parsed once on first use.
//
//   auto text = workloop::mustRender(workloop::BuiltinPrompt::kImplement, pc);
//   if (!text) return base::fail(text.error());     // "prompt template bug: ..."
//
//   // The minimal prompt speaks about the stage by name:
//   auto minimal = workloop::mustRenderExt(workloop::BuiltinPrompt::kMinimal,
//                                          workloop::minimalPromptData(pc, role, stage));
//
// Every prompt but the review prompt ends by asking for a JSON answer in the shapes the
// envelope decoders read (envelope.h); the review prompt asks for the structured verdict
// of kReviewOutputSchema (prompts.h).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "templating/value.h"
#include "workloop/prompts/prompt_context.h"

namespace harbinet::workloop {

enum class BuiltinPrompt {
  kImplement,
  kImplementAfterApproval,
  kMediateRework,
  kReworkImplement,
  kReview,
  kDocument,
  kResearch,
  kPlan,
  kMinimal,  // rendered with minimalPromptData
};

inline constexpr BuiltinPrompt kAllBuiltinPrompts[] = {
    BuiltinPrompt::kImplement,     BuiltinPrompt::kImplementAfterApproval,
    BuiltinPrompt::kMediateRework, BuiltinPrompt::kReworkImplement,
    BuiltinPrompt::kReview,        BuiltinPrompt::kDocument,
    BuiltinPrompt::kResearch,      BuiltinPrompt::kPlan,
    BuiltinPrompt::kMinimal};

// The stage key a prompt serves ("implement", "mediate_rework", ...; "minimal" for the
// minimal prompt).
std::string_view builtinPromptStage(BuiltinPrompt which);

// The template text.
const std::string& builtinPromptText(BuiltinPrompt which);

// Renders a built-in prompt. The templates are fixed, so a failure is a bug of ours (or
// data beyond the engine's limits); it comes back as "prompt template bug: <cause>".
[[nodiscard]] base::Result<std::string> mustRender(BuiltinPrompt which, const PromptContext& pc);
[[nodiscard]] base::Result<std::string> mustRenderExt(BuiltinPrompt which,
                                                      const templating::Value& data);

}  // namespace harbinet::workloop
