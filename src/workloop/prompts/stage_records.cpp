// Platform reads and writes around a stage's agent run.
#include "workloop/prompts/stage_records.h"

#include "keldra/directives.h"
#include "workloop/prompts/prompts.h"

namespace harbinet::workloop {

// A failed fetch gives empty text instead of an error, so the stage can go on. Empty
// ProjectDirectives are also what lets applyBridgeRule fill in the board_definition source.
std::string fetchDirectives(const base::Context& ctx, const keldra::Client& client,
                            std::string_view ws, std::string_view boardID,
                            const telemetry::Logger& logger) {
  keldra::ProjectDirectives directives;
  if (auto st = client.GetProjectDirectives(ctx, ws, boardID, directives); !st) {
    logger.warn("failed to fetch project directives, proceeding without", {{"error", st.error()}});
    return "";
  }
  return keldra::Format(directives);
}

// A failed fetch and a card without notes both come back as empty text; only the warning tells
// them apart.
std::string fetchReviewHistory(const base::Context& ctx, const keldra::Client& client,
                               std::string_view ws, std::string_view boardID,
                               std::string_view cardID, const telemetry::Logger& logger) {
  auto notes = client.GetCardReviewNotes(ctx, ws, boardID, cardID);
  if (!notes) {
    logger.warn("failed to fetch review notes, mediator will operate without history",
                {{"card_id", cardID}, {"error", notes.error()}});
    return "";
  }
  return formatReviewHistory(*notes);
}

// Returns nothing, so a failed write cannot stop the stage; it is only logged.
void persistPrompt(const base::Context& ctx, const keldra::Client& client, std::string_view agentID,
                   std::string_view executionID, std::string_view prompt,
                   const telemetry::Logger& logger) {
  // The update needs both IDs and a text to store. If one of the three is empty, the call is
  // skipped without a log entry.
  if (executionID.empty() || prompt.empty() || agentID.empty()) return;
  if (auto st = client.UpdateExecutionPrompt(ctx, agentID, executionID, prompt); !st) {
    logger.warn("failed to persist rendered prompt",
                {{"execution_id", executionID}, {"error", st.error()}});
  }
}

// The execution is marked "completed" whatever the verdict was, because the status describes the
// run and not the card. A review asking for changes is recorded as "completed" with the message
// "Review: request_changes".
void completeReviewExecution(const base::Context& ctx, const keldra::Client& client,
                             std::string_view agentID, std::string_view executionID,
                             const reviewResult& review, const telemetry::Logger& logger) {
  if (agentID.empty() || executionID.empty()) return;
  auto st = client.LogExecutionUpdate(ctx, agentID, executionID, "completed",
                                      "Review: " + review.Decision);
  if (!st) logger.warn("post review: failed to update execution", {{"error", st.error()}});
}

}  // namespace harbinet::workloop
