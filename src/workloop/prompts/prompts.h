// Stage prompts: rendering a platform template against the prompt context, falling back to
// the runner's built-in prompt when the platform has none or it does not render, and the
// pieces the stage runners add around the prompt.
//
//   auto prompt = workloop::resolvePromptText(cachedTemplate, "implement", role,
//                                             workloop::builtinFallback(BuiltinPrompt::kImplement),
//                                             pc, logger);
//   if (!prompt) return base::fail(prompt.error());   // only a broken built-in prompt fails
//
// A platform template is parsed on every render: it changes with each cache refresh and is
// rendered once per stage run, so keeping parsed trees would buy nothing.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "keldra/board.h"
#include "telemetry/logger.h"
#include "workloop/prompts/builtin_prompts.h"
#include "workloop/prompts/prompt_context.h"

namespace harbinet::workloop {

// The structured verdict a review (or any decision stage) is asked for: decision, summary,
// findings and fix_cards, all required, nothing else allowed.
extern const std::string_view kReviewOutputSchema;

// Renders a template under the name "prompt"; a parse or execution error is returned.
[[nodiscard]] base::Result<std::string> renderPrompt(std::string_view tmpl,
                                                     const PromptContext& pc);

// The aliases of sources, sorted, that tmpl never inserts with
// {{index .ContextSources "alias"}}.
std::vector<std::string> unreferencedContextSources(
    std::string_view tmpl, const std::map<std::string, std::string>& sources);

// Produces the prompt to use when the platform's template is missing or broken. Empty text
// means there is none (a custom stage without a built-in prompt).
using PromptFallback = std::function<base::Result<std::string>(const PromptContext&)>;

// A fallback that renders one built-in prompt.
PromptFallback builtinFallback(BuiltinPrompt which);

// The prompt of a stage, given the template cached for it (empty: none): the rendered
// template, or the fallback's text when there is no template or it fails to render. Context
// sources the template never inserts are warned about (the legacy bridge aliases excepted).
// Fails only when the fallback fails.
[[nodiscard]] base::Result<std::string> resolvePromptText(
    std::string_view cachedTemplate, std::string_view stage, std::string_view role,
    const PromptFallback& fallback, const PromptContext& pc,
    const telemetry::Logger& logger = log::logger());

// The built-in prompts of custom stages that have one: "research" and "plan".
const std::map<std::string, BuiltinPrompt, std::less<>>& customStageFallbacks();

// The fallback of a custom stage without a platform template: its built-in prompt, else the
// minimal prompt when the stage asks for it, else empty text (the stage is skipped).
PromptFallback customStageFallback(std::string_view stage, std::string_view role,
                                   bool useMinimalPrompt);

// The review notes of a card as the mediator reads them: each note as
// "--- <title> (created <time>) ---\n<content>", joined by one blank line.
std::string formatReviewHistory(const std::vector<keldra::ReviewNote>& notes);

// The prompt with the budget-suspension resume brief in front of it (unchanged when the
// brief is empty).
std::string withResumeBrief(std::string_view prompt, std::string_view brief);

}  // namespace harbinet::workloop
