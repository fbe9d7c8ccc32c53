// A card's implement stage run by the work loop with the real `claude` as its agent: the
// loop discovers and claims the card on keldra-sandbox, claude changes the checkout with its
// own tools as the scripted model service tells it, and the loop commits, pushes to a bare
// repository, opens the pull request on the sandbox's Gitea and moves the card on. What the
// program reports (envelope, tokens, cost, session) must reach the platform and the loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "agents/model_service.h"
#include "agents/real_claude.h"
#include "base/process.h"
#include "base/text.h"
#include "config/config.h"
#include "git/env.h"
#include "git/manager.h"
#include "health/collector.h"
#include "keldra/client.h"
#include "llm/claude_cli.h"
#include "testing/log_capture.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"
#include "workloop/loop/loop.h"
#include "workloop/loop/strategy.h"

namespace harbinet::agents {
namespace {

using harbinet::testing::ReadFile;
using harbinet::testing::WriteFile;
using Json = nlohmann::json;
namespace fs = std::filesystem;

const char* const kAPIKey = "sk-ant-scripted-key";
const char* const kPrompt = "Implement card {{.CardID}}: make the widgets searchable.";

// The answer the platform asks the implement stage for.
const Json kImplementSchema = {
    {"type", "object"},
    {"properties",
     {{"status", {{"type", "string"}, {"enum", {"done", "needs_approval", "blocked"}}}},
      {"summary", {{"type", "string"}}},
      {"approval_id", {{"type", "string"}}}}},
    {"required", {"status", "summary"}}};

// One workspace whose implement stage takes a backlog card to review through a pull
// request, served by one agent; the board's repository is the bare repository, which the
// sandbox also serves as Gitea's acme/widgets.
Json seed(const std::string& bare) {
  return {
      {"users", {{{"id", "user-ada"}, {"name", "Ada"}}}},
      {"workspaces",
       {{{"id", "ws-acme"},
         {"slug", "acme"},
         {"workspace_config",
          {{"max_rework_attempts", 3},
           {"commit_message_template", "feat({{.CardID}}): {{.Title}}"},
           {"pipeline_config",
            {{"version", 1},
             {"stages",
              {{{"role", "implement"},
                {"discover", {{"strategy", "unassigned_or_rework"}, {"column_type", "backlog"}}},
                {"claim", {{"participant_role", "hero"}, {"execution_action", "implement_card"}}},
                {"git", {{"action", "create_branch"}, {"create_pr", true}}},
                {"llm",
                 {{"enabled", true},
                  {"stage", "implement"},
                  {"approval_enabled", true},
                  {"tools", {"Read", "Write", "Edit", "Bash", "mcp__keldra__record_note"}}}},
                {"on_success", {{"move_to_column_type", "review"}}},
                {"on_failure", {{"stay_in_column", true}}}}}}}}}},
         // What next-assignment routes for the role: the model, the answer's shape and the
         // tools the agent may not use.
         {"assignment_llm",
          {{"implement",
            {{"model", "claude-sonnet-4-5"},
             {"output_schema", kImplementSchema.dump()},
             {"tool_policy", {{"deny", {"WebFetch"}}}}}}}},
         {"prompt_configs",
          {{{"id", "prompt-implement"},
            {"slug", "implement"},
            {"stage", "implement"},
            {"agent_type", "claude_code"},
            {"team_role", "implement"},
            {"version", 1},
            {"content", kPrompt}}}},
         {"boards",
          {{{"id", "board-1"},
            {"columns", {"backlog", "active", "review", "done", "blocked"}},
            {"repos",
             {{{"id", "repo-1"},
               {"slug", "widgets"},
               {"name", "widgets"},
               {"url", bare},
               {"provider", "gitea"}}}},
            {"cards",
             {{{"id", "card-1"},
               {"column_type", "backlog"},
               {"title", "Add search"},
               {"description", "Search the widgets."},
               {"git_repo_slug", "widgets"}}}}}}}}}},
      {"gitea",
       {{"tokens", {{"gitea-token", "runner-bot"}}},
        {"repositories", {{{"owner", "acme"}, {"name", "widgets"}, {"path", bare}}}}}},
      {"agents",
       {{{"id", "agent-1"},
         {"api_key", "agent-key"},
         {"allowed_workspaces", {"acme"}},
         {"team_roles", {"implement"}},
         {"budget_usd", 10.0}}}}};
}

class ClaudeStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = ClaudeMissing(); !why.empty()) GTEST_SKIP() << why;
    // One HOME for git's identity, the loop's session store and claude's own sessions.
    const std::string home = tmp_.sub("home");
    fs::create_directories(home);
    WriteFile(home + "/.gitconfig",
              "[user]\n\tname = Harbinet Test\n\temail = test@example.invalid\n"
              "[init]\n\tdefaultBranch = main\n");
    env_.emplace(home);
    env_->set("XDG_CONFIG_HOME", std::nullopt);
    env_->set("GH_TOKEN", std::nullopt);

