// The Codex provider against the fake agent installed as `codex` on PATH: what the agent
// received (the fake refuses what the real program refuses), what the provider read back,
// and every way a run can end.
#include "llm/codex_cli.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "llm/log_capture.h"
#include "testing/fake_agent.h"
#include "testing/process_state.h"
#include "testing/temp_dir.h"

namespace harbinet::llm {
namespace {

using namespace std::chrono_literals;
using harbinet::testing::FakeAgent;
using harbinet::testing::ReadFile;
using harbinet::testing::ScopedEnv;
using harbinet::testing::TempDir;
using harbinet::testing::WriteFile;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// The values return in the test of the per-run home, which compares the generated TOML as text. A
// change to the command, arguments or environment here has to be repeated there.
const char* const kMcpTemplate = R"({"mcpServers": {"keldra": {"command": "uvx",
    "args": ["harbinet-mcp"], "env": {"KELDRA_API_URL": "http://127.0.0.1:9",
    "KELDRA_API_KEY": "kld_agent_key_WXYZ"}}}})";

// Appends the parts in order without removing repeats. The unnamed namespace keeps it apart from
// the function of the same name in the Claude test.
Strings concat(std::initializer_list<Strings> parts) {
  Strings out;
  for (const Strings& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The operator's codex home holds a login, so the key check passes unless a test says not.
class CodexTest : public ::testing::Test {
 protected:
  // Writes the MCP template and the operator's login before any run. StateDir points below state_,
  // where tests later look for the per-run homes and the kept sessions.
  CodexTest() {
    WriteFile(mcpPath(), kMcpTemplate, 0600);
    WriteFile(operator_.sub("auth.json"), R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-1"})",
              0600);
    codex_.CodexBin = "codex";
    codex_.StateDir = state_.sub("codex");
  }

  std::string mcpPath() const { return conf_.sub("mcp.json"); }

  // The context is the last parameter and has a default, so only a test that cancels needs to pass
  // one.
  Execution run(std::string_view prompt, const Options& opts,
                const base::Context& ctx = base::Context::background()) {
    return codex_.Execute(ctx, prompt, opts);
  }

  void scenario(const Json& s) { fake_.setScenario(s); }
  // Runs are numbered from 1 in the order the agent was started. A run refused before the start
  // leaves no record and takes no number.
  Strings argv(int run = 1) { return fake_.invocation(run)["argv"].get<Strings>(); }

  FakeAgent fake_{{"codex"}};
  TempDir conf_;
  TempDir work_;
  TempDir state_;
  // Stands in for the operator's home through CODEX_HOME, so the tests neither depend on nor touch
  // a real login on the machine.
  TempDir operator_;
  // TMPDIR points here, so a schema file that a run forgets to delete shows up as a directory that
  // is not empty.
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  ScopedEnv home_{"CODEX_HOME", operator_.path().string()};
  // With the variable unset, auth.json is what satisfies the key check. The test that deletes that
  // file relies on this to reach the missing-key error.
  ScopedEnv inheritedKey_{"CODEX_API_KEY", std::nullopt};
  LogCapture logs_;
  CodexCLI codex_;
};

TEST(CodexCLIContract, NameAndCapabilities) {
  CodexCLI c;
  EXPECT_EQ(c.Name(), "codex-cli");
  // Cost and budget cap are the two flags that differ from the Claude provider. In keeping with
  // that, MaxBudgetUSD adds no argument below and CostUSD stays 0 in the resume test.
  EXPECT_EQ(c.Capabilities(), (Capabilities{.StructuredOutput = true,
                                            .CostUSD = false,
                                            .Tokens = true,
                                            .SessionResume = true,
                                            .NativeMCP = true,
                                            .AutoCommits = false,
                                            .BudgetCap = false}));
  EXPECT_TRUE(c.SupportsResume());
  const Provider& p = c;
  EXPECT_NE(dynamic_cast<const CapabilityProvider*>(&p), nullptr);
}

// Every combination of the options codex reads gives an argument list the program accepts
// (the fake refuses what codex refuses), in the provider's order.
TEST_F(CodexTest, ArgumentLists) {
  const std::string schema = conf_.sub("schema.json");
  // The file must really exist: the fake reads it and refuses the command line otherwise, as the
  // failure table below shows.
  WriteFile(schema, R"({"type":"object"})");
  const std::string dir = work_.path().string();
  const Strings tail = {"--disable", "unbounded_connection_retries"};
  const Strings sandbox = {"--sandbox", "workspace-write"};
  // A resume gets the sandbox mode as a configuration override in place of --sandbox. The inner
  // quotes belong to the value, which is a TOML string.
  const Strings resumeSandbox = {"-c", "sandbox_mode=\"workspace-write\""};
  struct Case {
    std::string name;
    std::string prompt;
    Options opts;
    Strings want;
  };
  // The first run leaves the conversation every resume below continues.
  const std::string thread = "019a0000-0000-7000-8000-000000000001";
  // The order of the cases matters, because the resumes need the conversation that the first run
  // created. The last case sets only options that codex has no argument for and expects the same
  // vector as the plain prompt. As with claude, a prompt that begins with a dash follows "--".
  const std::vector<Case> cases = {
      {"only a prompt",
       "do it",
       {},
       concat({{"codex", "exec", "--json", "--skip-git-repo-check"}, sandbox, tail, {"do it"}})},
      {"model and working directory",
       "do it",
       {.Model = "gpt-5.5", .WorkingDir = dir},
       concat(
           {{"codex", "exec", "--json", "--model", "gpt-5.5", "--cd", dir, "--skip-git-repo-check"},
            sandbox,
            tail,
            {"do it"}})},
      {"bypassed approvals and a schema file",
       "do it",
       {.WorkingDir = dir,
        .DangerouslySkipPermissions = true,
        .Extra = {{"output_schema_path", schema}}},
       concat({{"codex", "exec", "--json", "--cd", dir, "--skip-git-repo-check", "--output-schema",
                schema, "--dangerously-bypass-approvals-and-sandbox"},
               tail,
               {"do it"}})},
      {"resumed: no --cd and no --sandbox",
       "go on",
       {.Model = "gpt-5.5", .WorkingDir = dir, .ResumeSessionID = thread},
       concat({{"codex", "exec", "resume", thread, "--json", "--model", "gpt-5.5",
                "--skip-git-repo-check"},
               resumeSandbox,
               tail,
               {"go on"}})},
      {"resumed with bypassed approvals",
       "go on",
       {.DangerouslySkipPermissions = true, .ResumeSessionID = thread},
       concat({{"codex", "exec", "resume", thread, "--json", "--skip-git-repo-check",
                "--dangerously-bypass-approvals-and-sandbox"},
               tail,
               {"go on"}})},
      {"a prompt that looks like an option",
       "---\ntitle: x\n---\ndo it",
       {.WorkingDir = dir},
       concat({{"codex", "exec", "--json", "--cd", dir, "--skip-git-repo-check"},
               sandbox,
               tail,
               {"--", "---\ntitle: x\n---\ndo it"}})},
      {"the same, resumed",
       "- rule one",
       {.ResumeSessionID = thread},
       concat({{"codex", "exec", "resume", thread, "--json", "--skip-git-repo-check"},
               resumeSandbox,
               tail,
               {"--", "- rule one"}})},
      {"options codex does not read change nothing",
       "do it",
       {.SystemPrompt = "s",
        .MaxBudgetUSD = 3,
        .PermissionMode = "plan",
        .DisallowedTools = {"WebFetch"},
        .ContextDirs = {"/x"},
        .AnthropicAPIKey = "sk-ant"},
       concat({{"codex", "exec", "--json", "--skip-git-repo-check"}, sandbox, tail, {"do it"}})},
  };
  // Raised after each run, before the first assertion, so it is the number of the run just made.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Execution e = run(c.prompt, c.opts);
    ++n;
    ASSERT_TRUE(e.ok()) << e.error->message();
    // No scenario is set in this test, so this is the fake's default answer.
    EXPECT_EQ(e.result->Output, "ok");
    EXPECT_EQ(argv(n), c.want);
    EXPECT_EQ(fake_.invocation(n)["prompt"], c.prompt);
    // The process itself is started in the working directory. For a resume this is the only thing
    // that puts it there, since --cd is left out. An empty WorkingDir means the directory of the
    // test.
    EXPECT_EQ(fake_.invocation(n)["cwd"],
              c.opts.WorkingDir.empty() ? fs::current_path().string() : c.opts.WorkingDir);
    EXPECT_EQ(fake_.invocation(n)["stdin_type"], "null device");
  }
}

TEST_F(CodexTest, SchemaTextGoesThroughAFileThatIsRemoved) {
  const std::string schema = R"({"type":"object","properties":{"status":{"type":"string"}}})";
  struct Case {
    std::string name;
    std::string answer;
    std::string structured;
  };
  // A schema does not make prose into a failure: the run still succeeds with the text as Output,
  // and only StructuredOutput stays empty. A caller that needs JSON has to check for that.
  const Case cases[] = {
      {"a JSON answer is the structured output", R"({"status":"done"})", R"({"status":"done"})"},
      {"prose is not", "I did it.", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scenario({{"steps",
               {{{"thread_started", Json::object()}},
                {{"codex_message", c.answer}},
                {{"turn_completed", Json::object()}}}}});
    Execution e = run("answer", {.OutputSchema = schema});
    ++n;
    ASSERT_TRUE(e.ok()) << e.error->message();
    EXPECT_EQ(e.result->Output, c.answer);
    EXPECT_EQ(e.result->StructuredOutput, c.structured);
    // What the fake noted about the file during the run, which is where content and mode have to
    // be checked, as the file is deleted before Execute returns.
    const Json given = fake_.invocation(n)["output_schema"];
    const std::string path = given["path"];
    EXPECT_EQ(fs::path(path).parent_path(), tmp_.path());
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("codex-schema-"));
    EXPECT_TRUE(path.ends_with(".json"));
    EXPECT_EQ(given["content"], schema);
    EXPECT_EQ(given["mode"], "0600");
    EXPECT_FALSE(fs::exists(path));
  }
  // A schema file of the caller's is passed as it is and left alone.
  const std::string own = conf_.sub("own.json");
  WriteFile(own, schema);
  // Both the schema text and a path are given. The path wins, so no temporary file is written and
  // the caller's file is still there afterwards.
  Execution e = run("answer", {.OutputSchema = schema, .Extra = {{"output_schema_path", own}}});
  ASSERT_TRUE(e.ok());
  // The loop made runs 1 and 2, so this one is the third.
  EXPECT_EQ(fake_.invocation(3)["output_schema"]["path"], own);
  EXPECT_TRUE(fs::exists(own));
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(CodexTest, EnvironmentKeyAndHome) {
  // Replaces the fixture's unset variable for this test. The tails AAAA and BBBB survive the
  // fake's mask and tell the inherited key from the one in the options.
  ScopedEnv inherited{"CODEX_API_KEY", "sk-inherited-AAAA"};
  struct Case {
    std::string name;
    Options opts;
    std::string wantKey;  // as the fake logs it, masked
    bool ownHome;
  };
  // Unlike the Claude provider, this one passes the inherited key on unless the options bring
  // another. A home of the run's own needs both an MCP configuration and allowed tools; with the
  // configuration alone the operator's home is used.
  const std::vector<Case> cases = {
      {"the runner's key passes on, the operator's home stays", {}, "***AAAA", false},
      {"the options' key replaces it",
       {.Extra = {{"codex_api_key", "sk-options-BBBB"}}},
       "***BBBB",
       false},
      {"MCP configuration and tools: a home of the run's own",
       {.AllowedTools = {"mcp__keldra__x"}, .MCPConfigPath = mcpPath()},
       "***AAAA",
       true},
      {"MCP configuration without tools: the operator's home",
       {.MCPConfigPath = mcpPath()},
       "***AAAA",
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Execution e = run("go", c.opts);
    ++n;
    ASSERT_TRUE(e.ok()) << e.error->message();
    const Json env = fake_.invocation(n)["env"];
    EXPECT_EQ(env["CODEX_API_KEY"], c.wantKey);
    const std::string home = env["CODEX_HOME"];
    if (c.ownHome) {
      // Per-run homes sit side by side in the homes directory below StateDir, not in TMPDIR.
      EXPECT_EQ(fs::path(home).parent_path(), fs::path(state_.sub("codex/homes")));
      EXPECT_FALSE(fs::exists(home)) << "the per-run home outlived the run";
    } else {
      EXPECT_EQ(home, operator_.path().string());
    }
  }
}

TEST_F(CodexTest, PerRunHomeAsCodexSawIt) {
  // The operator's model provider has to survive into the per-run home, or a run with MCP tools
  // would talk to a different provider than one without. It names CORP_KEY as its key variable,
  // which is why that is set next.
  WriteFile(operator_.sub("config.toml"),
            "model_provider = \"corp\"\n[model_providers.corp]\nenv_key = \"CORP_KEY\"\n");
  ScopedEnv key{"CORP_KEY", "corp-key-value-1234"};
  for (bool bypass : {false, true}) {
    SCOPED_TRACE(bypass ? "bypassed approvals" : "workspace-write");
    Execution e = run("go", {.AllowedTools = {"mcp__keldra__record_note", "Read"},
                             .MCPConfigPath = mcpPath(),
                             .DangerouslySkipPermissions = bypass});
    ASSERT_TRUE(e.ok()) << e.error->message();
    // The loop runs false first and true second, so bypass selects invocation 2.
    const Json home = fake_.invocation(bypass ? 2 : 1)["codex_home"];
    EXPECT_EQ(home["mode"], "0700");
    EXPECT_EQ(home["config_toml"]["mode"], "0600");
    // Both entries are reported as paths outside the per-run home: the operator's login and the
    // sessions kept below StateDir. The home is deleted after the run, so a conversation stored
    // inside it would be lost to a later resume.
    EXPECT_EQ(home["auth.json"], operator_.sub("auth.json"));
    EXPECT_EQ(home["sessions"], state_.sub("codex/sessions"));
    // Outside the bypass the server's tools are approved in the configuration, because codex exec
    // has nobody to ask and would cancel the calls. With the bypass the line is left out.
    const std::string approve = bypass ? "" : "default_tools_approval_mode = \"approve\"\n";
    // The operator's settings come first, written anew with single quotes, then the server from
    // the template. The environment is sorted by name and gains the allow list:
    // mcp__keldra__record_note becomes record_note, and Read is dropped because it does not belong
    // to this server.
    EXPECT_EQ(home["config_toml"]["content"],
              "model_provider = 'corp'\n\n[model_providers.corp]\nenv_key = 'CORP_KEY'\n\n"
              "[mcp_servers.keldra]\ncommand = \"uvx\"\nargs = [\"harbinet-mcp\"]\n" +
                  approve +
                  "\n[mcp_servers.keldra.env]\nKELDRA_API_KEY = \"***WXYZ\"\n"
                  "KELDRA_API_URL = \"http://127.0.0.1:9\"\nKELDRA_MCP_ALLOWLIST = "
                  "\"record_note\"\n");
  }
  EXPECT_TRUE(fs::is_empty(state_.sub("codex/homes")));
}

// A conversation begun in one per-run home is found by a resume in another, and each run
// is charged only the tokens it added.
TEST_F(CodexTest, ResumeFindsTheConversationAndCountsOnlyItsOwnTokens) {
  // The fake picks a script by whether the run is a resume. The second set of numbers is the
  // running total of the conversation, not the usage of the second run alone, so the provider has
  // to subtract what came before.
  scenario({{"scenarios",
             {{{"when", {{"resume", false}}},
               {"steps",
                {{{"thread_started", Json::object()}},
                 {{"codex_message", "first"}},
                 {{"turn_completed",
                   {{"input_tokens", 1200},
                    {"cached_input_tokens", 400},
                    {"output_tokens", 250},
                    {"reasoning_output_tokens", 50}}}}}}},
              {{"when", {{"resume", true}}},
               {"steps",
                {{{"thread_started", Json::object()}},
                 {{"codex_message", "second"}},
                 {{"turn_completed",
                   {{"input_tokens", 2000},
                    {"cached_input_tokens", 600},
                    {"output_tokens", 400},
                    {"reasoning_output_tokens", 80}}}}}}}}}});
  // Tools and an MCP configuration together give every run a home of its own, so the resume cannot
  // find the conversation merely by reusing the first run's home.
  const Options opts{.WorkingDir = work_.path().string(),
                     .AllowedTools = {"mcp__keldra__*"},
                     .MCPConfigPath = mcpPath()};
  Execution first = run("start", opts);
  ASSERT_TRUE(first.ok()) << first.error->message();
  EXPECT_EQ(first.result->SessionID, "019a0000-0000-7000-8000-000000000001");
  // The reported input includes cached tokens, which are counted apart: 1200 - 400 = 800 new and
  // 400 read from the cache. Reasoning tokens are not added to the output, which stays 250.
  EXPECT_EQ(first.result->InputTokens, 800);
  EXPECT_EQ(first.result->CacheReadTokens, 400);
  EXPECT_EQ(first.result->OutputTokens, 250);
  EXPECT_EQ(first.result->CostUSD, 0);

  Execution second =
      codex_.ResumeSession(base::Context::background(), first.result->SessionID, "go on", opts);
  ASSERT_TRUE(second.ok()) << second.error->message();
  EXPECT_EQ(second.result->Output, "second");
  EXPECT_EQ(second.result->SessionID, first.result->SessionID);
  // Totals minus the first run: fresh input (2000 - 600) - 800 = 600, cached 600 - 400 = 200,
  // output 400 - 250 = 150.
  EXPECT_EQ(second.result->InputTokens, 600);
  EXPECT_EQ(second.result->CacheReadTokens, 200);
  EXPECT_EQ(second.result->OutputTokens, 150);

  // Without the kept sessions codex stops at once, and says why on standard error only.
  fs::remove_all(state_.sub("codex/sessions"));
  // The id is still valid in form, but its rollout went with the directory. The error carries
  // standard error word for word, including the final newline.
  Execution lost =
      codex_.ResumeSession(base::Context::background(), first.result->SessionID, "go on", opts);
  ASSERT_TRUE(lost.error);
  EXPECT_EQ(lost.result->ExitCode, 1);
  EXPECT_EQ(lost.error->message(),
            "codex exited with code 1: Error: thread/resume: thread/resume failed: no rollout "
            "found for thread id 019a0000-0000-7000-8000-000000000001 (code -32600)\n");
}

TEST_F(CodexTest, FailuresCarryTheirReason) {
  struct Case {
    std::string name;
    Json scenario;
    Options opts;
    int exitCode;
    std::string error;
    std::string output;
  };
  const std::string warning = "WARNING: proceeding, even though we could not create PATH aliases\n";
  // A reason in the stream is preferred to standard error, which may hold mere warnings, and the
  // turn's failure is reported rather than the earlier reconnect notice. The last case has exit
  // code 0 and still fails: every change was refused, and the refusals are joined with a
  // semicolon.
  const std::vector<Case> cases = {
      {"the stream's reason, not the warnings on standard error",
       {{"steps",
         {{{"stderr", warning}},
          {{"thread_started", Json::object()}},
          {{"codex_error", "Reconnecting... 1/5"}},
          {{"turn_failed", "unexpected status 401 Unauthorized: bad key"}}}},
        {"exit_code", 1}},
       {},
       1,
       "codex exited with code 1: unexpected status 401 Unauthorized: bad key",
       ""},
      {"no reason in the stream: standard error",
       {{"steps", {{{"stderr", "Error: something broke\n"}}}}, {"exit_code", 3}},
       {},
       3,
       "codex exited with code 3: Error: something broke\n",
       ""},
      {"a refused command line",
       {},
       {.Extra = {{"output_schema_path", conf_.sub("missing.json")}}},
       1,
       "codex exited with code 1: Failed to read output schema file " + conf_.sub("missing.json") +
           ": No such file or directory (os error 2)\n",
       ""},
      {"every change refused for want of approval, though codex exits 0",
       {{"steps",
         {{{"thread_started", Json::object()}},
          {{"codex_item",
            {{"type", "file_change"},
             {"changes", {{{"path", "a.txt"}, {"kind", "add"}}}},
             {"status", "failed"}}}},
          {{"codex_item",
            {{"type", "mcp_tool_call"},
             {"server", "keldra"},
             {"tool", "record_note"},
             {"error",
              {{"message",
                "MCP tool call cancelled: interactive approval is unavailable in exec mode"}}},
             {"status", "failed"}}}},
          {{"codex_message", R"({"status":"done"})"}},
          {{"turn_completed", Json::object()}}}}},
       {.OutputSchema = R"({"type":"object"})"},
       0,
       "codex changed nothing: it refused what the agent tried without approval: a file change "
       "(apply_patch) was refused; MCP tool call cancelled: interactive approval is unavailable "
       "in exec mode",
       R"({"status":"done"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The refused command line has no script of its own. Setting an empty one clears the previous
    // case's steps and its exit code 3, so the status 1 seen here comes from the refusal.
    if (!c.scenario.is_null()) {
      scenario(c.scenario);
    } else {
      scenario({{"steps", Json::array()}});
    }
    Execution e = run("go", c.opts);
    ASSERT_TRUE(e.error);
    ASSERT_TRUE(e.result);
    EXPECT_EQ(e.result->ExitCode, c.exitCode);
    EXPECT_EQ(e.error->message(), c.error);
    EXPECT_EQ(e.result->Error->message(), c.error);
    EXPECT_EQ(e.result->Output, c.output);
    // The last case asks for a schema and gets a JSON answer, yet the structured output stays
    // empty, because a failed run must not look like a usable answer.
    EXPECT_EQ(e.result->StructuredOutput, "");
  }
  // A refused change beside one that went through is no failure.
  scenario({{"steps",
             {{{"codex_item", {{"type", "file_change"}, {"status", "failed"}}}},
              {{"codex_item", {{"type", "file_change"}, {"status", "completed"}}}},
              {{"codex_message", "done"}}}}});
  // One completed change is enough for the run to count as having done something, even though the
  // refused one comes first in the stream.
  Execution partly = run("go", {});
  EXPECT_TRUE(partly.ok()) << partly.error->message();
}

TEST_F(CodexTest, FailuresBeforeTheStart) {
  WriteFile(conf_.sub("bad.json"), R"({"servers": {}})");
  // A schema is passed along with the bad template so that a schema file written before the
  // template is read would be noticed if it were left behind.
  Execution bad = run(
      "go", {.AllowedTools = {"x"}, .OutputSchema = "{}", .MCPConfigPath = conf_.sub("bad.json")});
  EXPECT_FALSE(bad.result);
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->message(), "codex: mcp-config materialize: mcp template missing mcpServers");
  EXPECT_TRUE(fs::is_empty(tmp_.path())) << "the schema file outlived the failure";

  // With the login gone and CODEX_API_KEY unset by the fixture no key is left, so the run must
  // stop before the program starts. The runs that follow pass a key through Extra to get beyond
  // this check.
  fs::remove(operator_.sub("auth.json"));
  Execution noKey = run("go", {});
  ASSERT_TRUE(noKey.error);
  EXPECT_EQ(noKey.error->message(),
            "codex: no API key: set CODEX_API_KEY in the runner's environment, or log in with "
            "`codex login` (it writes " +
                operator_.sub("auth.json") + ")");
  EXPECT_TRUE(fake_.records("invocation").empty()) << "codex was started without a key";
  // The check can be called without a run and gives the same message, so a caller can report a
  // missing key early. A key in the options satisfies it even without a login.
  EXPECT_EQ(codex_.CheckAPIKey().error().message(), noKey.error->message());
  EXPECT_TRUE(codex_.CheckAPIKey({.Extra = {{"codex_api_key", "sk-x"}}}));

  // Only the start of the message is compared, because the limit named after it depends on the
  // system.
  Execution huge = run(std::string(300000, 'p'), {.Extra = {{"codex_api_key", "sk-x"}}});
  ASSERT_TRUE(huge.error);
  EXPECT_TRUE(huge.error->message().starts_with("failed to run codex: prompt is 300000 bytes"))
      << huge.error->message();

  codex_.CodexBin = "codex-not-installed";
  Execution missing = run("go", {.Extra = {{"codex_api_key", "sk-x"}}});
  ASSERT_TRUE(missing.error);
  EXPECT_TRUE(missing.error->message().starts_with("failed to run codex: "))
      << missing.error->message();
  // As with claude, a program that could not be started leaves ExitCode at 0, and only the error
  // shows the failure.
  EXPECT_EQ(missing.result->ExitCode, 0);
}

TEST_F(CodexTest, CancellationEndsTheWholeGroup) {
  // The child stays in the agent's group and both would sleep for a minute, so a return within the
  // 30 seconds allowed below has to come from the cancellation.
  scenario({{"steps",
             {{{"thread_started", Json::object()}},
              {{"codex_message", "working"}},
              {{"spawn", {{"argv", {"sleep", "60"}}}}},
              {{"sleep_ms", 60000}}}}});
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  // Cancels once the child is on record, so there is a grandchild to kill. The polling loop also
  // watches the stop token, which lets the thread end when it is destroyed early.
  std::jthread canceler([&, cancel = cancel](std::stop_token stop) {
    while (!stop.stop_requested() && fake_.records("spawned").empty()) {
      std::this_thread::sleep_for(5ms);
    }
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  Execution e = run("go", {.AllowedTools = {"mcp__keldra__*"}, .MCPConfigPath = mcpPath()}, ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  canceler.join();

  ASSERT_TRUE(e.error);
  EXPECT_TRUE(base::is_canceled(*e.error)) << e.error->message();
  EXPECT_EQ(e.result->ExitCode, -1);
  EXPECT_EQ(e.result->Output, "working");
  auto spawned = fake_.records("spawned");
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_TRUE(testing::WaitProcessGone(spawned[0]["pid"].get<int>()));
  // The agent itself is checked as well as its child: ending the group must leave neither behind.
  EXPECT_TRUE(testing::WaitProcessGone(fake_.invocation(1)["pid"].get<int>()));
  // The per-run home is removed on this path too, though the run was cut short.
  EXPECT_TRUE(fs::is_empty(state_.sub("codex/homes")));
}

TEST_F(CodexTest, LogsTheRun) {
  // No scenario is set, so the token counts and the session id expected below are those of the
  // fake's default run and change with it.
  Execution e = run("go", {.Model = "gpt-5.5", .WorkingDir = work_.path().string()});
  ASSERT_TRUE(e.ok());
  const auto started = logs_.find("codex exec starting");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].attrs.at("model"), "gpt-5.5");
  EXPECT_EQ(started[0].attrs.at("working_dir"), work_.path().string());
  const auto found = logs_.find("codex exec completed");
  // Exactly one completion record per run, so anything that sums tokens from the log does not
  // count a run twice.
  ASSERT_EQ(found.size(), 1u);
  const LoggedRecord& done = found[0];
  EXPECT_EQ(done.attrs.at("exit_code"), "0");
  EXPECT_EQ(done.attrs.at("tokens_in"), "800");
  EXPECT_EQ(done.attrs.at("tokens_out"), "250");
  EXPECT_EQ(done.attrs.at("session_id"), "019a0000-0000-7000-8000-000000000001");
}

}  // namespace
}  // namespace harbinet::llm
