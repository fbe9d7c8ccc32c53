// The real `claude` program, driven through the Claude provider against the scripted model
// service: every argument the provider passes must be one the program accepts, the agent's
// own tools must change the checkout, and what the program reports (structured answer,
// tokens, cost, session) must reach the provider's result.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/model_service.h"
#include "agents/real_claude.h"
#include "base/context.h"
#include "base/process.h"
#include "llm/claude_cli.h"
#include "testing/process_state.h"
#include "testing/temp_dir.h"
#include "workloop/prompts/envelope.h"

namespace harbinet::agents {
namespace {

using namespace std::chrono_literals;
using harbinet::testing::ReadFile;
using harbinet::testing::TempDir;
using harbinet::testing::WriteFile;
using Json = nlohmann::json;
namespace fs = std::filesystem;

const char* const kAPIKey = "sk-ant-scripted-key";

// The envelope an implementation stage asks for.
const Json kSchema = {
    {"type", "object"},
    {"properties",
     {{"status", {{"type", "string"}, {"enum", {"done", "needs_approval", "blocked"}}}},
      {"summary", {{"type", "string"}}}}},
    {"required", {"status", "summary"}}};

std::vector<Json> readJsonLines(const std::string& path) {
  std::vector<Json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

std::string git(const std::string& dir, std::vector<std::string> args) {
  base::ProcessOutcome out = base::run_process(
      base::Context::background(), {.program = "git", .args = std::move(args), .dir = dir});
  EXPECT_FALSE(out.error) << out.stderr_tail;
  return out.stdout_data;
}

// A temporary HOME, the service's address and no side traffic for every run of the test;
// a git checkout with one committed file; an MCP configuration starting agent-mcp-server.
class RealClaudeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = ClaudeMissing(); !why.empty()) GTEST_SKIP() << why;
    env_.emplace(home_.path().string());
    claude_.ClaudeBin = kClaude;