    bare_ = tmp_.sub("acme/widgets.git");
    git(tmp_.path().string(), {"init", "--bare", "-q", bare_});
    const std::string scratch = tmp_.sub("scratch");
    git(tmp_.path().string(), {"clone", "-q", "--", bare_, scratch});
    WriteFile(scratch + "/README.md", "widgets\n");
    git(scratch, {"add", "README.md"});
    git(scratch, {"commit", "-q", "-m", "first"});
    git(scratch, {"push", "-q", "origin", "HEAD:refs/heads/main"});
    checkout_ = tmp_.sub("repos/widgets");

    auto started = ::harbinet::testing::Sandbox::Start({.seed_json = seed(bare_).dump()});
    ASSERT_TRUE(started.has_value()) << started.error().message();
    sandbox_.emplace(std::move(*started));

    mcpConfig_ = tmp_.sub("mcp.json");
    WriteFile(mcpConfig_,
              Json{{"mcpServers",
                    {{"keldra",
                      {{"command", HARBINET_AGENT_MCP_SERVER},
                       {"args", Json::array()},
                       {"env", {{"AGENT_MCP_LOG", tmp_.sub("mcp-log.jsonl")}}}}}}}}
                  .dump(),
              0600);
  }

  void TearDown() override {
    loop_.reset();
    if (sandbox_) {
      EXPECT_EQ(sandbox_->stop(), 0) << sandbox_->stderrText();
    }
  }

  // The loop as the runner builds it for this platform, with claude as its agent, pointed
  // at a model service answering with the script.
  ModelService& start(std::vector<Step> script) {
    service_.emplace(std::move(script));
    env_->set("ANTHROPIC_BASE_URL", service_->baseURL());

    config::Config cfg = config::defaults();
    cfg.Keldra.APIURL = sandbox_->url();
    cfg.Keldra.WorkspaceSlug = "acme";
    cfg.Git.BaseDir = tmp_.sub("repos");
    cfg.Git.Forge = "gitea";
    cfg.Git.ForgeBaseURL = sandbox_->url();
    cfg.Git.ForgeToken = "gitea-token";
    cfg.LLM.Provider = "claude-cli";
    cfg.LLM.MaxBudgetUSD = 5;
    cfg.LLM.MCPConfigPath = mcpConfig_;
    cfg.LLM.AnthropicAPIKey = kAPIKey;
    cfg.LLM.ContextDirs = {tmp_.sub("scratch")};
    cfg.WorkLoop.CardTimeout = std::chrono::minutes(3);

    auto claude = std::make_shared<llm::ClaudeCLI>();
    claude->ClaudeBin = kClaude;
    client_ = std::make_shared<keldra::Client>(sandbox_->url(), "agent-key");
    EXPECT_TRUE(client_->Init(ctx_).has_value());
    auto mgr = std::make_shared<git::Manager>(git::Manager{
        .BaseDir = cfg.Git.BaseDir, .DefaultRemote = "origin", .BranchPrefix = "runner/"});
    auto health =
        std::make_shared<health::Collector>(std::chrono::seconds(60), std::chrono::minutes(5), 0);
    auto loop = workloop::Loop::New(ctx_, client_, claude, mgr, cfg, health);
    EXPECT_TRUE(loop.has_value()) << loop.error().message();
    if (loop) {
      loop_ = std::move(*loop);
      loop_->RefreshPromptCache(ctx_);
    }
    return *service_;
  }

  // Ticks the loop once; the model requests of the tick, which must have used the whole
  // script without a tool call the program failed.
  std::vector<Json> tickThroughScript() {
    base::Status st = loop_->CurrentStrategy()->Tick(ctx_, *loop_);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    std::vector<Json> requests = service_->requests();
    EXPECT_EQ(service_->overruns(), 0);
    if (!requests.empty()) {
      EXPECT_EQ(failedToolResults(requests.back()), std::vector<std::string>{});
    }
    return requests;
  }
  // The commit of the card's branch in the bare repository.
  std::string pushedHead() {
    return git(tmp_.path().string(),
               {"--git-dir=" + bare_, "rev-parse", "refs/heads/runner/add-search"});
  }

  std::string git(const std::string& dir, std::vector<std::string> args) {
    const std::string shown = base::format_list(args);
    base::Command cmd{.program = "git", .args = std::move(args), .dir = dir};
    cmd.env = git::SubprocessEnv("");
    auto out = base::run_process(base::Context::background(), cmd);
    EXPECT_TRUE(out.ok()) << "git " << shown << ": " << out.stderr_tail;
    return std::string(base::trim_space(out.stdout_data));
  }
  // A file as the bare repository holds it at rev.
  std::string pushedFile(const std::string& rev, const std::string& path) {
    return git(tmp_.path().string(), {"--git-dir=" + bare_, "show", rev + ":" + path});
  }

  std::string path(const std::string& rel) const { return checkout_ + "/" + rel; }

  Json only(const char* collection) {
    const Json state = sandbox_->state();
    EXPECT_EQ(state[collection].size(), 1u) << state[collection].dump();
    return state[collection].empty() ? Json() : state[collection][0];
  }
  std::vector<Json> pulls() {
    std::vector<Json> out;
    const Json state = sandbox_->state();
    for (const Json& r : state["gitea"]["repositories"]) {
      for (const Json& p : r["pull_requests"]) out.push_back(p);
    }
    return out;
  }

  // The session ids the loop keeps for its cards, as the file in HOME holds them.
  std::string storedSessions() { return ReadFile(tmp_.sub("home/.harbinet-runner/sessions.json")); }

  ::harbinet::testing::TempDir tmp_;
  std::optional<ClaudeEnv> env_;
  std::optional<::harbinet::testing::Sandbox> sandbox_;
  std::optional<ModelService> service_;
  std::shared_ptr<keldra::Client> client_;
  std::unique_ptr<workloop::Loop> loop_;
  std::string bare_;
  std::string checkout_;
  std::string mcpConfig_;
  base::Context ctx_ = base::Context::background();
};

