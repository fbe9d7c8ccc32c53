// The codex event-stream parser: each line decoded into the few members a run needs. Items
// whose members vary in kind between item types ("error", "result", "exit_code") are read
// through raw JSON, so that one odd item never hides the line's type.
#include "llm/codex_stream.h"

#include "base/json.h"
#include "base/text.h"

namespace harbinet::llm {

namespace {

using base::json::field;
using base::json::RawJson;

// Turns a stream of JSON lines into one CodexStreamSummary. Line decodes a line into an Event and
// branches on its type; a completed item is then decoded from its raw JSON into an Item and handed
// to completedItem. Events are applied in arrival order: a later message or usage replaces the
// earlier one, while rejections pile up. parseCodexJSON drives the same parser over a text already
// in hand, and Finish moves the summary out, so it has to come last.
struct Usage {
  int64_t input_tokens = 0;
  int64_t cached_input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t reasoning_output_tokens = 0;

  static constexpr auto json_fields() {
    return base::json::fields(field(&Usage::input_tokens, "input_tokens"),
                              field(&Usage::cached_input_tokens, "cached_input_tokens"),
                              field(&Usage::output_tokens, "output_tokens"),
                              field(&Usage::reasoning_output_tokens, "reasoning_output_tokens"));
  }
};

struct Item {
  std::string id;
  std::string type;
  std::string text;
  std::string status;
  std::string command;
  std::string aggregated_output;
  std::string message;
  RawJson error;

  static constexpr auto json_fields() {
    return base::json::fields(field(&Item::id, "id"), field(&Item::type, "type"),
                              field(&Item::text, "text"), field(&Item::status, "status"),
                              field(&Item::command, "command"),
                              field(&Item::aggregated_output, "aggregated_output"),
                              field(&Item::message, "message"), field(&Item::error, "error"));
  }
};

struct Event {
  std::string type;
  std::string thread_id;
  // Decoded into an Item only once the type is known to be item.completed, so the shape of an item
  // in other events does not matter.
  RawJson item;
  std::optional<Usage> usage;
  RawJson error;
  std::string message;

  static constexpr auto json_fields() {
    return base::json::fields(field(&Event::type, "type"), field(&Event::thread_id, "thread_id"),
                              field(&Event::item, "item"), field(&Event::usage, "usage"),
                              field(&Event::error, "error"), field(&Event::message, "message"));
  }
};

struct Message {
  std::string message;

  static constexpr auto json_fields() {
    return base::json::fields(field(&Message::message, "message"));
  }
};

// The "message" of an error member: {"message": "..."} or a bare string.
std::string errorMessage(const RawJson& error) {
  // Empty raw text and a JSON null both count as no reason given.
  if (error.text.empty() || error.text == "null") return "";
  // The object form is tried first, then the bare string. An error in neither form also gives "",
  // so the text alone cannot tell an unreadable error from none; completedItem looks at the status
  // as well.
  if (auto m = base::json::decode<Message>(error.text)) return m->message;
  if (auto s = base::json::decode<std::string>(error.text)) return *s;
  return "";
}

bool mentionsApproval(std::string_view text) {
  return base::to_lower(text).find("approval") != std::string::npos;
}

void completedItem(const Item& item, CodexStreamSummary& s) {
  if (item.type == "agent_message") {
    // HaveMessage is kept apart from the text, so that an empty last message still differs from no
    // message at all.
    s.Output = item.text;
    s.HaveMessage = true;
  } else if (item.type == "file_change") {
    if (item.status == "completed") {
      s.Changed = true;
    } else if (item.status == "failed") {
      s.Rejections.push_back("a file change (apply_patch) was refused");
    }
  } else if (item.type == "mcp_tool_call") {
    const std::string why = errorMessage(item.error);
    // A call counts as a change only with no error text and a status other than "failed". A
    // failure that does not mention approval, say "timeout", leaves no trace in the summary.
    if (why.empty() && item.status != "failed") {
      s.Changed = true;
    } else if (mentionsApproval(why)) {
      s.Rejections.push_back(why);
    }
  } else if (item.type == "command_execution") {
    // The read-only sandbox refuses a write without asking anyone.
    if (item.status == "failed" &&
        item.aggregated_output.find("Read-only file system") != std::string::npos) {
      s.Rejections.push_back("the read-only sandbox refused the command " + item.command);
    }
  }
}

}  // namespace

void CodexStreamParser::Line(std::string_view line) {
  std::string_view trimmed = base::trim_space(line);
  if (trimmed.empty()) return;
  auto decoded = base::json::decode<Event>(trimmed);
  // A line that does not decode returns before any state is touched, so the summary keeps what
  // earlier lines gave it.
  if (!decoded) return;
  const Event& ev = *decoded;
  if (ev.type == "thread.started") {
    if (!ev.thread_id.empty()) s_.ThreadID = ev.thread_id;
  } else if (ev.type == "item.completed") {
    if (auto item = base::json::decode<Item>(ev.item.text)) completedItem(*item, s_);
  } else if (ev.type == "turn.completed") {
    if (ev.usage) {
      // Replaced rather than added up, because the figures are already running totals: inputs of
      // 100 and then 250 leave 250, not 350.
      s_.Usage = CodexUsage{.input = ev.usage->input_tokens,
                            .cached = ev.usage->cached_input_tokens,
                            .output = ev.usage->output_tokens,
                            .reasoning = ev.usage->reasoning_output_tokens};
    }
  } else if (ev.type == "turn.failed") {
    // A failed turn without a reason keeps the error text seen before it. With error "A",
    // turn.failed "B" and error "C" in that order, the result is "B".
    if (std::string why = errorMessage(ev.error); !why.empty()) s_.FailureText = why;
    failedTurn_ = true;
  } else if (ev.type == "error") {
    // A failed turn's own reason outranks the errors around it.
    if (!failedTurn_ && !ev.message.empty()) s_.FailureText = ev.message;
  }
}

CodexStreamSummary parseCodexJSON(std::string_view output) {
  CodexStreamParser parser;
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    // The last line may lack a line feed. For "a\nb" the second search finds none, so nl becomes
    // 3, "b" is parsed, and start becomes 4, which ends the loop.
    if (nl == std::string_view::npos) nl = output.size();
    parser.Line(output.substr(start, nl - start));
    start = nl + 1;
  }
  return std::move(parser).Finish();
}

}  // namespace harbinet::llm
