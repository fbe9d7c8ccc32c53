// The Claude provider against the fake agent installed as `claude` on PATH: what the agent
// received, what the provider read back, and every way a run can end.
#include "llm/claude_cli.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/process.h"
#include "llm/arg_limits.h"
#include "llm/log_capture.h"
#include "testing/fake_agent.h"
#include "testing/process_state.h"
#include "testing/temp_dir.h"

namespace harbinet::llm {
namespace {

using namespace std::chrono_literals;
using harbinet::testing::FakeAgent;
using harbinet::testing::ScopedEnv;
using harbinet::testing::TempDir;
using harbinet::testing::WriteFile;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

// The deny floor as a vector, so that expected lists can be spliced from it and follow the
// constant when it changes. Its order matters to the tests below: they drop the first entry by
// position wherever the caller has already named Bash(gh pr merge:*), so that entry has to stay
// first.
Strings floorList() { return Strings(std::begin(SafeToolDenyFloor), std::end(SafeToolDenyFloor)); }

// Joins the parts in the order given and keeps repeats, so an expected list shows a duplicate if
// the test writes one.
Strings concat(std::initializer_list<Strings> parts) {
  Strings out;
  for (const Strings& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The template carries no KELDRA_MCP_ALLOWLIST, so finding that variable in what the agent saw
// proves the provider added it. The key ends in WXYZ because the fake logs secrets masked down to
// their last four characters.
const char* const kMcpTemplate = R"({"mcpServers": {"keldra": {"command": "uvx",
    "args": ["harbinet-mcp"], "env": {"KELDRA_API_URL": "http://127.0.0.1:9",
    "KELDRA_API_KEY": "kld_agent_key_WXYZ"}}}})";

// Members are built from top to bottom and destroyed in reverse, and the fixture relies on it:
// tmp_ must exist before tmpdir_ takes its path, and the environment is restored before the
// directories it names are removed.
class ClaudeTest : public ::testing::Test {
 protected:
  // The body runs after every member is built, so conf_ already exists when the template is
  // written. ClaudeBin is a bare name and is looked up on PATH, which is how a run reaches the
  // fake.
  ClaudeTest() {
    WriteFile(mcpPath(), kMcpTemplate, 0600);
    claude_.ClaudeBin = "claude";
  }

  std::string mcpPath() const { return conf_.sub("mcp.json"); }

  // The background context is not cancelled by anything, so a run started here ends by itself. The
  // cancellation test calls Execute directly with a context of its own.
  Execution run(std::string_view prompt, const Options& opts) {
    return claude_.Execute(base::Context::background(), prompt, opts);
  }

  // The script stays in force until it is replaced: a test may set it once and run several times,
  // while a table with one script per case has to set it before each run.
  void scenario(const Json& s) { fake_.setScenario(s); }

  FakeAgent fake_;
  TempDir conf_;
  TempDir work_;
  TempDir tmp_;
  // Set after every other temporary directory is made, so that only the provider's own
  // files land in tmp_.
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  // Runs here are root in containers; the bypass cases need the agent's sandbox switch.
  ScopedEnv sandbox_{"IS_SANDBOX", "1"};
  // Unsets a key that the developer's shell may hold, so the tests behave the same on every
  // machine. The environment test sets the variable again in its own scope.
  ScopedEnv inheritedKey_{"ANTHROPIC_API_KEY", std::nullopt};
  LogCapture logs_;
  ClaudeCLI claude_;
};

TEST(ClaudeCLIContract, NameAndCapabilities) {
  ClaudeCLI c;
  EXPECT_EQ(c.Name(), "claude-cli");
  // The struct is compared as a whole, so a capability that is wrongly claimed fails just like one
  // that is missing.
  EXPECT_EQ(c.Capabilities(), (Capabilities{.StructuredOutput = true,
                                            .CostUSD = true,
                                            .Tokens = true,
                                            .SessionResume = true,
                                            .NativeMCP = true,
                                            .AutoCommits = false,
                                            .BudgetCap = true}));
  EXPECT_TRUE(c.SupportsResume());
  EXPECT_TRUE(c.SupportsCostTracking());
  EXPECT_TRUE(c.SupportsToolConfig());
  // The cast starts from the base type because that is how a caller holding only a Provider would
  // find out that it can report capabilities.
  const Provider& p = c;
  EXPECT_NE(dynamic_cast<const CapabilityProvider*>(&p), nullptr);
}

