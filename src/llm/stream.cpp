// The stream-json parser of the Claude provider: each line decoded into the few members the
// result needs, with the platform's JSON rules (member names matched without regard to
// case, unknown members ignored, a value of the wrong kind makes the line unusable).
#include "llm/stream.h"

#include <map>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace harbinet::llm {

namespace {

using base::json::field;
using base::json::RawJson;

// Turns a line-by-line event stream into one StreamSummary. Line first offers the text to keepRaw,
// then decodes it into an Event and acts on its type: assistant messages supply text through
// extractText and running token counts through countMessageUsage, while a result line supplies the
// closing figures. Finish must come last, since it picks between those figures and the running
// counts, and between decoded and raw text, then moves the summary out. parseStreamJSON drives the
// same calls over text already in memory.
struct Usage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_read_input_tokens = 0;

  static constexpr auto json_fields() {
    return base::json::fields(
        field(&Usage::input_tokens, "input_tokens"), field(&Usage::output_tokens, "output_tokens"),
        field(&Usage::cache_creation_input_tokens, "cache_creation_input_tokens"),
        field(&Usage::cache_read_input_tokens, "cache_read_input_tokens"));
  }
};

struct ModelUsage {
  double costUSD = 0;

  static constexpr auto json_fields() {
    return base::json::fields(field(&ModelUsage::costUSD, "costUSD"));
  }
};

struct Message {
  std::string id;
  std::string role;
  // Left undecoded because it can be a list of blocks or a plain string; extractText tries both. A
  // typed member would make lines of the other shape undecodable.
  RawJson content;
  // Optional so that a message without usage is not counted at all, rather than counted as zeros.
  std::optional<Usage> usage;

  static constexpr auto json_fields() {
    return base::json::fields(field(&Message::id, "id"), field(&Message::role, "role"),
                              field(&Message::content, "content"), field(&Message::usage, "usage"));
  }
};

struct Event {
  std::string type;
  std::string subtype;
  std::string session_id;
  std::optional<Message> message;
  std::string result;
  bool is_error = false;
  int64_t duration_ms = 0;
  int64_t num_turns = 0;
  double total_cost_usd = 0;
  // Per model, what this run alone used: on a resumed session total_cost_usd is the cost of
  // the whole session so far, every earlier run included.
  std::optional<std::map<std::string, ModelUsage>> model_usage_since_last_result;
  std::optional<Usage> usage;
  RawJson structured_output;

  static constexpr auto json_fields() {
    return base::json::fields(
        field(&Event::type, "type"), field(&Event::subtype, "subtype"),
        field(&Event::session_id, "session_id"), field(&Event::message, "message"),
        field(&Event::result, "result"), field(&Event::is_error, "is_error"),
        field(&Event::duration_ms, "duration_ms"), field(&Event::num_turns, "num_turns"),
        field(&Event::total_cost_usd, "total_cost_usd"), field(&Event::usage, "usage"),
        field(&Event::structured_output, "structured_output"),
        field(&Event::model_usage_since_last_result, "model_usage_since_last_result"));
  }

  // Adds up the per-model costs when the map is present, even if it is empty (the sum is then 0).
  // With models at 0.02 and 0.03 and a total_cost_usd of 0.40, the run cost is 0.05.
  double runCost() const {
    if (!model_usage_since_last_result) return total_cost_usd;
    double sum = 0;
    for (const auto& [model, use] : *model_usage_since_last_result) sum += use.costUSD;
    return sum;
  }
};

struct ContentBlock {
  std::string type;
  std::string text;

  static constexpr auto json_fields() {
    return base::json::fields(field(&ContentBlock::type, "type"),
                              field(&ContentBlock::text, "text"));
  }
};

}  // namespace

std::string extractText(std::string_view content) {
  if (content.empty()) return "";
  if (auto blocks = base::json::decode<std::vector<ContentBlock>>(content)) {
    std::string text;
    for (const ContentBlock& b : *blocks) {
      // Blocks are joined with no separator: text "Hi", a block of another type, then text " you"
      // gives "Hi you".
      if (b.type == "text" && !b.text.empty()) text += b.text;
    }
    return text;
  }
  // Reached only when the content did not decode as a list.
  if (auto text = base::json::decode<std::string>(content)) return std::move(*text);
  return "";
}

void StreamParser::keepRaw(std::string_view line) {
  // Once decoded text exists the fallback is not needed, and after a cut a later short line must
  // not be appended behind the gap.
  if (haveText_ || s_.RawCut) return;
  // Cannot wrap below zero, because raw_ never grows past rawLimit_.
  size_t room = rawLimit_ - raw_.size();
  // The extra byte is the line feed. With a limit of 10 and 6 bytes held, room is 4: "abc" fits
  // exactly with its line feed, while "abcd" is stored without one and sets RawCut.
  if (line.size() + 1 > room) {
    raw_.append(line.substr(0, std::min(line.size(), room)));
    s_.RawCut = true;
    return;
  }
  raw_.append(line);
  raw_.push_back('\n');
}

