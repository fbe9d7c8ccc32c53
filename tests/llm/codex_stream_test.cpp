// The codex event-stream parser over event sequences as the real program prints them.
#include "llm/codex_stream.h"

#include <gtest/gtest.h>

#include <string>

namespace harbinet::llm {
namespace {

using Strings = std::vector<std::string>;

// Lines recorded from codex 0.177.3 runs against a scripted model service.
const char* const kThread = R"({"type":"thread.started","thread_id":"01a28795-387e-7773"})";
const char* const kTurn = R"({"type":"turn.started"})";
// The command writes hello.txt, yet the first case expects Changed to stay false: a shell command
// that exits with 0 is not counted as a change, unlike a completed file_change or mcp_tool_call
// item.
const char* const kCommand =
    R"({"type":"item.completed","item":{"id":"item_0","type":"command_execution",)"
    R"("command":"/bin/bash -lc 'printf hi > hello.txt'","aggregated_output":"",)"
    R"("exit_code":0,"status":"completed"}})";
// Same command as kCommand, but it ends with exit code 1 and the words "Read-only file system" in
// its output. The expected rejection quotes the command, not this output.
const char* const kReadOnlyCommand =
    R"({"type":"item.completed","item":{"id":"item_0","type":"command_execution",)"
    R"("command":"/bin/bash -lc 'printf hi > hello.txt'","aggregated_output":)"
    R"("/bin/bash: line 1: hello.txt: Read-only file system\n","exit_code":1,"status":"failed"}})";
// Gives the counts of `measured`: 14 input, 4 of them cached, 6 output and 2 reasoning. The
// cache_write_input_tokens member has no counterpart in the expected value.
const char* const kUsage =
    R"({"type":"turn.completed","usage":{"input_tokens":14,"cached_input_tokens":4,)"
    R"("cache_write_input_tokens":0,"output_tokens":6,"reasoning_output_tokens":2}})";
// Arrives in the same item.completed envelope as an answer, so only the inner type "error" tells
// the two apart. It must end up neither in Output nor in FailureText.
const char* const kFallbackWarning =
    R"({"type":"item.completed","item":{"id":"item_0","type":"error","message":)"
    R"("Model metadata for `gpt-5-codex` not found. Defaulting to fallback metadata"}})";

// The text is pasted into the JSON unescaped, so it must hold no quotes, backslashes or control
// characters. The item id is fixed, so two messages of one case share it, and the later one must
// still replace the earlier.
std::string message(const std::string& text) {
  return R"({"type":"item.completed","item":{"id":"item_9","type":"agent_message","text":")" +
         text + R"("}})";
}