// The order of the merged list is part of the contract: the caller's entries come first in their
// own order, then those floor entries the caller did not name.
TEST(MergeDenyList, Table) {
  const Strings floor = floorList();
  struct Case {
    std::string name;
    Strings given;
    Strings want;
  };
  // In the second case X, Bash(gh pr merge:*), X loses its last X, and the floor's first entry is
  // left out because the caller already gave it, so the expected rest begins at floor.begin() + 1.
  // In the third case the lower-case spelling is a different string, so the whole floor still
  // follows it.
  const Case cases[] = {
      {"floor alone", {}, floor},
      {"caller's first, repeats removed, floor entries not repeated",
       {"X", "Bash(gh pr merge:*)", "X"},
       concat({{"X", "Bash(gh pr merge:*)"}, Strings(floor.begin() + 1, floor.end())})},
      {"comparison is exact", {"bash(gh pr merge:*)"}, concat({{"bash(gh pr merge:*)"}, floor})},
      {"whole floor given in another order", Strings(floor.rbegin(), floor.rend()),
       Strings(floor.rbegin(), floor.rend())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MergeDenyList(c.given), c.want);
  }
}

// The argument vector the agent received, for options against what the fake logged.
TEST_F(ClaudeTest, ArgumentLists) {
  const Strings floor = floorList();
  // What precedes the options when the prompt sits directly after -p. The last case cannot use it,
  // since its prompt moves to the end and its prefix is spelled out.
  const Strings head = {"claude", "-p", "do it", "--verbose", "--output-format", "stream-json"};
  struct Case {
    std::string name;
    std::string prompt;
    Options opts;
    Strings want;
  };
  // Each expected list fixes the order as well as the content. The empty WorkingDir and
  // MCPConfigPath add no argument, the second WebFetch disappears, and 2.5 becomes "2.50". A
  // budget of 0.125 is exact in binary and so a true tie between two decimals; the expected "0.12"
  // is the even neighbour. One --disallowedTools takes the whole deny list, while every allowed
  // tool and context directory repeats its option.
  const std::vector<Case> cases = {
      {"only a prompt", "do it", {}, concat({head, {"--disallowedTools"}, floor})},
      {"every option in its place",
       "do it",
       {.SystemPrompt = "be brief",
        .Model = "opus",
        .MaxBudgetUSD = 2.5,
        .WorkingDir = "",
        .AllowedTools = {"Edit", "Bash(git status:*)"},
        .OutputSchema = R"({"type":"object"})",
        .MCPConfigPath = "",
        .PermissionMode = "plan",
        .DisallowedTools = {"WebFetch", "Bash(gh pr merge:*)", "WebFetch"},
        .ResumeSessionID = "sess-1",
        .ContextDirs = {"/srv/a", "/srv/b"}},
       concat({head,
               {"--model", "opus", "--system-prompt", "be brief", "--max-budget-usd", "2.50",
                "--json-schema", R"({"type":"object"})", "--permission-mode", "plan",
                "--disallowedTools", "WebFetch", "Bash(gh pr merge:*)"},
               Strings(floor.begin() + 1, floor.end()),
               {"--allowedTools", "Edit", "--allowedTools", "Bash(git status:*)", "--resume",
                "sess-1", "--add-dir", "/srv/a", "--add-dir", "/srv/b"}})},
      {"bypass wins over the configured mode, once",
       "do it",
       {.MaxBudgetUSD = 0, .PermissionMode = "plan", .DangerouslySkipPermissions = true},
       concat({head, {"--permission-mode", "bypassPermissions", "--disallowedTools"}, floor})},
      {"a budget of zero or less is no budget",
       "do it",
       {.MaxBudgetUSD = -1},
       concat({head, {"--disallowedTools"}, floor})},
      {"budget rounds to two decimals",
       "do it",
       {.MaxBudgetUSD = 0.125},
       concat({head, {"--max-budget-usd", "0.12", "--disallowedTools"}, floor})},
      // The program refuses "0.00" ("must be a number greater than 0"), so a positive cap
      // that two decimals would round away is passed exactly.
      {"a budget below half a cent is not rounded to zero",
       "do it",
       {.MaxBudgetUSD = 0.004},
       concat({head, {"--max-budget-usd", "0.004", "--disallowedTools"}, floor})},
      // Front matter would be read as an unknown option; after "--" it is the prompt.
      {"a prompt that begins with a dash comes last, after --",
       "---\nrole: implement\n---\nWrite it.",
       {.AllowedTools = {"Edit"}},
       concat({{"claude", "-p", "--verbose", "--output-format", "stream-json", "--disallowedTools"},
               floor,
               {"--allowedTools", "Edit", "--", "---\nrole: implement\n---\nWrite it."}})},
  };
  // Counts the agent's starts. Each case starts it once and the assertions stop the test at the
  // first failed run, so n keeps matching the number of the fake's record.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Execution e = run(c.prompt, c.opts);
    ASSERT_TRUE(e.ok()) << e.error->message();
    Json inv = fake_.invocation(++n);
    ASSERT_TRUE(inv.is_object());
    EXPECT_EQ(inv["argv"].get<Strings>(), c.want);
    EXPECT_EQ(inv["prompt"], c.prompt);
    // The fake records command lines it refuses, so an empty list shows that the vector was
    // acceptable to it and not merely equal to the expected text.
    EXPECT_TRUE(fake_.records("refused").empty());
  }
}

