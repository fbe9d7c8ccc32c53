// Reading Claude Code's stream-json output: one JSON object per line, of which the runner
// needs only the final text, the session id, token counts, cost, turns and the structured
// answer. The parser takes the output line by line as it arrives and keeps only those, so
// its memory does not grow with the length of the run; the raw text is kept only up to a
// limit, for the one case that needs it (a stream without any text part).
//
//   llm::StreamParser parser;
//   cmd.on_line = [&](std::string_view line) { parser.Line(line); };
//   ... run the program ...
//   llm::StreamSummary s = std::move(parser).Finish(outcome.last_line_unterminated);
//
//   llm::StreamSummary t = llm::parseStreamJSON(wholeOutput);  // the same, on text in hand
//
// Lines that are empty, not JSON, or not of the expected shape are skipped without error.
// A run cut short before its result line still tells what it used: the usage its assistant
// messages carried up to the cut (Run.UsagePartial is then set).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "llm/provider.h"

namespace harbinet::llm {

// How much of the raw output is kept for the no-text fallback (its first bytes).
inline constexpr size_t kRawOutputLimit = 4 << 20;

struct StreamSummary {
  // What the stream gives of a run: Output (the last text part, normally the result line's
  // "result"; when the stream had no text part at all, the raw output, its first
  // kRawOutputLimit bytes), SessionID, the token counts, CostUSD (the run's own: the sum over
  // "model_usage_since_last_result" when the line has it, else "total_cost_usd", which on a
  // resumed session also counts the earlier runs), NumTurns and
  // StructuredOutput (the raw "structured_output" of the last result line that had one; a
  // JSON null is no answer). Its other fields stay empty.
  Result Run;
  // The "result" text of the last result line that reported an error ("is_error": true):
  // Claude Code gives the reason of an authentication or service failure only there.
  std::string ErrorText;
  // Run.Output is the raw output and it was longer than kRawOutputLimit.
  bool RawCut = false;
};

class StreamParser {
 public:
  explicit StreamParser(size_t rawLimit = kRawOutputLimit) : rawLimit_(rawLimit) {}

  // One line of output, without its line feed.
  void Line(std::string_view line);

  // The summary; lastLineUnterminated says that the output did not end with a line feed
  // (so the raw text ends without one).
  StreamSummary Finish(bool lastLineUnterminated) &&;

 private:
  struct TokenCounts {
    int64_t InputTokens = 0;
    int64_t OutputTokens = 0;
    int64_t CacheCreationTokens = 0;
    int64_t CacheReadTokens = 0;
  };

  void keepRaw(std::string_view line);
  void countMessageUsage(std::string_view messageID, const TokenCounts& usage);

  StreamSummary s_;
  bool sawResult_ = false;
  // The assistant messages' usage: partial_ counts every message so far, seen_ every
  // message before the latest one.
  TokenCounts partial_;
  TokenCounts seen_;
  std::string lastMessageID_;
  size_t rawLimit_;
  bool haveText_ = false;
  std::string raw_;
};

// The summary of a whole output, split at line feeds.
StreamSummary parseStreamJSON(std::string_view output, size_t rawLimit = kRawOutputLimit);

// The text of an assistant message's "content" (raw JSON): the concatenated non-empty
// "text" of its blocks of type "text" when it is a list, the string itself when it is a
// string, else empty.
std::string extractText(std::string_view content);

}  // namespace harbinet::llm