    checkout_ = work_.sub("checkout");
    fs::create_directories(checkout_);
    git(checkout_, {"init", "-q", "-b", "main"});
    WriteFile(checkout_ + "/README.md", "old line\n");
    git(checkout_, {"add", "."});
    git(checkout_,
        {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-qm", "init"});

    mcpLog_ = work_.sub("mcp-log.jsonl");
    mcpConfig_ = work_.sub("mcp.json");
    Json config = {{"mcpServers",
                    {{"keldra",
                      {{"command", HARBINET_AGENT_MCP_SERVER},
                       {"args", Json::array()},
                       {"env", {{"AGENT_MCP_LOG", mcpLog_}}}}}}}};
    WriteFile(mcpConfig_, config.dump(), 0600);
  }

  void set(const char* name, std::optional<std::string> value) {
    env_->set(name, std::move(value));
  }

  // Starts the model service with this script and points the program at it.
  ModelService& serve(std::vector<Step> script) {
    service_ = std::make_unique<ModelService>(std::move(script));
    set("ANTHROPIC_BASE_URL", service_->baseURL());
    return *service_;
  }

  llm::Options baseOptions() const {
    return {.Model = "claude-sonnet-4-5",
            .WorkingDir = checkout_,
            .DangerouslySkipPermissions = true,
            .AnthropicAPIKey = kAPIKey};
  }

  llm::Execution run(std::string_view prompt, const llm::Options& opts,
                     const base::Context& ctx = base::Context::background()) {
    return claude_.Execute(ctx, prompt, opts);
  }

  std::string path(const std::string& rel) const { return checkout_ + "/" + rel; }

  TempDir home_;
  TempDir work_;
  std::optional<ClaudeEnv> env_;
  std::unique_ptr<ModelService> service_;
  llm::ClaudeCLI claude_;
  std::string checkout_;
  std::string mcpLog_;
  std::string mcpConfig_;
};

std::string errorText(const llm::Execution& run) { return run.error ? run.error->message() : ""; }

TEST_F(RealClaudeTest, EditsTheCheckoutWithItsOwnToolsAndReportsTheRun) {
  const std::string contextDir = work_.sub("context");
  fs::create_directories(contextDir);
  const Json answer = {{"status", "done"}, {"summary", "plan written"}};
  ModelService& svc = serve({
      {.tools = {{"Read", {{"file_path", path("README.md")}}},
                 {"Write", {{"file_path", path("docs/plan.md")}, {"content", "the plan\n"}}}},
       .inputTokens = 101,
       .outputTokens = 11},
      {.tools = {{"Edit",
                  {{"file_path", path("README.md")},
                   {"old_string", "old line"},
                   {"new_string", "new line"}}}},
       .inputTokens = 102,
       .outputTokens = 12},
      {.tools = {{"Bash", {{"command", "printf ran > bash-out.txt"}, {"description", "mark"}}}},
       .inputTokens = 103,
       .outputTokens = 13},
      {.tools = {{"mcp__keldra__record_note", {{"text", "stage notes"}}}},
       .inputTokens = 104,
       .outputTokens = 14},
      {.tools = {{"StructuredOutput", answer}}, .inputTokens = 105, .outputTokens = 15},
  });
  llm::Options opts = baseOptions();
  opts.SystemPrompt = "You are the keldra stage agent for card 42.";
  opts.MaxBudgetUSD = 5;
  opts.OutputSchema = kSchema.dump();
  opts.MCPConfigPath = mcpConfig_;
  opts.AllowedTools = {"Read", "Write", "Edit", "Bash", "mcp__keldra__record_note"};
  opts.DisallowedTools = {"WebFetch"};
  opts.ContextDirs = {contextDir};

  llm::Execution run = this->run("Write the plan for card 42.", opts);

  ASSERT_TRUE(run.ok()) << errorText(run);
  ASSERT_TRUE(run.result);
  const llm::Result& r = *run.result;
  std::vector<Json> requests = svc.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(svc.overruns(), 0);
  EXPECT_EQ(failedToolResults(requests.back()), std::vector<std::string>{});

  EXPECT_EQ(ReadFile(path("docs/plan.md")), "the plan\n");
  EXPECT_EQ(ReadFile(path("README.md")), "new line\n");
  EXPECT_EQ(ReadFile(path("bash-out.txt")), "ran");
  EXPECT_EQ(git(checkout_, {"status", "--porcelain"}), " M README.md\n?? bash-out.txt\n?? docs/\n");

  std::vector<Json> mcp = readJsonLines(mcpLog_);
  ASSERT_FALSE(mcp.empty());
  EXPECT_EQ(mcp.front()["allowlist"], "record_note");
  std::vector<Json> calls;
  for (const Json& e : mcp)
    if (e["event"] == "call") calls.push_back(e);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["name"], "record_note");
  EXPECT_EQ(calls[0]["arguments"], Json({{"text", "stage notes"}}));

  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(Json::parse(r.StructuredOutput), answer);
  EXPECT_EQ(Json::parse(r.Output), answer);
  workloop::implementResult envelope;
  const workloop::AgentAnswer agentAnswer{r.Output, r.StructuredOutput};
  ASSERT_TRUE(workloop::decodeLLMEnvelope(&agentAnswer, envelope));
  EXPECT_EQ(envelope.Status, "done");
  EXPECT_EQ(envelope.Summary, "plan written");
  EXPECT_EQ(r.InputTokens, 101 + 102 + 103 + 104 + 105);
  EXPECT_EQ(r.OutputTokens, 11 + 12 + 13 + 14 + 15);
  EXPECT_GT(r.CostUSD, 0);
  EXPECT_GT(r.NumTurns, 0);
  ASSERT_FALSE(r.SessionID.empty());
  for (const Json& req : requests) EXPECT_EQ(requestSessionID(req), r.SessionID);

  const Json& first = requests.front();
  for (const char* tool : {"Read", "Write", "Edit", "Bash", "StructuredOutput"}) {
    EXPECT_THAT(toolNames(first), ::testing::Contains(tool));
  }
  EXPECT_EQ(first["model"], "claude-sonnet-4-5");
  EXPECT_NE(first["system"].dump().find(opts.SystemPrompt), std::string::npos);
  EXPECT_NE(conversationText(first).find("Write the plan for card 42."), std::string::npos);
}

// The text of the last user message of a request (the prompt of a new run).
std::string lastUserText(const Json& request) {
  const Json& messages = request.at("messages");
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if ((*it)["role"] != "user") continue;
    Json one = {{"messages", Json::array({*it})}};
    return conversationText(one);
  }
  return "";
}

