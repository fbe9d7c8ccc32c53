// How each classic stage reads its agent's answer, beyond the envelope rules: which answers
// without an envelope still count (prose is a finished implementation, or a mediation plan)
// and which do not (documentation).
//
//   workloop::AgentAnswer answer{result.Output, result.StructuredOutput};
//   implementResult r = workloop::implementFromAnswer(answer, "implement returned prose, "
//                                                     "treating as done", cardLogger);
#pragma once

#include <string_view>

#include "base/error.h"
#include "telemetry/logger.h"
#include "workloop/prompts/envelope.h"

namespace harbinet::workloop {

// The implement envelope; without one, status "done" with the prose (500 bytes at most,
// "..." when cut) as summary, after Info `proseMessage` (output_prefix). Output is always
// the whole text.
implementResult implementFromAnswer(const AgentAnswer& answer, std::string_view proseMessage,
                                    const telemetry::Logger& logger = log::logger());

// The mediation envelope; without one, the plan read from the prose (mediationFromProse)
// after Warn "mediation returned prose, using raw output as action plan".
mediationResult mediationFromAnswer(const AgentAnswer& answer, std::string_view cardID,
                                    const telemetry::Logger& logger = log::logger());

// The documentation envelope with Output set; without one, the error "parsing generate docs
// response: no valid JSON envelope (output: <the first 200 characters>)".
[[nodiscard]] base::Result<docResult> docFromAnswer(const AgentAnswer& answer);

}  // namespace harbinet::workloop