// The costs the loop charged for the agent's runs, as it logged them.
std::vector<double> loggedCosts(const ::harbinet::testing::LogCapture& logs) {
  std::vector<double> costs;
  for (const auto& line : logs.lines()) {
    if (line.message == "llm cost") costs.push_back(std::stod(line.attrs.at("cost_usd")));
  }
  return costs;
}

TEST_F(ClaudeStageTest, ImplementShipsWhatClaudeWrote) {
  const Json answer = {{"status", "done"}, {"summary", "Added search."}};
  start({
      {.tools = {{"Read", {{"file_path", path("README.md")}}},
                 {"Write", {{"file_path", path("search.txt")}, {"content", "search\n"}}}},
       .inputTokens = 1000,
       .outputTokens = 100},
      {.tools = {{"Edit",
                  {{"file_path", path("README.md")},
                   {"old_string", "widgets"},
                   {"new_string", "searchable widgets"}}}},
       .inputTokens = 1100,
       .outputTokens = 110},
      {.tools = {{"Bash", {{"command", "printf 'index\\n' > index.txt"}, {"description", "x"}}}},
       .inputTokens = 1200,
       .outputTokens = 120},
      {.tools = {{"StructuredOutput", answer}}, .inputTokens = 1300, .outputTokens = 130},
  });
  ASSERT_TRUE(loop_);
  ::harbinet::testing::LogCapture logs;

  std::vector<Json> requests = tickThroughScript();

  ASSERT_EQ(requests.size(), 4u);

  // What the loop asked of claude reached the model.
  const Json& first = requests.front();
  EXPECT_EQ(first["model"], "claude-sonnet-4-5");
  EXPECT_NE(conversationText(first).find("Implement card card-1: make the widgets searchable."),
            std::string::npos)
      << conversationText(first);
  EXPECT_THAT(toolNames(first),
              ::testing::IsSupersetOf({"Write", "Edit", "Bash", "StructuredOutput"}));
  EXPECT_THAT(toolNames(first), ::testing::Not(::testing::Contains("WebFetch")));

  // The pushed branch holds claude's work, committed by the loop.
  const std::string head = pushedHead();
  EXPECT_EQ(git(tmp_.path().string(), {"--git-dir=" + bare_, "log", "-1", "--format=%s", head}),
            "feat(card-1): Add search");
  EXPECT_EQ(pushedFile(head, "search.txt"), "search");
  EXPECT_EQ(pushedFile(head, "README.md"), "searchable widgets");
  EXPECT_EQ(pushedFile(head, "index.txt"), "index");

  std::vector<Json> prs = pulls();
  ASSERT_EQ(prs.size(), 1u);
  EXPECT_EQ(prs[0]["head"], "runner/add-search");
  EXPECT_EQ(prs[0]["body"], "Implements card card-1\n\nAdded search.");
  const std::string prURL = sandbox_->url() + "/acme/widgets/pulls/1";

  const Json card = only("cards");
  EXPECT_EQ(card["column_type"], "review");
  EXPECT_EQ(card["pr_url"], prURL);
  EXPECT_EQ(card["branch_name"], "runner/add-search");

  // The execution carries the prompt claude got, the outcome, claude's tokens and its cost.
  const Json exec = only("executions");
  EXPECT_EQ(exec["status"], "completed");
  EXPECT_EQ(exec["action"], "implement_card");
  EXPECT_EQ(exec["output_summary"], "Shipped: branch=runner/add-search pr=" + prURL);
  EXPECT_EQ(exec["input_prompt"], "Implement card card-1: make the widgets searchable.");
  EXPECT_EQ(exec["tokens_used"], 1000 + 1100 + 1200 + 1300 + 100 + 110 + 120 + 130);
  const double cost = exec["cost_usd"].get<double>();
  EXPECT_GT(cost, 0);
  const std::vector<double> charged = loggedCosts(logs);
  ASSERT_EQ(charged.size(), 1u);
  EXPECT_NEAR(cost, charged[0], 1e-9);

  // The session claude ran in is kept for the card, to be resumed by its next run.
  const std::string session = requestSessionID(first);
  ASSERT_FALSE(session.empty());
  EXPECT_NE(storedSessions().find(session), std::string::npos) << storedSessions();
}

