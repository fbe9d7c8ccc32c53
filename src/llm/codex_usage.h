// What a codex run spent. codex reports the token totals of the whole conversation, and a
// resumed conversation repeats the earlier runs' requests in its totals; so the last totals
// of each conversation are kept beside the runner's codex sessions, and a run is charged the
// difference. Cached tokens are part of the input tokens and reasoning tokens part of the
// output tokens; each is counted once.
//
//   llm::CodexUsageBook book(stateDir + "/usage");
//   std::optional<llm::CodexUsage> before = book.Last(resumeID);   // nullopt for a new one
//   llm::applyCodexUsage(now, before, result);                     // this run's own tokens
//   book.Record(threadID, now);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "llm/codex_stream.h"
#include "llm/provider.h"

namespace harbinet::llm {

class CodexUsageBook {
 public:
  explicit CodexUsageBook(std::string dir) : dir_(std::move(dir)) {}

  // The totals recorded last for the conversation; nullopt when there are none (or the id
  // is not one a file may be named after).
  std::optional<CodexUsage> Last(std::string_view threadID) const;

  // Keeps the totals (owner-only file, replaced atomically). Errors: "record codex usage: %w".
  [[nodiscard]] base::Status Record(std::string_view threadID, const CodexUsage& totals) const;

 private:
  std::string dir_;
};

// Fills the result's token counts with what the run added to the conversation: `now` less
// `before` (each count at least 0); InputTokens are the uncached input tokens,
// CacheReadTokens the cached ones, OutputTokens the output tokens (reasoning included).
void applyCodexUsage(const CodexUsage& now, const std::optional<CodexUsage>& before, Result& r);

}  // namespace harbinet::llm
