// The contract's small value types.
#include "forge/provider.h"

namespace harbinet::forge {

// The switch has no default, so a compiler can warn when a new state lacks a case.
std::string_view ChangeStateText(ChangeState state) {
  switch (state) {
    case ChangeState::Open:
      return "open";
    case ChangeState::Closed:
      return "closed";
    case ChangeState::Merged:
      return "merged";
    case ChangeState::Unknown:
      break;
  }
  return "unknown";
}

// Exact comparison: "Squash" and the empty string are both invalid.
bool MergeStrategy::Valid() const {
  return Text == "merge" || Text == "rebase" || Text == "squash";
}

bool ReviewDecision::Valid() const {
  return Text == "approve" || Text == "request-changes" || Text == "comment";
}

}  // namespace harbinet::forge