void StreamParser::Line(std::string_view line) {
  // Runs before any decoding, so that blank and undecodable lines are part of the raw fallback
  // too.
  keepRaw(line);
  std::string_view trimmed = base::trim_space(line);
  if (trimmed.empty()) return;
  auto decoded = base::json::decode<Event>(trimmed);
  if (!decoded) return;
  Event& ev = *decoded;

  // Each call replaces the previous output, so the last text taken is what remains.
  auto takeText = [this](std::string text) {
    s_.Run.Output = std::move(text);
    if (!haveText_) {
      // The raw text is only the fallback for a stream without text parts.
      haveText_ = true;
      // Swapping with a temporary releases the buffer's memory; clear() would normally keep its
      // capacity.
      std::string().swap(raw_);
    }
  };

  if (ev.type == "system") {
    // An event without a session_id must not erase one learned from an earlier line.
    if (!ev.session_id.empty()) s_.Run.SessionID = std::move(ev.session_id);
  } else if (ev.type == "assistant") {
    if (ev.message && ev.message->role == "assistant") {
      takeText(extractText(ev.message->content.text));
      if (const auto& u = ev.message->usage) {
        countMessageUsage(ev.message->id, {.InputTokens = u->input_tokens,
                                           .OutputTokens = u->output_tokens,
                                           .CacheCreationTokens = u->cache_creation_input_tokens,
                                           .CacheReadTokens = u->cache_read_input_tokens});
      }
    }
    if (!ev.session_id.empty()) s_.Run.SessionID = std::move(ev.session_id);
  } else if (ev.type == "result") {
    sawResult_ = true;
    s_.Run.SessionID = std::move(ev.session_id);
    s_.Run.CostUSD = ev.runCost();
    s_.Run.NumTurns = ev.num_turns;
    if (ev.usage) {
      s_.Run.InputTokens = ev.usage->input_tokens;
      s_.Run.OutputTokens = ev.usage->output_tokens;
      s_.Run.CacheCreationTokens = ev.usage->cache_creation_input_tokens;
      s_.Run.CacheReadTokens = ev.usage->cache_read_input_tokens;
    }
    // An absent answer and an explicit null both leave an answer from an earlier result line in
    // place.
    if (!ev.structured_output.text.empty() && ev.structured_output.text != "null") {
      s_.Run.StructuredOutput = std::move(ev.structured_output.text);
    }
    // Copied, not moved, because the next statement still needs the text. Swapping the two would
    // leave ErrorText empty.
    if (ev.is_error && !ev.result.empty()) s_.ErrorText = ev.result;
    if (!ev.result.empty()) takeText(std::move(ev.result));
  }
}

// Keeps the total before the current message in seen_ and rebuilds partial_ from it on each call.
// If message A reports 5 output tokens, then 8, and message B reports 3, partial_ goes 5, 8, 11,
// with seen_ at 8 once B starts.
void StreamParser::countMessageUsage(std::string_view messageID, const TokenCounts& usage) {
  // A message of several content blocks arrives as several lines that repeat its usage: the
  // latest line of a message replaces what an earlier line of it counted.
  if (messageID.empty() || messageID != lastMessageID_) {
    // An empty ID cannot be matched to an earlier line, so each such usage counts as a new
    // message.
    seen_ = partial_;
    lastMessageID_ = std::string(messageID);
  }
  partial_ = seen_;
  partial_.InputTokens += usage.InputTokens;
  partial_.OutputTokens += usage.OutputTokens;
  partial_.CacheCreationTokens += usage.CacheCreationTokens;
  partial_.CacheReadTokens += usage.CacheReadTokens;
}

StreamSummary StreamParser::Finish(bool lastLineUnterminated) && {
  // The assistant sums are used only if no result line came and some count is above zero, so
  // UsagePartial is not set for a run that reported nothing.
  if (!sawResult_ && (partial_.InputTokens > 0 || partial_.OutputTokens > 0 ||
                      partial_.CacheCreationTokens > 0 || partial_.CacheReadTokens > 0)) {
    s_.Run.InputTokens = partial_.InputTokens;
    s_.Run.OutputTokens = partial_.OutputTokens;
    s_.Run.CacheCreationTokens = partial_.CacheCreationTokens;
    s_.Run.CacheReadTokens = partial_.CacheReadTokens;
    s_.Run.UsagePartial = true;
  }
  if (!haveText_) {
    // keepRaw ends each whole line with a line feed, so one the output never had is removed here.
    // After a cut, a trailing line feed is real: with a limit of 3, "{}\nhi" keeps "{}\n".
    if (lastLineUnterminated && !s_.RawCut && raw_.ends_with('\n')) raw_.pop_back();
    s_.Run.Output = std::move(raw_);
  }
  return std::move(s_);
}

StreamSummary parseStreamJSON(std::string_view output, size_t rawLimit) {
  StreamParser parser(rawLimit);
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    // Text after the last line feed is an unterminated line. "a\nb" ends here with Finish(true),
    // whereas "a\n" leaves the loop and ends with Finish(false).
    if (nl == std::string_view::npos) {
      parser.Line(output.substr(start));
      return std::move(parser).Finish(true);
    }
    parser.Line(output.substr(start, nl - start));
    start = nl + 1;
  }
  return std::move(parser).Finish(false);
}

}  // namespace harbinet::llm
