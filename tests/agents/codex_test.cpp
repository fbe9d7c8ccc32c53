// The real `codex` program, driven through the Codex provider against the scripted Responses
// service: every argument list the provider builds must be one the program accepts, the
// agent's own tools must change the checkout, and what the program reports (structured
// answer, tokens, session, failures) must reach the provider's result as the runner means it.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/real_codex.h"
#include "agents/responses_service.h"
#include "base/context.h"
#include "base/process.h"
#include "llm/codex_cli.h"
#include "testing/process_state.h"
#include "testing/temp_dir.h"

namespace harbinet::agents {
namespace {

using namespace std::chrono_literals;
using harbinet::testing::ReadFile;
using harbinet::testing::TempDir;
using harbinet::testing::WriteFile;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Runs the installed program end to end and checks the outcome from three sides: the execution the
// provider returns, the request bodies the scripted service kept, and the traces left in the
// checkout and in the MCP server's log. The fixture prepares fresh directories and an MCP
// configuration; a test then calls serve() to install its script of model answers and run() to
// execute the provider on a prompt. The environment must point at an address before the program
// starts, so serve() or pointAt() comes first. The parameterized suite repeats one short run over
// differing options and prompts.
const Json kSchema = {
    {"type", "object"},
    {"properties",
     {{"status", {{"type", "string"}, {"enum", {"done", "needs_approval", "blocked"}}}},
      {"summary", {{"type", "string"}}}}},
    {"required", {"status", "summary"}},
    {"additionalProperties", false}};

// A file that cannot be opened gives an empty vector, so callers check for that before using
// front(). A line that is not valid JSON makes Json::parse throw.
std::vector<Json> readJsonLines(const std::string& path) {
  std::vector<Json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

// Failure is recorded with EXPECT because ASSERT macros cannot be used in a function that returns
// a value; the caller goes on with whatever output there was.
std::string git(const std::string& dir, std::vector<std::string> args) {
  base::ProcessOutcome out = base::run_process(
      base::Context::background(), {.program = "git", .args = std::move(args), .dir = dir});
  EXPECT_FALSE(out.error) << out.stderr_tail;
  return out.stdout_data;
}

// Reads the parent from the process table, so the process must still exist when this is called.
// Gives 0 when the text holds no closing parenthesis.
int parentOf(int pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself contain spaces or parentheses, so the
  // last one marks its end. From "812 (a) b) S 640 ..." the rest is "S 640 ...", giving state S
  // and parent 640.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  char state;
  int ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// An operator codex home pointed at the scripted service; a git checkout with one
// committed file; an MCP configuration starting agent-mcp-server.
class RealCodexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once and the test body is not run, so env_ may stay empty
    // without a later dereference.
    if (std::string why = CodexMissing(); !why.empty()) GTEST_SKIP() << why;
    env_.emplace(home_.path().string(), home_.sub("codex-home"));
    codex_.CodexBin = kCodex;
    codex_.StateDir = home_.sub("state/codex");

    checkout_ = work_.sub("checkout");
    fs::create_directories(checkout_);
    git(checkout_, {"init", "-q", "-b", "main"});
    WriteFile(checkout_ + "/README.md", "old line\n");
    git(checkout_, {"add", "."});
    // The identity is given on the command line, since git needs one to commit and the machine may
    // have none set.
    git(checkout_,
        {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-qm", "init"});

    // The log and the MCP configuration are put beside the checkout, not in it, so git status
    // shows the agent's changes alone.
    mcpLog_ = work_.sub("mcp-log.jsonl");
    mcpConfig_ = work_.sub("mcp.json");
    Json config = {{"mcpServers",
                    {{"keldra",
                      {{"command", HARBINET_AGENT_MCP_SERVER},
                       {"args", Json::array()},
                       {"env", {{"AGENT_MCP_LOG", mcpLog_}}}}}}}};
    WriteFile(mcpConfig_, config.dump(), 0600);
  }

  // Installs a new service and redirects the environment to it. The assignment destroys the
  // previous service, so a reference from an earlier call dangles and its requests are gone; read
  // what is needed from it first.
  ResponsesService& serve(std::vector<ResponsesStep> script) {
    service_ = std::make_unique<ResponsesService>(std::move(script));
    env_->pointAt(service_->baseURL());
    return *service_;
  }

  llm::Options baseOptions() const {
    return {.Model = "gpt-5.5", .WorkingDir = checkout_, .DangerouslySkipPermissions = true};
  }

  // Tests that name their local result run must call this as this->run, because the variable hides
  // the method.
  llm::Execution run(std::string_view prompt, const llm::Options& opts,
                     const base::Context& ctx = base::Context::background()) {
    return codex_.Execute(ctx, prompt, opts);
  }

  std::string path(const std::string& rel) const { return checkout_ + "/" + rel; }

  // Members are destroyed in reverse order, so the directories, declared first, outlive the
  // environment and the provider that were set up with paths inside them.
  TempDir home_;
  TempDir work_;
  std::optional<CodexEnv> env_;
  std::unique_ptr<ResponsesService> service_;
  llm::CodexCLI codex_;
  std::string checkout_;
  std::string mcpLog_;
  std::string mcpConfig_;
};

std::string errorText(const llm::Execution& run) { return run.error ? run.error->message() : ""; }

TEST_F(RealCodexTest, EditsTheCheckoutWithItsOwnToolsAndReportsTheRun) {
  const Json answer = {{"status", "done"}, {"summary", "plan written"}};
  // A tool result goes back to the model as a further request, so two tool steps and a final text
  // make three requests.
  ResponsesService& svc = serve({
      {.calls = {Shell("mkdir -p docs && printf 'the plan\\n' > docs/plan.md")},
       .inputTokens = 1000,
       .cachedTokens = 200,
       .outputTokens = 50,
       .reasoningTokens = 20},
      {.calls = {Patch("*** Begin Patch\n*** Update File: README.md\n@@\n-old line\n+new line\n"
                       "*** End Patch\n")},
       .inputTokens = 1100,
       .cachedTokens = 900,
       .outputTokens = 60,
       .reasoningTokens = 30},
      {.text = answer.dump(),
       .inputTokens = 1200,
       .cachedTokens = 1000,
       .outputTokens = 70,
       .reasoningTokens = 40},
  });
  llm::Options opts = baseOptions();
  opts.OutputSchema = kSchema.dump();
  opts.MCPConfigPath = mcpConfig_;
  opts.AllowedTools = {"mcp__keldra__record_note"};

  llm::Execution run = this->run("Write the plan for card 42.", opts);

  ASSERT_TRUE(run.ok()) << errorText(run);
  const llm::Result& r = *run.result;
  std::vector<Json> requests = svc.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(svc.overruns(), 0);
  for (const std::string& auth : svc.authorizations()) {
    EXPECT_EQ(auth, std::string("Bearer ") + kCodexKey);
  }

  EXPECT_EQ(ReadFile(path("docs/plan.md")), "the plan\n");
  EXPECT_EQ(ReadFile(path("README.md")), "new line\n");
  // An unstaged change shows as " M", and a wholly untracked directory is listed once as docs/,
  // without the file in it.
  EXPECT_EQ(git(checkout_, {"status", "--porcelain"}), " M README.md\n?? docs/\n");

  // The MCP server ran with the run's allowlist.
  std::vector<Json> mcp = readJsonLines(mcpLog_);
  ASSERT_FALSE(mcp.empty());
  EXPECT_EQ(mcp.front()["allowlist"], "record_note");

  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(Json::parse(r.Output), answer);
  EXPECT_EQ(Json::parse(r.StructuredOutput), answer);
  // Each token once: cached ones are part of the input, reasoning ones part of the output.
  EXPECT_EQ(r.InputTokens, (1000 - 200) + (1100 - 900) + (1200 - 1000));
  // The three steps add up to 800 + 200 + 200 = 1200 uncached input tokens, 2100 cached and 180
  // output; the 90 reasoning tokens are already within the 180.
  EXPECT_EQ(r.CacheReadTokens, 200 + 900 + 1000);
  EXPECT_EQ(r.OutputTokens, 50 + 60 + 70);
  EXPECT_EQ(r.CostUSD, 0);
  ASSERT_FALSE(r.SessionID.empty());

  const Json& first = requests.front();
  EXPECT_EQ(first["model"], "gpt-5.5");
  EXPECT_THAT(offeredTools(first), ::testing::IsSupersetOf({"exec_command", "apply_patch"}));
  EXPECT_EQ(first["text"]["format"]["schema"], kSchema);
  EXPECT_EQ(lastUserText(first), "Write the plan for card 42.\n");
}

// adjust is a plain function pointer, so its lambdas capture nothing. It receives the MCP path as
// an argument because the cases are built before SetUp has created that file.
struct ArgumentCase {
  std::string name;
  std::string prompt;
  void (*adjust)(llm::Options&, const std::string& mcpConfig);
};

// GoogleTest finds this by argument-dependent lookup and shows the case name instead of raw bytes.
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class CodexAcceptedArgumentsTest : public RealCodexTest,
                              public ::testing::WithParamInterface<ArgumentCase> {};

// Each argument list the provider builds must start the program and bring the prompt to the
// model unchanged.
TEST_P(CodexAcceptedArgumentsTest, RunsAndPassesThePrompt) {
  const ArgumentCase& c = GetParam();
  ResponsesService& svc = serve({{.text = "all done", .inputTokens = 7, .outputTokens = 3}});
  llm::Options opts = baseOptions();
  c.adjust(opts, mcpConfig_);

  llm::Execution run = this->run(c.prompt, opts);

  ASSERT_TRUE(run.ok()) << errorText(run);
  EXPECT_EQ(run.result->Output, "all done");
  EXPECT_EQ(run.result->InputTokens, 7);
  EXPECT_EQ(run.result->OutputTokens, 3);
  std::vector<Json> requests = svc.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(lastUserText(requests[0]), c.prompt + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    RealCodex, CodexAcceptedArgumentsTest,
    ::testing::Values(ArgumentCase{"NothingButThePrompt", "Say done.",
                                   [](llm::Options& o, const std::string&) {
                                     // Everything but the directory goes back to its default,
                                     // dropping the model and the bypass flag; the right side is
                                     // built before the assignment, so o.WorkingDir is still
                                     // intact when read.
                                     o = {.WorkingDir = o.WorkingDir};
                                   }},
                      ArgumentCase{"WorkspaceWriteInsteadOfBypass", "Say done.",
                                   [](llm::Options& o, const std::string&) {
                                     o.DangerouslySkipPermissions = false;
                                   }},
                      ArgumentCase{"SchemaAndMCPHome", "Say done.",
                                   [](llm::Options& o, const std::string& mcp) {
                                     o.OutputSchema = R"({"type":"object"})";
                                     o.MCPConfigPath = mcp;
                                     o.AllowedTools = {"mcp__keldra__*"};
                                     o.DangerouslySkipPermissions = false;
                                   }},
                      ArgumentCase{"FrontMatterPrompt", "---\ntitle: card 7\n---\nSay done.",
                                   [](llm::Options& o, const std::string& mcp) {
                                     // A prompt that opens with dashes looks like an option to a
                                     // command-line parser, so it has to arrive as text, here
                                     // together with an MCP configuration.
                                     o.MCPConfigPath = mcp;
                                     o.AllowedTools = {"mcp__keldra__record_note"};
                                   }},
                      ArgumentCase{"RuleLine", "- first rule\nSay done.",
                                   [](llm::Options& o, const std::string&) { o.Model.clear(); }}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) { return info.param.name; });

// Without bypassed approvals codex runs in the workspace-write sandbox: the shell may write
// in the checkout, and the platform's MCP tools are approved in advance (`codex exec` can
// ask no one, and would refuse them).
TEST_F(RealCodexTest, WorkspaceWriteLetsTheAgentWork) {
  ResponsesService& svc = serve({
      {.calls = {Shell("printf 'written\\n' > sandboxed.txt")}},
      {.calls = {KeldraTool("record_note", {{"text", "stage notes"}})}},
      {.text = "done"},
  });
  llm::Options opts = baseOptions();
  // A model codex has no metadata for is offered the MCP tools directly.
  opts.Model = "gpt-5-codex";
  opts.DangerouslySkipPermissions = false;
  opts.MCPConfigPath = mcpConfig_;
  opts.AllowedTools = {"mcp__keldra__record_note"};

  llm::Execution run = this->run("Write the file.", opts);

  ASSERT_TRUE(run.ok()) << errorText(run);
  EXPECT_EQ(ReadFile(path("sandboxed.txt")), "written\n");
  EXPECT_EQ(svc.requests().size(), 3u);
  std::vector<Json> calls;
  // The log also holds the server's start and possibly its end of input, so only call entries are
  // counted.
  for (const Json& e : readJsonLines(mcpLog_)) {
    if (e["event"] == "call") calls.push_back(e);
  }
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["name"], "record_note");
  EXPECT_EQ(calls[0]["arguments"], Json({{"text", "stage notes"}}));
}

// A write the sandbox refuses is no success, though codex ends the run with status 0.
TEST_F(RealCodexTest, ARunWhoseEveryChangeWasRefusedFails) {
  const std::string outside = "/usr/local/harbinet-codex-test-" + std::to_string(getpid());
  serve({{.calls = {Shell("printf x > " + outside)}}, {.text = "done"}});
  llm::Options opts = baseOptions();
  opts.DangerouslySkipPermissions = false;

  llm::Execution run = this->run("Write outside the checkout.", opts);

  // Removed before the assertions, which may leave the test early; a file that does not exist is
  // no error here.
  fs::remove(outside);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.result->ExitCode, 0);
  EXPECT_EQ(run.result->Output, "done");
  const std::string text = run.error->message();
  EXPECT_TRUE(
      text.starts_with("codex changed nothing: it refused what the agent tried without "
                       "approval: the read-only sandbox refused the command "))
      << text;
  EXPECT_NE(text.find(outside), std::string::npos) << text;
}

TEST_F(RealCodexTest, ResumeFindsTheEarlierConversationAndCountsOnlyItsOwnTokens) {
  serve({
      {.calls = {Shell("printf 'one\\n' > first.txt")}, .inputTokens = 100, .outputTokens = 10},
      {.text = "first run finished", .inputTokens = 150, .outputTokens = 15},
      {.text = "second run finished", .inputTokens = 300, .outputTokens = 30},
  });
  llm::Options opts = baseOptions();
  opts.MCPConfigPath = mcpConfig_;
  opts.AllowedTools = {"mcp__keldra__record_note"};
  llm::Execution first = run("First task: write first.txt.", opts);
  ASSERT_TRUE(first.ok()) << errorText(first);
  ASSERT_FALSE(first.result->SessionID.empty());
  EXPECT_EQ(first.result->InputTokens, 250);
  EXPECT_EQ(first.result->OutputTokens, 25);

  // The order matters: the first pass uses up the third step of the script above, and the second
  // needs a service of its own.
  for (bool bypass : {true, false}) {
    SCOPED_TRACE(bypass ? "bypassed approvals" : "workspace-write");
    if (!bypass) {
      // Checked now because serve() destroys this service and its counter.
      EXPECT_EQ(service_->overruns(), 0);
      serve({{.text = "third run finished", .inputTokens = 500, .outputTokens = 50}});
    }
    opts.DangerouslySkipPermissions = bypass;
    llm::Execution again = codex_.ResumeSession(
        base::Context::background(), first.result->SessionID, "Next: say what you did.", opts);
    ASSERT_TRUE(again.ok()) << errorText(again);
    EXPECT_EQ(again.result->SessionID, first.result->SessionID);
    const std::vector<Json> requests = service_->requests();
    const std::string resumed = inputText(requests.back());
    for (const char* earlier :
         {"First task: write first.txt.", "first run finished", "Next: say what you did."}) {
      EXPECT_NE(resumed.find(earlier), std::string::npos) << earlier << " missing in\n" << resumed;
    }
    // codex reports the whole conversation; the run is charged its own request alone.
    EXPECT_EQ(again.result->InputTokens, bypass ? 300 : 500);
    // By the second resume the conversation holds 10 + 15 + 30 + 50 = 105 output tokens, of which
    // this run may count 50.
    EXPECT_EQ(again.result->OutputTokens, bypass ? 30 : 50);
  }
  EXPECT_EQ(service_->overruns(), 0);
}

// codex writes only warnings to standard error; the reason of a failure is in its stream.
TEST_F(RealCodexTest, ModelServiceFailureGivesTheStreamsReason) {
  struct Case {
    std::string name;
    ResponsesStep step;
    std::string want;
  };
  // Both steps repeat, so a retried request meets the same failure instead of running past the
  // script.
  const std::vector<Case> cases = {
      {"refused request",
       {.status = 401, .errorMessage = "scripted refusal 7731", .repeat = true},
       "unexpected status 401 Unauthorized"},
      {"failed response",
       {.errorMessage = "scripted failure 4410", .failed = true, .repeat = true},
       "scripted failure 4410"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve({c.step});
    llm::Execution run = this->run("Do the card.", baseOptions());
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.result->ExitCode, 1);
    const std::string text = run.error->message();
    EXPECT_TRUE(text.starts_with("codex exited with code 1: ")) << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    EXPECT_EQ(text.find("WARNING"), std::string::npos) << text;
  }
}

// A service that refuses connections would be retried for ever.
TEST_F(RealCodexTest, UnreachableServiceFailsInsteadOfRetryingForEver) {
  // No service is started; nothing is expected to listen on port 1, so connections are refused.
  env_->pointAt("http://127.0.0.1:1/v1");
  // Bounds the test should retries go on; the assertions below want the program's own connection
  // error instead of a cancellation.
  auto ctx = base::with_timeout(base::Context::background(), 120s);
  llm::Execution run = this->run("Do the card.", baseOptions(), ctx.ctx);
  ASSERT_TRUE(run.error);
  EXPECT_FALSE(base::is_canceled(*run.error)) << run.error->message();
  EXPECT_NE(run.error->message().find("Connection failed"), std::string::npos)
      << run.error->message();
}

TEST_F(RealCodexTest, CancellationLeavesNoProcessBehind) {
  // The request stays unanswered, so the run is left to end through the cancellation.
  ResponsesService& svc = serve({{.hang = true}});
  Json config = Json::parse(ReadFile(mcpConfig_));
  // Makes the server stay two minutes after its input closes, so closing that input is not enough
  // to make it go at once.
  config["mcpServers"]["keldra"]["env"]["AGENT_MCP_LINGER"] = "1";
  WriteFile(mcpConfig_, config.dump(), 0600);
  llm::Options opts = baseOptions();
  opts.MCPConfigPath = mcpConfig_;
  opts.AllowedTools = {"mcp__keldra__record_note"};
  auto [ctx, cancel] = base::with_cancel(base::Context::background());

  llm::Execution run;
  std::thread agent([&, ctx = ctx] { run = this->run("Wait for the model.", opts, ctx); });
  // codex starts its MCP servers before it asks the model anything.
  const bool asked = svc.waitForRequests(1, 60s);
  std::vector<Json> mcp = readJsonLines(mcpLog_);
  const int serverPid = mcp.empty() ? 0 : mcp.front()["pid"].get<int>();
  const int nativePid = mcp.empty() ? 0 : mcp.front()["ppid"].get<int>();
  // Parents are looked up while the processes still run; after cancel() the chain from server to
  // native program to wrapper could no longer be traced.
  const int wrapperPid = nativePid == 0 ? 0 : parentOf(nativePid);
  cancel();
  // Assertions wait until after the join: an early return with the thread still joinable would
  // call std::terminate.
  agent.join();

  ASSERT_TRUE(asked);
  ASSERT_FALSE(mcp.empty());
  ASSERT_TRUE(run.error);
  EXPECT_TRUE(base::is_canceled(*run.error)) << run.error->message();
  EXPECT_TRUE(harbinet::testing::WaitProcessGone(serverPid));
  EXPECT_TRUE(harbinet::testing::WaitProcessGone(nativePid));
  EXPECT_TRUE(harbinet::testing::WaitProcessGone(wrapperPid));
  EXPECT_TRUE(fs::is_empty(home_.sub("state/codex/homes")));
}

}  // namespace
}  // namespace harbinet::agents
