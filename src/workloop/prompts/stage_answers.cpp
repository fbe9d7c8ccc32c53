// Reading the answers of the classic stages.
#include "workloop/prompts/stage_answers.h"

#include "base/text.h"

namespace harbinet::workloop {

implementResult implementFromAnswer(const AgentAnswer& answer, std::string_view proseMessage,
                                    const telemetry::Logger& logger) {
  implementResult r;
  // A failed decode leaves r at its defaults, so this branch sets only two members, and ApprovalID
  // and Resolution stay empty. Prose of 700 ASCII bytes becomes a 500-byte summary plus "...".
  if (!decodeLLMEnvelope(&answer, r)) {
    logger.info(proseMessage, {{"output_prefix", truncateWithEllipsis(answer.output, 200)}});
    r.Status = "done";
    r.Summary = truncateWithEllipsis(answer.output, 500);
  }
  // Set on both paths, since Output is not among the members decoding reads.
  r.Output = std::string(answer.output);
  return r;
}

mediationResult mediationFromAnswer(const AgentAnswer& answer, std::string_view cardID,
                                    const telemetry::Logger& logger) {
  mediationResult m;
  // A decoded envelope returns before the warning, so the log entry marks only plans and
  // escalations derived from prose.
  if (decodeLLMEnvelope(&answer, m)) return m;
  m = mediationFromProse(answer.output);
  logger.warn("mediation returned prose, using raw output as action plan",
              {{"card_id", cardID},
               {"escalate_heuristic_fired", m.Escalate},
               {"output_prefix", truncateWithEllipsis(answer.output, 200)}});
  return m;
}

base::Result<docResult> docFromAnswer(const AgentAnswer& answer) {
  docResult d;
  // Unlike the implement stage, prose is an error here. The excerpt in the message is limited by
  // characters, not bytes.
  if (!decodeLLMEnvelope(&answer, d)) {
    return base::fail("parsing generate docs response: no valid JSON envelope (output: " +
                      std::string(base::truncate_runes(answer.output, 200)) + ")");
  }
  d.Output = std::string(answer.output);
  return d;
}

}  // namespace harbinet::workloop