// Without "--" the same prompt is refused the way the real program refuses it, so the
// placement above is what lets it through.
TEST_F(ClaudeTest, FakeRefusesADashPromptInItsPlace) {
  // The fake is started directly, without the provider, because the provider would move such a
  // prompt behind "--" and the refusal could not be seen.
  base::ProcessOutcome out = base::run_process(
      base::Context::background(),
      {.program = "claude", .args = {"-p", "---x", "--verbose", "--output-format", "stream-json"}});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.stderr_tail, "error: unknown option '---x'\n");
  // And a prompt after a several-valued option is taken as one of its values.
  out = base::run_process(base::Context::background(),
                          {.program = "claude",
                           .args = {"-p", "--verbose", "--output-format", "stream-json",
                                    "--allowedTools", "Edit", "the prompt"}});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_NE(out.stderr_tail.find("Input must be provided"), std::string::npos) << out.stderr_tail;
}

TEST_F(ClaudeTest, EnvironmentWorkingDirectoryAndInput) {
  // Overrides the fixture's unset variable for this test, so there is an inherited key for the
  // provider to remove.
  ScopedEnv inherited("ANTHROPIC_API_KEY", "inherited-key-AAAA");
  // An unrelated variable that has to arrive unchanged: the provider takes out the key and does
  // not start the agent with an empty environment.
  ScopedEnv marker("HARBINET_CLAUDE_TEST_MARK", "passed-through");
  struct Case {
    std::string name;
    std::string key;
    std::optional<std::string> seen;  // the masked value the agent logged, nullopt: absent
  };
  // The fake's mask keeps the last four characters, so configured-key-BBBB is logged as ***BBBB.
  // The differing tails AAAA and BBBB tell which of the two keys arrived.
  const Case cases[] = {
      {"the inherited key never reaches the agent", "", std::nullopt},
      {"the configured key replaces it", "configured-key-BBBB", "***BBBB"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Execution e = run("hi", {.WorkingDir = work_.path().string(), .AnthropicAPIKey = c.key});
    ASSERT_TRUE(e.ok()) << e.error->message();
    Json inv = fake_.invocation(++n);
    const Json& env = inv["env"];
    // Absence needs a check of its own, since value() with an empty default gives the same answer
    // for a missing variable and an empty one.
    if (c.seen) {
      EXPECT_EQ(env.value("ANTHROPIC_API_KEY", ""), *c.seen);
    } else {
      EXPECT_FALSE(env.contains("ANTHROPIC_API_KEY")) << env.dump();
    }
    EXPECT_EQ(env.value("HARBINET_CLAUDE_TEST_MARK", ""), "passed-through");
    EXPECT_EQ(inv["cwd"], work_.path().string());
    // With the null device as input the agent reads end of file at once and cannot wait on, or
    // consume, the terminal of whoever started the run.
    EXPECT_EQ(inv["stdin_type"], "null device");
    EXPECT_EQ(inv["stdin"], "");
    // getpgrp() is the test's own group. Cancellation kills the agent's whole group, so sharing
    // one would take the caller down with it.
    EXPECT_NE(inv["pgid"], getpgrp()) << "the agent runs in a process group of its own";
  }
}

TEST_F(ClaudeTest, PerRunMcpCopyIsPrivateNarrowedAndRemoved) {
  Execution e =
      run("hi", {.AllowedTools = {"mcp__keldra__get_card", "Edit", "mcp__keldra__add_note"},
                 .MCPConfigPath = mcpPath()});
  ASSERT_TRUE(e.ok()) << e.error->message();
  Json inv = fake_.invocation(1);
  ASSERT_EQ(inv["mcp_configs"].size(), 1u);
  // The fake recorded the file's path, modes and content while it ran. That record is the only way
  // to inspect the copy, because it is gone by the time Execute returns.
  const Json& seen = inv["mcp_configs"][0];
  const std::string path = seen["path"];
  EXPECT_NE(path, mcpPath());
  EXPECT_TRUE(seen["exists"].get<bool>());
  EXPECT_EQ(seen["mode"], "0600");
  EXPECT_EQ(seen["dir_mode"], "0700");
  // The copy lies two levels below TMPDIR, in a directory of its own with mode 0700, so other
  // users cannot even list it.
  EXPECT_EQ(std::filesystem::path(path).parent_path().parent_path(), tmp_.path());
  const Json& env = seen["content"]["mcpServers"]["keldra"]["env"];
  // The mcp__keldra__ prefix is cut off and the caller's order kept: mcp__keldra__get_card gives
  // get_card, mcp__keldra__add_note gives add_note, and Edit is left out because it is not a tool
  // of this server.
  EXPECT_EQ(env["KELDRA_MCP_ALLOWLIST"], "get_card,add_note");
  EXPECT_EQ(env["KELDRA_API_KEY"], "***WXYZ");
  Strings argv = inv["argv"].get<Strings>();
  auto at = std::find(argv.begin(), argv.end(), "--mcp-config");
  ASSERT_NE(at, argv.end());
  EXPECT_EQ(*(at + 1), path);
  EXPECT_EQ(*(at + 2), "--strict-mcp-config");

  EXPECT_FALSE(std::filesystem::exists(path));
  // Checking the parent as well catches a cleanup that deletes the file but leaves its private
  // directory behind.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
  auto starting = logs_.find("claude -p starting");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0].attrs["mcp_config"], path);
}