// An implement run that asks for approval, granted by the time it answers: the loop runs
// claude again in the same session, which sees the whole earlier conversation, and ships
// what both runs wrote.
TEST_F(ClaudeStageTest, ApprovedImplementResumesTheSession) {
  ASSERT_FALSE(
      sandbox_->createApproval({{"id", "appr-1"}, {"card_id", "card-1"}, {"status", "approved"}})
          .is_null());
  start({
      {.tools = {{"Write", {{"file_path", path("plan.md")}, {"content", "the plan\n"}}}},
       .inputTokens = 500,
       .outputTokens = 50},
      {.tools = {{"StructuredOutput",
                  {{"status", "needs_approval"},
                   {"summary", "Plan ready for approval."},
                   {"approval_id", "appr-1"}}}},
       .inputTokens = 600,
       .outputTokens = 60},
      // The same counts as the first run: the same cost.
      {.tools = {{"Write", {{"file_path", path("search.txt")}, {"content", "search\n"}}}},
       .inputTokens = 500,
       .outputTokens = 50},
      {.tools = {{"StructuredOutput", {{"status", "done"}, {"summary", "Search as planned."}}}},
       .inputTokens = 600,
       .outputTokens = 60},
  });
  ASSERT_TRUE(loop_);
  ::harbinet::testing::LogCapture logs;

  std::vector<Json> requests = tickThroughScript();

  ASSERT_EQ(requests.size(), 4u);
  const std::string session = requestSessionID(requests[0]);
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(requestSessionID(requests[2]), session);
  const std::string resumed = conversationText(requests[2]);
  for (const std::string& earlier :
       {std::string("Implement card card-1: make the widgets searchable."), path("plan.md"),
        std::string("Plan ready for approval.")}) {
    EXPECT_NE(resumed.find(earlier), std::string::npos) << earlier << " missing in\n" << resumed;
  }

  const std::string head = pushedHead();
  EXPECT_EQ(pushedFile(head, "plan.md"), "the plan");
  EXPECT_EQ(pushedFile(head, "search.txt"), "search");
  std::vector<Json> prs = pulls();
  ASSERT_EQ(prs.size(), 1u);
  EXPECT_EQ(prs[0]["body"], "Implements card card-1\n\nSearch as planned.");
  EXPECT_EQ(only("cards")["column_type"], "review");
  const Json exec = only("executions");
  EXPECT_EQ(exec["status"], "completed");
  EXPECT_EQ(exec["tokens_used"], 2 * (500 + 600 + 50 + 60));
  // Each run is charged what it cost alone, though the program reports the resumed run
  // with the whole session's cost.
  const std::vector<double> charged = loggedCosts(logs);
  ASSERT_EQ(charged.size(), 2u);
  EXPECT_GT(charged[0], 0);
  EXPECT_NEAR(charged[1], charged[0], 1e-9);
  EXPECT_NEAR(exec["cost_usd"].get<double>(), charged[0] + charged[1], 1e-9);
}

}  // namespace
}  // namespace harbinet::agents
