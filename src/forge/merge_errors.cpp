// Merge-error classification over the forge's own words.
#include "forge/merge_errors.h"

#include <algorithm>
#include <span>

#include "base/text.h"
#include "git/gh.h"

namespace harbinet::forge {

namespace {

// True when the forge's words contain at least one marker as a substring. An error that holds no
// ForgeOutput matches nothing.
bool forgeSaid(const base::Error& err, std::span<const std::string_view> markers) {
  const git::ForgeOutput* said = base::as<git::ForgeOutput>(err);
  if (said == nullptr) return false;
  // The markers are lower case, so "502 Bad Gateway" from a server matches "502 bad gateway" only
  // after this step.
  const std::string text = base::to_lower(said->Text);
  return std::ranges::any_of(markers,
                             [&](std::string_view m) { return text.find(m) != std::string::npos; });
}

}  // namespace

bool IsTransientMergeError(const base::Error& err) {
  return forgeSaid(err, kTransientMergeErrorMarkers);
}

bool IsRebaseRetriableMergeError(const base::Error& err) {
  return forgeSaid(err, kRebaseRetriableMergeErrorMarkers);
}

}  // namespace harbinet::forge