// Without allowed tools there is nothing to narrow, so no copy is made and the agent gets the
// configured path itself, its environment block without an allow list.
TEST_F(ClaudeTest, ConfiguredMcpFileIsUsedAsItIsWithoutAllowedTools) {
  Execution e = run("hi", {.MCPConfigPath = mcpPath()});
  ASSERT_TRUE(e.ok()) << e.error->message();
  Json inv = fake_.invocation(1);
  ASSERT_EQ(inv["mcp_configs"].size(), 1u);
  EXPECT_EQ(inv["mcp_configs"][0]["path"], mcpPath());
  EXPECT_FALSE(inv["mcp_configs"][0]["content"]["mcpServers"]["keldra"]["env"].contains(
      "KELDRA_MCP_ALLOWLIST"));
}

TEST_F(ClaudeTest, McpCopyFailureStartsNothing) {
  WriteFile(conf_.sub("bad.json"), R"({"servers": {}})");
  Execution e = run("hi", {.AllowedTools = {"Edit"}, .MCPConfigPath = conf_.sub("bad.json")});
  // There is no result at all here, unlike a failed start, which still returns one. Callers must
  // therefore look at the error before they touch the result.
  EXPECT_FALSE(e.result.has_value());
  ASSERT_TRUE(e.error.has_value());
  EXPECT_EQ(e.error->message(), "mcp-config materialize: mcp template missing mcpServers");
  EXPECT_TRUE(fake_.records("invocation").empty());
}

