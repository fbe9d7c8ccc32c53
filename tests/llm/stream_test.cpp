/*
 * Checks how a stream of JSON lines from an agent run is reduced to one summary: output text,
 * session id, cost, token counts and error text. StreamParser takes the lines one at a time and
 * Finish gives the summary; parseStreamJSON does the same for a whole text, and extractText pulls
 * the text out of a message's content. A non-empty result text is preferred, then the last
 * assistant text, and the raw input serves only when no text part came. Most tests build a small
 * stream with the helpers at the top and compare the summary fields.
 */
#include "llm/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harbinet::llm {
namespace {

// Ends the last line with a line feed too, which the feeding loop in
// LinesFedOneByOneMatchTheWholeText relies on.
std::string lines(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// Each kind of sample line has its own session id (s-init, s-a, s-r), so the expected id shows
// which line supplied it.
const std::string kInit =
    R"({"type":"system","subtype":"init","session_id":"s-init","tools":["Bash"]})";
// An assistant message without a text block: it counts as an empty text part, which is enough to
// keep the raw stream out of the output.
const std::string kToolUse =
    R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Write","input":{"file_path":"a.txt","content":"x"}}]},"session_id":"s-a"})";
const std::string kToolResult =
    R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"written"}]},"session_id":"s-a"})";

// The text goes in unescaped, so it must already be valid inside a JSON string.
std::string assistantText(const std::string& text) {
  return R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":")" +
         text + R"("}]},"session_id":"s-a"})";
}

// Covers the choice of output text, session id and structured output, along with the lines that
// must be passed over without disturbing what earlier lines gave.
TEST(StreamParse, Table) {
  struct Case {
    std::string name;
    std::string output;
    std::string want;          // Output
    std::string session = "";  // SessionID
    // Expected as the exact source text of the member, inner spaces included, not as re-serialized
    // JSON. Absent and null both give "".
    std::string structured = "";
  };
  const std::string plain = "I could not start: no stream here.\nSecond line\n";
  const std::string fullResult =
      R"({"type":"result","subtype":"success","is_error":false,"result":"final answer","session_id":"s-r","total_cost_usd":0.5,"num_turns":3,"usage":{"input_tokens":10,"output_tokens":20,"cache_creation_input_tokens":30,"cache_read_input_tokens":40}})";
  // Later assistant text replaces earlier text even when empty: content of an unusable kind after
  // "earlier" gives "". A line that fails to fit, such as one with "three" for num_turns,
  // contributes nothing, not even its valid session id. A result line sets the session id
  // unconditionally, so one without an id clears s-init, while system and assistant lines never
  // overwrite it with an empty one.
  const Case cases[] = {
      {"the result text wins", lines({kInit, assistantText("thinking"), fullResult}),
       "final answer", "s-r"},
      {"tool use only and an empty result give empty output, not the raw stream",
       lines({kInit, kToolUse, kToolResult,
              R"({"type":"result","subtype":"success","result":"","session_id":"s-r"})"}),
       "", "s-r"},
      {"plain text is returned whole", plain, plain},
      {"plain text without a final line feed stays as it was", "just text", "just text"},
      {"only system lines: the raw output", lines({kInit}), lines({kInit}), "s-init"},
      {"string content is the text",
       lines({R"({"type":"assistant","message":{"role":"assistant","content":"plain string"}})"}),
       "plain string"},
      {"text blocks are joined without separator, other blocks skipped",
       lines(
           {R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"tool_use","name":"X"},{"type":"text","text":""},{"type":"text","text":"b"}]}})"}),
       "ab"},
      {"content that is neither list nor string is empty text",
       lines({assistantText("earlier"),
              R"({"type":"assistant","message":{"role":"assistant","content":{"type":"text"}}})"}),
       "", "s-a"},
      {"a message of another role adds no text part",
       lines({assistantText("kept"),
              R"({"type":"assistant","message":{"role":"user","content":"not mine"}})"}),
       "kept", "s-a"},
      {"garbage lines are skipped",
       lines({"not json", "{\"type\":", "[1,2,3]", "\"a string\"", "", "   ",
              assistantText("answer"), "}{"}),
       "answer", "s-a"},
      {"a line with a member of the wrong kind is skipped whole",
       lines({assistantText("good"),
              R"({"type":"result","result":"bad","num_turns":"three","session_id":"s-bad"})"}),
       "good", "s-a"},
      {"white space and carriage returns around a line are trimmed",
       "  " + assistantText("crlf") + "\r\n", "crlf", "s-a"},
      {"member names match without regard to case",
       lines({R"({"Type":"result","Result":"upper","Session_ID":"s-up"})"}), "upper", "s-up"},
      {"structured output is kept raw",
       lines(
           {R"({"type":"result","result":"{\"a\":1}","session_id":"s","structured_output":{"status": "done", "n": [1, 2]}})"}),
       R"({"a":1})", "s", R"({"status": "done", "n": [1, 2]})"},
      {"a null structured output is no answer",
       lines({R"({"type":"result","result":"x","session_id":"s","structured_output":null})"}), "x",
       "s", ""},
      {"result takes the session id even when empty",
       lines({kInit, R"({"type":"result","result":"r"})"}), "r", ""},
      {"system and assistant take only non-empty session ids",
       lines({kInit, R"({"type":"system","session_id":""})",
              R"({"type":"assistant","session_id":""})"}),
       lines({kInit, R"({"type":"system","session_id":""})",
              R"({"type":"assistant","session_id":""})"}),
       "s-init"},
      {"an assistant line without message still gives its session id",
       lines({R"({"type":"assistant","session_id":"s-bare"})"}),
       lines({R"({"type":"assistant","session_id":"s-bare"})"}), "s-bare"},
      {"unknown types are ignored",
       lines({assistantText("x"), R"({"type":"stream_event","result":"no","session_id":"s-no"})"}),
       "x", "s-a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamSummary s = parseStreamJSON(c.output);
    EXPECT_EQ(s.Run.Output, c.want);
    EXPECT_EQ(s.Run.SessionID, c.session);
    EXPECT_EQ(s.Run.StructuredOutput, c.structured);
    // Also holds for the cases that return the raw input, since these short texts stay under the
    // default limit.
    EXPECT_FALSE(s.RawCut);
  }
}