// Ends the last line with a line feed too, so the table never covers an unterminated tail;
// ThreadIDAndUnterminatedLastLine builds its input by hand for that reason.
std::string join(const Strings& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Each case runs a whole stream through parseCodexJSON and compares every summary field but
// ThreadID, so a line that wrongly touches an unrelated field fails as well.
TEST(ParseCodexJSON, Sequences) {
  struct Case {
    std::string name;
    Strings lines;
    std::string output;
    // Tells an empty answer from no answer: both leave output at "", but message("") as the last
    // message gives true and a stream without an agent_message gives false.
    bool haveMessage;
    // A `{}` in the table means nullopt, that is, no readable turn.completed line came. That
    // differs from a CodexUsage of zeros, which would compare unequal.
    std::optional<CodexUsage> usage;
    // The message of turn.failed ranks above plain error events on both sides of it:
    // "Reconnecting... 1/5" before and "afterwards" after both lose. With no turn.failed, the
    // error event supplies the text.
    std::string failure;
    // In stream order, one entry for each refused action. The wording depends on the item: a
    // command is quoted, a file change gets a fixed sentence, and an MCP call passes on its own
    // error message.
    Strings rejections;
    // True only in the case where a file change and an MCP call completed; the same two items with
    // status "failed" leave it false and go to rejections instead.
    bool changed;
  };
  // Shared by the cases that include kUsage. The case with two turn.completed lines expects 40,
  // 10, 9 and 3, not sums such as 14 + 40 = 54, since the later turn's counts replace the earlier
  // ones.
  const CodexUsage measured{.input = 14, .cached = 4, .output = 6, .reasoning = 2};
  const std::vector<Case> cases = {
      {"a command, then the answer",
       {kThread, kTurn, kCommand, message("all done"), kUsage},
       "all done",
       true,
       measured,
       "",
       {},
       false},
      {"the last of two messages",
       {kThread, message("let me look"), kCommand, message("finished"), kUsage},
       "finished",
       true,
       measured,
       "",
       {},
       false},
      {"an empty last message still counts",
       {message("first"), message("")},
       "",
       true,
       {},
       "",
       {},
       false},
      {"no message: no output", {kThread, kTurn, kUsage}, "", false, measured, "", {}, false},
      {"a warning item is not the answer",
       {kThread, kFallbackWarning, kTurn, message("ok"), kUsage},
       "ok",
       true,
       measured,
       "",
       {},
       false},
      {"the later turn replaces the earlier counts",
       {kUsage, R"({"type":"turn.completed","usage":{"input_tokens":40,"cached_input_tokens":10,)"
                R"("output_tokens":9,"reasoning_output_tokens":3}})"},
       "",
       false,
       CodexUsage{.input = 40, .cached = 10, .output = 9, .reasoning = 3},
       "",
       {},
       false},
      {"a failed turn gives its reason over the errors before it",
       {kThread, kTurn, R"({"type":"error","message":"Reconnecting... 1/5"})",
        R"({"type":"error","message":"unexpected status 401 Unauthorized: bad key"})",
        R"({"type":"turn.failed","error":{"message":"unexpected status 401 Unauthorized: bad key"}})",
        R"({"type":"error","message":"afterwards"})"},
       "",
       false,
       {},
       "unexpected status 401 Unauthorized: bad key",
       {},
       false},
      {"an error event alone is the reason",
       {R"({"type":"error","message":"Connection failed: error sending request"})"},
       "",
       false,
       {},
       "Connection failed: error sending request",
       {},
       false},
      {"writes the read-only sandbox refused",
       {kThread, kReadOnlyCommand,
        R"({"type":"item.completed","item":{"id":"item_1","type":"file_change",)"
        R"("changes":[{"path":"/w/a.txt","kind":"add"}],"status":"failed"}})",
        R"({"type":"item.completed","item":{"id":"item_2","type":"mcp_tool_call","server":)"
        R"("keldra","tool":"record_note","arguments":{},"result":null,"error":{"message":)"
        R"("MCP tool call cancelled: interactive approval is unavailable in exec mode"},)"
        R"("status":"failed"}})",
        message("could not write"), kUsage},
       "could not write",
       true,
       measured,
       "",
       {"the read-only sandbox refused the command /bin/bash -lc 'printf hi > hello.txt'",
        "a file change (apply_patch) was refused",
        "MCP tool call cancelled: interactive approval is unavailable in exec mode"},
       false},
      {"a completed file change and MCP call change something",
       {R"({"type":"item.completed","item":{"id":"item_1","type":"file_change",)"
        R"("changes":[{"path":"/w/a.txt","kind":"add"}],"status":"completed"}})",
        R"({"type":"item.completed","item":{"id":"item_2","type":"mcp_tool_call","server":)"
        R"("keldra","tool":"record_note","arguments":{},"result":{"content":[]},)"
        R"("error":null,"status":"completed"}})"},
       "",
       false,
       {},
       "",
       {},
       true},
      {"garbage, blank lines and odd shapes are skipped",
       {"not json", "   ", R"({"type":"item.completed","item":"text"})",
        R"({"type":"turn.completed","usage":"many"})", R"([1,2])", kThread, message("fine")},
       "fine",
       true,
       {},
       "",
       {},
       false},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, since the checks below share the same lines for the
    // whole table.
    SCOPED_TRACE(c.name);
    CodexStreamSummary s = parseCodexJSON(join(c.lines));
    EXPECT_EQ(s.Output, c.output);
    EXPECT_EQ(s.HaveMessage, c.haveMessage);
    EXPECT_EQ(s.Usage, c.usage);
    EXPECT_EQ(s.FailureText, c.failure);
    // Compares as vectors, so order and number of the refusals count, not just their presence.
    EXPECT_EQ(s.Rejections, c.rejections);
    EXPECT_EQ(s.Changed, c.changed);
  }
}

// A second thread.started with an empty id must not wipe the id already found, and the last
// message must be read even though no line feed ends it, as when the program stops right after
// writing.
TEST(ParseCodexJSON, ThreadIDAndUnterminatedLastLine) {
  CodexStreamSummary s =
      parseCodexJSON(std::string(kThread) + "\n" + R"({"type":"thread.started","thread_id":""})" +
                     "\n" + message("tail without line feed"));
  EXPECT_EQ(s.ThreadID, "01a28795-387e-7773");
  EXPECT_EQ(s.Output, "tail without line feed");
}

}  // namespace
}  // namespace harbinet::llm