TEST_F(ClaudeTest, StreamBecomesTheResult) {
  Json structured = {{"status", "done"}, {"summary", "wrote a.txt"}};
  // Each step is an object with a single key that names its kind. write_file has a relative path
  // and lands in the agent's working directory, which is why a.txt is later read from work_. The
  // four token counts all differ, so a swapped field cannot go unnoticed.
  scenario({{"session_id", "sess-42"},
            {"steps",
             {{{"system_init", Json::object()}},
              {{"tool_use", {{"name", "Write"}, {"input", {{"file_path", "a.txt"}}}}}},
              {{"write_file", {{"path", "a.txt"}, {"content", "hello\n"}}}},
              {{"tool_result", "File created"}},
              {{"assistant", "I wrote the file."}},
              {{"result",
                {{"structured_output", structured},
                 {"total_cost_usd", 0.4321},
                 {"num_turns", 4},
                 {"usage",
                  {{"input_tokens", 11},
                   {"output_tokens", 22},
                   {"cache_creation_input_tokens", 33},
                   {"cache_read_input_tokens", 44}}}}}}}}});
  struct Case {
    std::string name;
    std::string schema;
    std::string output;
    std::string structured;
  };
  // Both cases replay the same stream, and only the schema differs. With one, the result line's
  // structured_output becomes Output as well as StructuredOutput; without one, that field is
  // ignored and the assistant's text is the output.
  const Case cases[] = {
      {"with a schema the answer is structured too", R"({"type":"object"})", structured.dump(),
       structured.dump()},
      {"without a schema the text is the answer", "", "I wrote the file.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Execution e =
        run("write a.txt", {.WorkingDir = work_.path().string(), .OutputSchema = c.schema});
    ASSERT_TRUE(e.ok()) << e.error->message();
    ASSERT_TRUE(e.result.has_value());
    const Result& r = *e.result;
    EXPECT_EQ(r.Output, c.output);
    EXPECT_EQ(r.StructuredOutput, c.structured);
    EXPECT_EQ(r.SessionID, "sess-42");
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_DOUBLE_EQ(r.CostUSD, 0.4321);
    EXPECT_EQ(r.NumTurns, 4);
    EXPECT_EQ(r.InputTokens, 11);
    EXPECT_EQ(r.OutputTokens, 22);
    EXPECT_EQ(r.CacheCreationTokens, 33);
    EXPECT_EQ(r.CacheReadTokens, 44);
    EXPECT_GT(r.Duration.count(), 0);
    EXPECT_FALSE(r.Error.has_value());
    EXPECT_EQ(testing::ReadFile(work_.sub("a.txt")), "hello\n");
  }
  auto done = logs_.find("claude -p completed");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1].attrs["session_id"], "sess-42");
  EXPECT_EQ(done[1].attrs["output_len"], std::to_string(std::string("I wrote the file.").size()));
  EXPECT_EQ(done[1].attrs["exit_code"], "0");
  EXPECT_EQ(done[1].attrs["cost_usd"], "0.4321");
  EXPECT_EQ(done[1].attrs["tokens_in"], "11");
  EXPECT_EQ(done[1].attrs["tokens_out"], "22");
  EXPECT_TRUE(done[1].attrs["duration"].ends_with("s"));
}

TEST_F(ClaudeTest, DenyListIsLogged) {
  // With no entries from the caller the floor is still applied, and the log names its source as
  // floor-backstop. One entry of the caller's is enough to turn that into merged.
  ASSERT_TRUE(run("x", {.DisallowedTools = {}}).ok());
  ASSERT_TRUE(run("x", {.DangerouslySkipPermissions = true, .DisallowedTools = {"WebFetch"}}).ok());
  auto deny = logs_.find("claude session deny-list (review-gate protection)");
  ASSERT_EQ(deny.size(), 2u);
  EXPECT_EQ(deny[0].attrs["deny_source"], "floor-backstop");
  EXPECT_EQ(deny[0].attrs["skip_permissions"], "false");
  EXPECT_EQ(deny[1].attrs["deny_source"], "merged");
  EXPECT_EQ(deny[1].attrs["skip_permissions"], "true");
  // The list is logged in brackets with spaces between entries, in the merged order: the caller's
  // WebFetch, then the floor.
  EXPECT_TRUE(deny[1].attrs["deny"].starts_with("[WebFetch Bash(gh pr merge:*)"));
}

