// Telling merge failures apart for the merge gate: transient ones (the card waits for a
// later try), ones a rebase cures (the base branch moved), and the rest.
//
//   auto st = forge->Merge(ctx, checkout, url, strategy);
//   if (!st && forge::IsRebaseRetriableMergeError(st.error())) ... rebase, merge once more
//   else if (!st && forge::IsTransientMergeError(st.error())) ... leave the card in place
//
// Only the forge's own words count (git::ForgeOutput: gh's standard error, a Gitea reply
// body or a transport's own description, with the change's URL and repository names
// blanked). The error's full text is never read: it carries the command line and the URL,
// and a repository named "timeout-lib" would make every failure look transient. An error
// without the forge's words (a refused URL, an invalid strategy) is neither.
#pragma once

#include <array>
#include <string_view>

#include "base/error.h"

namespace harbinet::forge {

// Matched against the lower-cased words of the forge.
inline constexpr std::array<std::string_view, 11> kTransientMergeErrorMarkers = {
    "rate limit",         "timeout",
    "timed out",          "temporarily unavailable",
    "connection reset",   "connection refused",
    "i/o timeout",        "no such host",
    "502 bad gateway",    "503 service unavailable",
    "504 gateway timeout"};

inline constexpr std::array<std::string_view, 1> kRebaseRetriableMergeErrorMarkers = {
    "base branch was modified"};

bool IsTransientMergeError(const base::Error& err);
bool IsRebaseRetriableMergeError(const base::Error& err);

}  // namespace harbinet::forge