// The second line has an empty result and no usage, so it shows which fields a later result
// replaces and which it leaves alone.
TEST(StreamParse, ResultFillsCountsAndLaterResultsReplaceThem) {
  std::string out = lines({
      R"({"type":"result","result":"one","session_id":"s1","total_cost_usd":1.25,"num_turns":2,"usage":{"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":3,"cache_read_input_tokens":4}})",
      R"({"type":"result","result":"","session_id":"s2","total_cost_usd":0.75,"num_turns":5})",
  });
  StreamSummary s = parseStreamJSON(out);
  EXPECT_EQ(s.Run.Output, "one");  // the second result had no text
  EXPECT_EQ(s.Run.SessionID, "s2");
  // Replaced, not added up: the sum would be 2.00.
  EXPECT_DOUBLE_EQ(s.Run.CostUSD, 0.75);
  EXPECT_EQ(s.Run.NumTurns, 5);
  // Without usage the second line leaves the counts of the first.
  EXPECT_EQ(s.Run.InputTokens, 1);
  EXPECT_EQ(s.Run.OutputTokens, 2);
  EXPECT_EQ(s.Run.CacheCreationTokens, 3);
  EXPECT_EQ(s.Run.CacheReadTokens, 4);
}

// A resumed session's result line gives the whole session's cost in total_cost_usd; the
// run's own cost is what it used since the last result, over every model it used.
TEST(StreamParse, CostIsTheRunsOwnOnAResumedSession) {
  struct Case {
    std::string name;
    std::string line;
    double want;
  };
  // In the first case the two models' shares count, 0.0045 + 0.001 = 0.0055, and the session total
  // 0.009 is ignored. An empty member means a cost of 0, whereas an absent one falls back to
  // total_cost_usd, here 0.25.
  const Case cases[] = {
      {"resumed, two models",
       R"({"type":"result","total_cost_usd":0.009,"modelUsage":{"m":{"costUSD":0.009}},"model_usage_since_last_result":{"m":{"costUSD":0.0045},"h":{"costUSD":0.001}}})",
       0.0055},
      {"no model answered since the last result",
       R"({"type":"result","total_cost_usd":0.009,"model_usage_since_last_result":{}})", 0},
      {"older program without the member", R"({"type":"result","total_cost_usd":0.25})", 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares within a few units of floating-point precision, since the want value may differ in
    // the last bits from a sum of shares.
    EXPECT_DOUBLE_EQ(parseStreamJSON(lines({c.line})).Run.CostUSD, c.want);
  }
}

// A run killed before its result line still shows what its messages used; the result line,
// when it comes, gives the run's own totals instead.
TEST(StreamParse, UsageOfARunCutShortComesFromItsMessages) {
  const std::string m1a =
      R"({"type":"assistant","message":{"id":"m1","role":"assistant","content":[{"type":"text","text":"a"}],"usage":{"input_tokens":100,"output_tokens":10,"cache_read_input_tokens":7}}})";
  // The same message's next content block repeats (and updates) its usage.
  const std::string m1b =
      R"({"type":"assistant","message":{"id":"m1","role":"assistant","content":[{"type":"tool_use","name":"Write"}],"usage":{"input_tokens":100,"output_tokens":30,"cache_read_input_tokens":7}}})";
  const std::string m2 =
      R"({"type":"assistant","message":{"id":"m2","role":"assistant","content":[{"type":"text","text":"b"}],"usage":{"input_tokens":200,"output_tokens":5,"cache_creation_input_tokens":3}}})";
  const std::string result =
      R"({"type":"result","result":"done","usage":{"input_tokens":1000,"output_tokens":1}})";
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    int64_t in, out, cacheCreate, cacheRead;
    // True when the counts were gathered from messages without a result line's usage. It stays
    // false when there was no usage to gather.
    bool partial;
  };
  // Usage is kept per message id and then summed. m1b replaces m1a, so input is 100 + 200 = 300
  // and output 30 + 5 = 35; adding m1a as well would give 400 and 45. With the result line its own
  // totals stand, and the cache counts it omits become 0 instead of keeping 3 and 7 from the
  // messages.
  const Case cases[] = {
      {"cut after two messages", {m1a, m1b, m2}, 300, 35, 3, 7, true},
      {"cut in the middle of the first message", {m1a}, 100, 10, 0, 7, true},
      {"the result line's totals stand", {m1a, m1b, m2, result}, 1000, 1, 0, 0, false},
      {"no usage at all", {R"({"type":"system","session_id":"s"})"}, 0, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamSummary s = parseStreamJSON(lines(c.lines));
    EXPECT_EQ(s.Run.InputTokens, c.in);
    EXPECT_EQ(s.Run.OutputTokens, c.out);
    EXPECT_EQ(s.Run.CacheCreationTokens, c.cacheCreate);
    EXPECT_EQ(s.Run.CacheReadTokens, c.cacheRead);
    EXPECT_EQ(s.Run.UsagePartial, c.partial);
  }
}

// is_error decides, not the subtype, which says "success" here. The text goes to ErrorText and is
// still the output; a result without is_error leaves ErrorText empty.
TEST(StreamParse, ErrorResultTextIsKeptForTheErrorReport) {
  StreamSummary s = parseStreamJSON(lines(
      {R"({"type":"result","subtype":"success","is_error":true,"result":"Not logged in · Please run /login","session_id":"s"})"}));
  EXPECT_EQ(s.ErrorText, "Not logged in · Please run /login");
  EXPECT_EQ(s.Run.Output, "Not logged in · Please run /login");

  StreamSummary ok = parseStreamJSON(lines({R"({"type":"result","result":"fine"})"}));
  EXPECT_EQ(ok.ErrorText, "");
}

// One line of over 5 MiB (5 << 20 is 5,242,880 characters) must arrive complete, so a fixed line
// buffer would fail here.
TEST(StreamParse, LineOfSeveralMebibytes) {
  std::string big(5 << 20, 'z');
  // One different letter at a known place makes a shifted or reordered piece visible, which a run
  // of equal letters would hide.
  big[12345] = 'y';
  StreamSummary s = parseStreamJSON(lines(
      {assistantText("short"), R"({"type":"result","result":")" + big + R"(","session_id":"s"})"}));
  EXPECT_EQ(s.Run.Output, big);
}

// Fed line by line, the parser holds the raw text only while no text part has come, and
// only up to its limit.
TEST(StreamParse, RawFallbackIsCappedAndDroppedOnceTextArrives) {
  // Two lines of 100 letters plus a line feed each, 202 bytes together. A limit of 150 therefore
  // keeps the first line and 49 letters of the second: the cut falls at the byte, not at a line
  // end.
  std::string longPlain = std::string(100, 'a') + "\n" + std::string(100, 'b') + "\n";
  StreamSummary cut = parseStreamJSON(longPlain, 150);
  EXPECT_TRUE(cut.RawCut);
  EXPECT_EQ(cut.Run.Output, longPlain.substr(0, 150));

  // The limit is inclusive: text of exactly 202 bytes under a limit of 202 is not cut.
  StreamSummary fits = parseStreamJSON(longPlain, longPlain.size());
  EXPECT_FALSE(fits.RawCut);
  EXPECT_EQ(fits.Run.Output, longPlain);

  // Past the limit, then a text part: the text is the output and nothing is reported cut.
  StreamSummary text = parseStreamJSON(longPlain + assistantText("late") + "\n", 150);
  // The 202 bytes before this line had already passed the limit of 150, but the raw text no longer
  // matters once an assistant text exists.
  EXPECT_EQ(text.Run.Output, "late");
}

// Ties the two entry points together: feeding lines as they arrive must give the same result as
// parsing the finished text.
TEST(StreamParse, LinesFedOneByOneMatchTheWholeText) {
  std::string out = lines({kInit, kToolUse, assistantText("done"),
                           R"({"type":"result","result":"fin","session_id":"s9"})"});
  StreamParser p;
  size_t start = 0;
  // Stops at the last line feed, so an unterminated tail would not be fed; lines() guarantees
  // there is none.
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    // Passes the line without its line feed, as a view into `out`, which stays unchanged
    // throughout the loop.
    p.Line(std::string_view(out).substr(start, nl - start));
  }
  // Finish is called on an rvalue, so the parser may give up its contents and is not used again
  // afterwards.
  StreamSummary s = std::move(p).Finish(false);
  StreamSummary whole = parseStreamJSON(out);
  EXPECT_EQ(s.Run.Output, whole.Run.Output);
  EXPECT_EQ(s.Run.Output, "fin");
  EXPECT_EQ(s.Run.SessionID, "s9");
}

// The input is the raw JSON of a content member. A string is returned unquoted, and in a list only
// blocks of type "text" with a string text are joined. The rest gives "" and no error: empty
// input, null, a number, an empty list, or a text block whose text is 5.
TEST(ExtractText, Table) {
  struct Case {
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"null", ""},
      {R"("hello")", "hello"},
      {R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])", "ab"},
      {R"([{"type":"thinking","text":"hidden"},{"type":"text","text":"shown"}])", "shown"},
      {R"([])", ""},
      {R"(42)", ""},
      {R"([{"type":"text","text":5}])", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(extractText(c.content), c.want);
  }
}

}  // namespace
}  // namespace harbinet::llm