TEST_F(ClaudeTest, FailedRuns) {
  // Numbered lines make the text differ from place to place, so a tail cut at the wrong offset
  // would not compare equal. The last line is cut to make exactly 70,000 bytes.
  const std::string bigErr = [] {
    std::string s;
    for (int i = 0; s.size() < 70000; ++i) s += "line " + std::to_string(i) + " of a long stderr\n";
    return s.substr(0, 70000);
  }();
  struct Case {
    std::string name;
    Json scenario;
    int exitCode;
    std::string error;
    std::string output;
  };
  // The reason after the exit code is standard error if there is any, otherwise the text of the
  // result line, otherwise nothing, as with status 127. In the first case the result line's text
  // is empty, so the assistant's "half done" stays as the output. Of 70,000 bytes the first 70,000
  // - 65,536 = 4,464 are dropped.
  const Case cases[] = {
      {"non-zero exit carries the standard-error tail, the stream keeps its partial output",
       {{"steps",
         {{{"assistant", "half done"}},
          {{"result", {{"structured_output", {{"a", 1}}}, {"text", ""}, {"total_cost_usd", 0.2}}}},
          {{"stderr", "boom\n"}}}},
        {"exit_code", 3}},
       3,
       "claude exited with code 3: boom\n",
       "half done"},
      {"a login failure says why only in the result line",
       {{"steps",
         {{{"result", {{"is_error", true}, {"text", "Not logged in · Please run /login"}}}}}},
        {"exit_code", 1}},
       1,
       "claude exited with code 1: Not logged in · Please run /login",
       "Not logged in · Please run /login"},
      {"70,000 bytes of standard error keep the last 65,536 behind the truncation line",
       {{"steps", {{{"stderr", bigErr}}}}, {"exit_code", 2}},
       2,
       "claude exited with code 2: [stderr truncated to 65536 bytes]\n" +
           bigErr.substr(70000 - 65536),
       ""},
      {"exit status 127 is an exit, not a start failure",
       {{"steps", Json::array()}, {"exit_code", 127}},
       127,
       "claude exited with code 127: ",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scenario(c.scenario);
    // A schema is passed in every case so that the empty StructuredOutput below means something:
    // the first script does deliver a structured answer, and the failure discards it.
    Execution e = run("go", {.OutputSchema = R"({"type":"object"})"});
    ASSERT_TRUE(e.error.has_value());
    ASSERT_TRUE(e.result.has_value());
    EXPECT_EQ(e.error->message(), c.error);
    EXPECT_EQ(e.result->Error->message(), c.error);
    EXPECT_EQ(e.result->ExitCode, c.exitCode);
    EXPECT_EQ(e.result->Output, c.output);
    EXPECT_EQ(e.result->StructuredOutput, "") << "a failed run has no structured answer";
  }
}

// A failed start leaves ExitCode at 0, since no process ever had a status. The exit code alone
// does not show success; the error has to be checked.
TEST_F(ClaudeTest, MissingProgramIsAStartFailure) {
  claude_.ClaudeBin = "no-such-claude";
  Execution e = run("go", {});
  ASSERT_TRUE(e.result.has_value());
  ASSERT_TRUE(e.error.has_value());
  EXPECT_EQ(e.error->message(),
            "failed to run claude: exec: \"no-such-claude\": executable file not found in $PATH");
  EXPECT_EQ(e.result->ExitCode, 0);
  EXPECT_EQ(e.result->Output, "");
}

TEST_F(ClaudeTest, RootRefusalOfBypassedPermissions) {
  // Hides the fixture's IS_SANDBOX=1, which otherwise lets the bypass through for root.
  ScopedEnv noSandbox("IS_SANDBOX", std::nullopt);
  Execution e = run("go", {.DangerouslySkipPermissions = true});
  // The refusal depends on the effective user, so the test expects either outcome and can run both
  // in a container as root and under an ordinary account.
  if (geteuid() == 0) {
    ASSERT_TRUE(e.error.has_value());
    EXPECT_EQ(e.error->message(),
              "claude exited with code 1: --dangerously-skip-permissions cannot be used with "
              "root/sudo privileges for security reasons\n");
  } else {
    EXPECT_TRUE(e.ok()) << e.error->message();
  }
}

TEST_F(ClaudeTest, ResumeSessionContinuesTheGivenSession) {
  // The options are left empty, so the session id in the argument list can only have come from the
  // method's own parameter.
  Execution e = claude_.ResumeSession(base::Context::background(), "sess-old", "more", {});
  ASSERT_TRUE(e.ok()) << e.error->message();
  Strings argv = fake_.invocation(1)["argv"].get<Strings>();
  auto at = std::find(argv.begin(), argv.end(), "--resume");
  ASSERT_NE(at, argv.end());
  EXPECT_EQ(*(at + 1), "sess-old");
  EXPECT_EQ(e.result->SessionID, "sess-old");
}

TEST_F(ClaudeTest, OversizedArgumentsAreRefusedBeforeTheStart) {
  // The longest string that fits is limit - 1 bytes, as the terminating zero byte takes one too. A
  // prompt of exactly limit bytes is therefore the smallest that must be refused.
  const size_t limit = maxArgumentBytes();
  struct Case {
    std::string name;
    std::string prompt;
    Options opts;
    std::string error;
  };
  const std::string big(limit, 'p');
  const std::string chunk(limit / 2, 't');
  // Each chunk is half the limit and passes on its own, while together they exceed twice ARG_MAX.
  // With an ARG_MAX of 2,097,152 and a limit of 131,072, for example, that is 4,194,304 / 65,536 +
  // 1 = 65 chunks.
  Strings many(2 * sysconf(_SC_ARG_MAX) / chunk.size() + 1, chunk);
  const std::vector<Case> cases = {
      {"a prompt over the limit names its size",
       big,
       {},
       "failed to run claude: prompt is " + std::to_string(limit) + " bytes, more than the " +
           std::to_string(limit - 1) + " bytes the system allows for one argument"},
      {"a dash prompt over the limit too",
       "-" + big,
       {},
       "failed to run claude: prompt is " + std::to_string(limit + 1) + " bytes, more than the " +
           std::to_string(limit - 1) + " bytes the system allows for one argument"},
      {"another argument is named by its option",
       "ok",
       {.SystemPrompt = big},
       "failed to run claude: --system-prompt value is " + std::to_string(limit) +
           " bytes, more than the " + std::to_string(limit - 1) +
           " bytes the system allows for one argument"},
      {"all arguments together", "ok", {.AllowedTools = many}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Execution e = run(c.prompt, c.opts);
    ASSERT_TRUE(e.error.has_value());
    ASSERT_TRUE(e.result.has_value());
    // An empty expected text marks the case of the total size. That number includes the
    // environment and varies between machines, so only the beginning and end of the message are
    // compared.
    if (c.error.empty()) {
      EXPECT_TRUE(
          e.error->message().starts_with("failed to run claude: arguments and environment take "))
          << e.error->message();
      EXPECT_TRUE(e.error->message().ends_with(" bytes the system allows for a new program"));
    } else {
      EXPECT_EQ(e.error->message(), c.error);
    }
    EXPECT_EQ(e.result->ExitCode, 0);
  }
  // This has to come before the run that fits, which does start the agent and relies on being
  // invocation 1.
  EXPECT_TRUE(fake_.records("invocation").empty());

  // One byte less fits: the whole prompt reaches the agent.
  std::string fits(limit - 1, 'f');
  Execution e = run(fits, {});
  ASSERT_TRUE(e.ok()) << e.error->message();
  EXPECT_EQ(fake_.invocation(1)["prompt"].get<std::string>().size(), limit - 1);
}

// A line longer than the read limit is skipped without holding it; the rest of the stream
// still counts.
TEST_F(ClaudeTest, OverlongLineIsSkipped) {
  scenario({{"steps",
             {{{"raw", std::string(kMaxStreamLine + 100, 'x')}},
              {{"assistant", "after the flood"}},
              {{"result", Json::object()}}}}});
  Execution e = run("go", {});
  ASSERT_TRUE(e.ok()) << e.error->message();
  EXPECT_EQ(e.result->Output, "after the flood");
  auto warned = logs_.find("claude output lines longer than the limit were skipped");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].attrs["lines"], "1");
}

