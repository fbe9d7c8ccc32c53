// The learning line a finished stage leaves on the board definition.
#include "workloop/ship/ship_steps.h"

namespace harbinet::workloop {

// Review findings win over sensor findings; the two are never joined. Without either the result is
// empty, meaning there is no line to leave. Card "c1" titled "Fix login" gives "[c1] Fix login: "
// followed by the findings.
std::string learningFromSources(std::string_view cardID, std::string_view title,
                                const std::optional<llmStageResult>& result,
                                const std::optional<sensorResults>& sensors) {
  std::string_view findings;
  if (result && result->reviewResult && !result->reviewResult->Findings.empty()) {
    findings = result->reviewResult->Findings;
  } else if (sensors && !sensors->findings.empty()) {
    findings = sensors->findings;
  } else {
    return "";
  }
  return "[" + std::string(cardID) + "] " + std::string(title) + ": " + std::string(findings);
}

}  // namespace harbinet::workloop
