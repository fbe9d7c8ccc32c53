// What the stage runners read from and write to the platform around an agent run: the
// project directives and review history that go into a prompt, the rendered prompt kept on
// the execution, and the review's closing status. None of these fails a stage: a read that
// fails gives empty text, a write that fails is logged.
//
//   std::string directives = workloop::fetchDirectives(ctx, client, ws, card.board_id);
//   ... run the agent ...
//   workloop::persistPrompt(ctx, client, agentID, executionID, prompt);
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "keldra/client.h"
#include "telemetry/logger.h"
#include "workloop/prompts/envelope.h"

namespace harbinet::workloop {

// The board's project directives as prompt text; empty when the board has none or the
// fetch fails (Warn "failed to fetch project directives, proceeding without").
std::string fetchDirectives(const base::Context& ctx, const keldra::Client& client,
                            std::string_view ws, std::string_view boardID,
                            const telemetry::Logger& logger = log::logger());

// The card's review notes as formatReviewHistory writes them; empty when there are none or
// the fetch fails (Warn "failed to fetch review notes, mediator will operate without
// history").
std::string fetchReviewHistory(const base::Context& ctx, const keldra::Client& client,
                               std::string_view ws, std::string_view boardID,
                               std::string_view cardID,
                               const telemetry::Logger& logger = log::logger());

// Keeps the rendered prompt on the execution record; nothing without an agent, an
// execution or a prompt. A failure logs Warn "failed to persist rendered prompt".
void persistPrompt(const base::Context& ctx, const keldra::Client& client, std::string_view agentID,
                   std::string_view executionID, std::string_view prompt,
                   const telemetry::Logger& logger = log::logger());

// Marks a review's execution "completed" with "Review: <decision>"; nothing without an agent
// or an execution. A failure logs Warn "post review: failed to update execution".
void completeReviewExecution(const base::Context& ctx, const keldra::Client& client,
                             std::string_view agentID, std::string_view executionID,
                             const reviewResult& review,
                             const telemetry::Logger& logger = log::logger());

}  // namespace harbinet::workloop