// Ending the context mid-run kills the agent's whole process group and returns at once,
// even when a process that left the group still holds the output pipe.
TEST_F(ClaudeTest, CancellationMidRun) {
  // The first sleep stays in the agent's process group and the second leaves it through a new
  // session. The agent then sleeps itself, so nothing but the cancellation can end the run soon.
  scenario({{"steps",
             {{{"assistant", "working"}},
              {{"spawn", {{"argv", {"sleep", "60"}}}}},
              {{"spawn", {{"argv", {"sleep", "60"}}, {"new_session", true}}}},
              {{"sleep_ms", 60000}}}}});
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  std::chrono::steady_clock::time_point canceledAt;
  // Waits until both children are recorded; cancelling earlier could end the run before there was
  // anything to clean up. The time is taken just before cancel(), so the measured delay covers the
  // whole shutdown.
  std::jthread canceler([&, cancel = cancel](std::stop_token stop) {
    while (!stop.stop_requested() && fake_.records("spawned").size() < 2) {
      std::this_thread::sleep_for(5ms);
    }
    canceledAt = std::chrono::steady_clock::now();
    cancel();
  });
  Execution e =
      claude_.Execute(ctx, "go", {.AllowedTools = {"mcp__keldra__*"}, .MCPConfigPath = mcpPath()});
  auto returnedAt = std::chrono::steady_clock::now();
  // Joining first makes the canceler's write to canceledAt visible here; reading it earlier would
  // be a data race.
  canceler.join();

  // Records come in the order of the script: index 0 is the sleep inside the group, index 1 the
  // one in a session of its own.
  std::vector<int> spawned;
  for (const Json& r : fake_.records("spawned")) spawned.push_back(r["pid"].get<int>());
  ASSERT_EQ(spawned.size(), 2u);
  // The one that left the group is the test's to end.
  kill(spawned[1], SIGKILL);

  // Five seconds leaves room for a slow machine, yet is far below the 60 seconds for which the
  // detached sleep would hold the pipe open.
  EXPECT_LT(returnedAt - canceledAt, 5s);
  ASSERT_TRUE(e.error.has_value());
  ASSERT_TRUE(e.result.has_value());
  // A killed agent has no exit status of its own, which -1 stands for. is_canceled lets callers
  // tell this from a failure of the agent, and the text received before the kill is kept.
  EXPECT_EQ(e.result->ExitCode, -1);
  EXPECT_EQ(e.error->message(), "claude exited with code -1: ");
  EXPECT_TRUE(base::is_canceled(*e.error));
  EXPECT_EQ(e.result->Output, "working");
  EXPECT_TRUE(testing::WaitProcessGone(spawned[0])) << "grandchild in the group survived";
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path())) << "the per-run MCP copy is gone";
}