struct ArgumentCase {
  std::string name;
  std::string prompt;
  void (*adjust)(llm::Options&, const std::string& mcpConfig, const std::string& dir);
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class AcceptedArgumentsTest : public RealClaudeTest,
                              public ::testing::WithParamInterface<ArgumentCase> {};

// Each argument list the provider builds must start the program and bring the prompt to the
// model unchanged.
TEST_P(AcceptedArgumentsTest, RunsAndPassesThePrompt) {
  const ArgumentCase& c = GetParam();
  ModelService& svc = serve({{.text = "all done", .inputTokens = 7, .outputTokens = 3}});
  llm::Options opts = baseOptions();
  c.adjust(opts, mcpConfig_, work_.path().string());

  llm::Execution run = this->run(c.prompt, opts);

  ASSERT_TRUE(run.ok()) << errorText(run);
  EXPECT_EQ(run.result->Output, "all done");
  EXPECT_EQ(run.result->InputTokens, 7);
  std::vector<Json> requests = svc.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(lastUserText(requests[0]).find(c.prompt), std::string::npos)
      << lastUserText(requests[0]);
}

INSTANTIATE_TEST_SUITE_P(
    RealClaude, AcceptedArgumentsTest,
    ::testing::Values(
        ArgumentCase{"NothingButThePrompt", "Say done.",
                     [](llm::Options& o, const std::string&, const std::string&) {
                       o = {.WorkingDir = o.WorkingDir, .AnthropicAPIKey = o.AnthropicAPIKey};
                     }},
        ArgumentCase{"PermissionModeInsteadOfBypass", "Say done.",
                     [](llm::Options& o, const std::string&, const std::string&) {
                       o.DangerouslySkipPermissions = false;
                       o.PermissionMode = "acceptEdits";
                     }},
        ArgumentCase{
            "BudgetInCents", "Say done.",
            [](llm::Options& o, const std::string&, const std::string&) { o.MaxBudgetUSD = 0.25; }},
        ArgumentCase{"BudgetBelowHalfACent", "Say done.",
                     [](llm::Options& o, const std::string&, const std::string&) {
                       o.MaxBudgetUSD = 0.004;
                     }},
        // Front matter makes the prompt look like an option, and the several-valued options
        // before it would take it as one of their values.
        ArgumentCase{"FrontMatterAfterSeveralValuedOptions", "---\ntitle: card 7\n---\nSay done.",
                     [](llm::Options& o, const std::string& mcp, const std::string& dir) {
                       o.MCPConfigPath = mcp;
                       o.AllowedTools = {"Read", "mcp__keldra__record_note"};
                       o.DisallowedTools = {"WebFetch"};
                       o.ContextDirs = {dir};
                     }},
        ArgumentCase{"RuleLineWithoutOptions", "- first rule\nSay done.",
                     [](llm::Options&, const std::string&, const std::string&) {}}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) { return info.param.name; });

TEST_F(RealClaudeTest, ResumesTheSessionWithTheEarlierConversation) {
  ModelService& svc = serve({
      {.tools = {{"Write", {{"file_path", path("first.txt")}, {"content", "one\n"}}}}},
      {.text = "first run finished"},
      {.text = "second run finished"},
  });
  llm::Execution first = run("First task: write first.txt.", baseOptions());
  ASSERT_TRUE(first.ok()) << errorText(first);
  ASSERT_FALSE(first.result->SessionID.empty());

  llm::Execution second =
      claude_.ResumeSession(base::Context::background(), first.result->SessionID,
                            "Second task: say what you did.", baseOptions());

  ASSERT_TRUE(second.ok()) << errorText(second);
  EXPECT_EQ(second.result->Output, "second run finished");
  std::vector<Json> requests = svc.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string resumed = conversationText(requests[2]);
  for (const char* earlier :
       {"First task: write first.txt.", "first run finished", "Second task: say what you did."}) {
    EXPECT_NE(resumed.find(earlier), std::string::npos) << earlier << " missing in\n" << resumed;
  }
  EXPECT_EQ(requestSessionID(requests[2]), second.result->SessionID);
}

class DeniedToolTest : public RealClaudeTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(DeniedToolTest, IsNotOfferedToTheModel) {
  ModelService& svc = serve({{.text = "nothing to do"}});
  llm::Options opts = baseOptions();
  opts.DisallowedTools = {GetParam()};

  llm::Execution run = this->run("Look around.", opts);

