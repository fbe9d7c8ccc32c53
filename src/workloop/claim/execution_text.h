// How an execution describes its stage: "Reviewing card", "Implementing card", ... The claim
// puts it in front of the card ID in the execution's input summary.
//
//   workloop::executionLogDescription(stage);   // claim.execution_action "review_card":
//                                               // "Reviewing card"
#pragma once

#include <string>
#include <string_view>

#include "keldra/pipeline.h"

namespace harbinet::workloop {

// From the claim's log verb, else its execution action, else the role; "Processing card"
// when the stage gives none.
std::string executionLogDescription(const keldra::StageConfig& stage);
// "review" -> "reviewing", "make" -> "making", "run" -> "running", "fix" -> "fixing".
std::string gerundOf(std::string_view verb);
bool isVowel(char c);
std::string upperFirst(std::string_view text);

}  // namespace harbinet::workloop
