// Reading the JSON event stream of `codex exec --json`: one JSON object per line
// (thread.started, turn.started, item.started / item.completed, turn.completed, turn.failed,
// error). The parser takes the output line by line as it arrives and keeps only what a run
// needs: the thread id, the last agent message, the conversation's token totals, the reason
// of a failure and the approval requests codex rejected.
//
//   llm::CodexStreamParser parser;
//   cmd.on_line = [&](std::string_view line) { parser.Line(line); };
//   ... run the program ...
//   llm::CodexStreamSummary s = std::move(parser).Finish();
//
//   llm::CodexStreamSummary t = llm::parseCodexJSON(wholeOutput);  // the same, on text in hand
//
// Lines that are empty, not JSON, or not of the expected shape are skipped without error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbinet::llm {

// The usage of a turn.completed, as codex reports it: the model service's figures summed over
// every model request of the conversation (the earlier runs of a resumed one included).
// cached is part of input and reasoning part of output, as in the Responses API.
struct CodexUsage {
  int64_t input = 0;
  int64_t cached = 0;
  int64_t output = 0;
  int64_t reasoning = 0;

  bool operator==(const CodexUsage&) const = default;
};

struct CodexStreamSummary {
  // The "thread_id" of thread.started: the session to resume.
  std::string ThreadID;
  // The text of the last agent_message item; empty when there was none.
  std::string Output;
  bool HaveMessage = false;
  // The usage of the last turn.completed; nullopt when no turn completed.
  std::optional<CodexUsage> Usage;
  // Why the run failed, as the stream says it: the message of the last turn.failed, else of
  // the last "error" event (such events also come in runs that succeed: retries, a
  // transport fallback). Empty when the stream gave no reason.
  std::string FailureText;
  // The reasons of the tool calls codex refused because it could not ask for approval (an
  // apply_patch, a command or an MCP tool call), in order.
  std::vector<std::string> Rejections;
  // Some item changed something: a file_change or an MCP tool call completed.
  bool Changed = false;
};

class CodexStreamParser {
 public:
  // One line of output, without its line feed.
  void Line(std::string_view line);
  CodexStreamSummary Finish() && { return std::move(s_); }

 private:
  CodexStreamSummary s_;
  bool failedTurn_ = false;
};

// The summary of a whole output, split at line feeds.
CodexStreamSummary parseCodexJSON(std::string_view output);

}  // namespace harbinet::llm