  ASSERT_TRUE(run.ok()) << errorText(run);
  std::vector<Json> requests = svc.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(toolNames(requests[0]), ::testing::Not(::testing::Contains(GetParam())));
  EXPECT_THAT(toolNames(requests[0]), ::testing::Contains("Read"));
}

INSTANTIATE_TEST_SUITE_P(RealClaude, DeniedToolTest, ::testing::Values("Edit", "Write", "Bash"));

// The floor of the deny list holds even with bypassed permissions: a hard reset would throw
// away the agent's uncommitted work.
TEST_F(RealClaudeTest, DenyFloorStopsAForbiddenCommand) {
  WriteFile(path("README.md"), "uncommitted work\n");
  ModelService& svc = serve({
      {.tools = {{"Bash", {{"command", "git reset --hard"}, {"description", "reset"}}}}},
      {.text = "could not reset"},
  });

  llm::Execution run = this->run("Reset the checkout.", baseOptions());

  ASSERT_TRUE(run.ok()) << errorText(run);
  EXPECT_EQ(ReadFile(path("README.md")), "uncommitted work\n");
  std::vector<Json> requests = svc.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(failedToolResults(requests[1]).size(), 1u) << conversationText(requests[1]);
}

TEST_F(RealClaudeTest, CancellationKillsTheAgentAndItsMCPServer) {
  ModelService& svc = serve({{.hang = true}});
  Json config = Json::parse(ReadFile(mcpConfig_));
  config["mcpServers"]["keldra"]["env"]["AGENT_MCP_LINGER"] = "1";
  WriteFile(mcpConfig_, config.dump(), 0600);
  llm::Options opts = baseOptions();
  opts.MCPConfigPath = mcpConfig_;
  opts.AllowedTools = {"mcp__keldra__record_note"};
  auto [ctx, cancel] = base::with_cancel(base::Context::background());

  llm::Execution run;
  std::thread agent([&, ctx = ctx] { run = this->run("Wait for the model.", opts, ctx); });
  // The program starts its MCP servers before it asks the model anything.
  const bool asked = svc.waitForRequests(1, 60s);
  std::vector<Json> mcp = readJsonLines(mcpLog_);
  const int serverPid = mcp.empty() ? 0 : mcp.front()["pid"].get<int>();
  const int agentPid = mcp.empty() ? 0 : mcp.front()["ppid"].get<int>();
  const std::string agentCommand = ReadFile("/proc/" + std::to_string(agentPid) + "/cmdline");
  cancel();
  agent.join();

  ASSERT_TRUE(asked);
  ASSERT_FALSE(mcp.empty());
  EXPECT_NE(agentCommand.find("claude"), std::string::npos)
      << "the MCP server's parent is not the agent: " << agentCommand;
  ASSERT_TRUE(run.error);
  EXPECT_TRUE(base::is_canceled(*run.error)) << run.error->message();
  EXPECT_TRUE(harbinet::testing::WaitProcessGone(serverPid));
  EXPECT_TRUE(harbinet::testing::WaitProcessGone(agentPid));
}

// Claude Code says nothing on standard error when the model service fails; the reason is
// only in its result line.
TEST_F(RealClaudeTest, ModelServiceFailureGivesTheResultLineText) {
  ModelService& svc = serve({{.status = 400,
                              .errorType = "invalid_request_error",
                              .errorMessage = "scripted refusal 7731",
                              .repeat = true}});

  llm::Execution run = this->run("Do the card.", baseOptions());

  ASSERT_TRUE(run.error);
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->ExitCode, 1);
  EXPECT_NE(run.error->message().find("claude exited with code 1: "), std::string::npos)
      << run.error->message();
  EXPECT_NE(run.error->message().find("API Error: 400 scripted refusal 7731"), std::string::npos)
      << run.error->message();
  EXPECT_GE(svc.requests().size(), 1u);
}

// What the start-up check warns about: as root, without IS_SANDBOX, bypassed permissions
// stop every run, and the reason must reach the run's error.
TEST_F(RealClaudeTest, RootWithoutSandboxMarkIsRefusedWithItsReason) {
  if (geteuid() != 0) GTEST_SKIP() << "only root is refused";
  ModelService& svc = serve({{.text = "never asked"}});
  set("IS_SANDBOX", std::nullopt);

  llm::Execution run = this->run("Do the card.", baseOptions());

  ASSERT_TRUE(run.error);
  EXPECT_NE(run.error->message().find("root/sudo"), std::string::npos) << run.error->message();
  EXPECT_TRUE(svc.requests().empty());
}

}  // namespace
}  // namespace harbinet::agents