// An MCP server that outlives claude and holds its output must not keep the run open until
// the context ends.
TEST_F(ClaudeTest, HelperLeftRunningAfterTheExitIsEnded) {
  // The helper inherits the agent's output and sleeps on after the agent has finished normally.
  // Waiting for end of file alone would take the full 60 seconds, which the 30-second bound below
  // rules out.
  scenario({{"steps",
             {{{"spawn", {{"argv", {"sleep", "60"}}}}},
              {{"assistant", "done"}},
              {{"result", Json::object()}}}}});
  auto start = std::chrono::steady_clock::now();
  Execution e = run("go", {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_TRUE(e.ok()) << e.error->message();
  EXPECT_EQ(e.result->Output, "done");
  auto spawned = fake_.records("spawned");
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_TRUE(testing::WaitProcessGone(spawned[0]["pid"].get<int>()));
}

TEST_F(ClaudeTest, RunsAtTheSameTimeShareNothing) {
  // Sized before the threads start, so each one writes to an element of its own and the vector
  // does not move under them. All four share the one provider object.
  std::vector<Execution> results(4);
  {
    // The inner scope joins the threads at its closing brace, so every result is complete before
    // it is read.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] {
        results[i] = run(
            "task " + std::to_string(i),
            {.AllowedTools = {"mcp__keldra__t" + std::to_string(i)}, .MCPConfigPath = mcpPath()});
      });
    }
  }
  std::set<std::string> paths;
  for (const Execution& e : results) ASSERT_TRUE(e.ok()) << e.error->message();
  // Runs may be recorded in any order, so each is matched by its own prompt: "task 2" without its
  // first five characters is "2", and its allow list must be "t2". A mix-up between runs would
  // break that pairing.
  for (const Json& inv : fake_.records("invocation")) {
    const Json& seen = inv["mcp_configs"][0];
    std::string prompt = inv["prompt"];
    EXPECT_EQ(seen["content"]["mcpServers"]["keldra"]["env"]["KELDRA_MCP_ALLOWLIST"],
              "t" + prompt.substr(5));
    paths.insert(seen["path"].get<std::string>());
  }
  // A set drops repeats, so a size of four means that no two runs used the same copy.
  EXPECT_EQ(paths.size(), 4u);
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

}  // namespace
}  // namespace harbinet::llm
