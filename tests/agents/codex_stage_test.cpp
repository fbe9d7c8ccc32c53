// A card's implement stage run by the work loop with the real `codex` as the stage's agent:
// the platform routes the stage to the Codex provider, the loop discovers and claims the
// card on keldra-sandbox, codex changes the checkout with its own tools as the scripted
// Responses service tells it, and the loop commits, pushes to a bare repository, opens the
// pull request on the sandbox's Gitea and moves the card on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "agents/real_codex.h"
#include "agents/responses_service.h"
#include "base/process.h"
#include "base/text.h"
#include "config/config.h"
#include "git/env.h"
#include "git/manager.h"
#include "health/collector.h"
#include "keldra/client.h"
#include "llm/claude_cli.h"
#include "llm/codex_cli.h"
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
                  {"tools", {"mcp__keldra__record_note"}}}},
                {"on_success", {{"move_to_column_type", "review"}}},
                {"on_failure", {{"stay_in_column", true}}}}}}}}}},
         // What next-assignment routes for the role: the model, the answer's shape and the
         // tools the agent may not use.
         {"assignment_llm",
          {{"implement",
            {{"provider", "codex-cli"},
             {"model", "gpt-5.5"},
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

class CodexStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = CodexMissing(); !why.empty()) GTEST_SKIP() << why;
    // One HOME for git's identity, the loop's session store and the runner's codex state.
    const std::string home = tmp_.sub("home");
    fs::create_directories(home);
    WriteFile(home + "/.gitconfig",
              "[user]\n\tname = Harbinet Test\n\temail = test@example.invalid\n"
              "[init]\n\tdefaultBranch = main\n");
    env_.emplace(home, tmp_.sub("codex-home"));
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

  // The loop as the runner builds it for this platform, with claude as its default agent
  // and codex beside it, codex pointed at a model service answering with the script.
  ResponsesService& start(std::vector<ResponsesStep> script) {
    service_.emplace(std::move(script));
    env_->pointAt(service_->baseURL());

    config::Config cfg = config::defaults();
    cfg.Keldra.APIURL = sandbox_->url();
    cfg.Keldra.WorkspaceSlug = "acme";
    cfg.Git.BaseDir = tmp_.sub("repos");
    cfg.Git.Forge = "gitea";
    cfg.Git.ForgeBaseURL = sandbox_->url();
    cfg.Git.ForgeToken = "gitea-token";
    cfg.LLM.Provider = "claude-cli";
    cfg.LLM.ExtraProviders = {"codex-cli"};
    cfg.LLM.MaxBudgetUSD = 5;
    cfg.LLM.MCPConfigPath = mcpConfig_;
    cfg.LLM.ContextDirs = {tmp_.sub("scratch")};
    cfg.WorkLoop.CardTimeout = std::chrono::minutes(3);

    auto claude = std::make_shared<llm::ClaudeCLI>();
    auto codex = std::make_shared<llm::CodexCLI>();
    codex->CodexBin = kCodex;
    client_ = std::make_shared<keldra::Client>(sandbox_->url(), "agent-key");
    EXPECT_TRUE(client_->Init(ctx_).has_value());
    auto mgr = std::make_shared<git::Manager>(git::Manager{
        .BaseDir = cfg.Git.BaseDir, .DefaultRemote = "origin", .BranchPrefix = "runner/"});
    auto health =
        std::make_shared<health::Collector>(std::chrono::seconds(60), std::chrono::minutes(5), 0);
    auto loop = workloop::Loop::New(ctx_, client_, claude, mgr, cfg, health,
                                    {.providers = {{"claude-cli", claude}, {"codex-cli", codex}}});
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
      EXPECT_EQ(inputText(requests.back()).find("exited with code 1"), std::string::npos);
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
  std::optional<CodexEnv> env_;
  std::optional<::harbinet::testing::Sandbox> sandbox_;
  std::optional<ResponsesService> service_;
  std::shared_ptr<keldra::Client> client_;
  std::unique_ptr<workloop::Loop> loop_;
  std::string bare_;
  std::string checkout_;
  std::string mcpConfig_;
  base::Context ctx_ = base::Context::background();
};

TEST_F(CodexStageTest, ImplementShipsWhatCodexWrote) {
  const Json answer = {{"status", "done"}, {"summary", "Added search."}};
  start({
      {.calls = {Shell("printf 'search\\n' > search.txt")},
       .inputTokens = 1000,
       .cachedTokens = 400,
       .outputTokens = 100,
       .reasoningTokens = 40},
      {.calls = {Patch("*** Begin Patch\n*** Update File: README.md\n@@\n-widgets\n"
                       "+searchable widgets\n*** End Patch\n")},
       .inputTokens = 1100,
       .cachedTokens = 1000,
       .outputTokens = 110},
      {.text = answer.dump(), .inputTokens = 1200, .cachedTokens = 1100, .outputTokens = 120},
  });
  ASSERT_TRUE(loop_);
  ::harbinet::testing::LogCapture logs;

  std::vector<Json> requests = tickThroughScript();

  ASSERT_EQ(requests.size(), 3u);
  // What the platform routed to codex reached the model.
  const Json& first = requests.front();
  EXPECT_EQ(first["model"], "gpt-5.5");
  EXPECT_EQ(lastUserText(first), "Implement card card-1: make the widgets searchable.\n");
  EXPECT_EQ(first["text"]["format"]["schema"], kImplementSchema);

  // The pushed branch holds codex's work, committed by the loop.
  const std::string head = pushedHead();
  EXPECT_EQ(git(tmp_.path().string(), {"--git-dir=" + bare_, "log", "-1", "--format=%s", head}),
            "feat(card-1): Add search");
  EXPECT_EQ(pushedFile(head, "search.txt"), "search");
  EXPECT_EQ(pushedFile(head, "README.md"), "searchable widgets");

  std::vector<Json> prs = pulls();
  ASSERT_EQ(prs.size(), 1u);
  EXPECT_EQ(prs[0]["head"], "runner/add-search");
  EXPECT_EQ(prs[0]["body"], "Implements card card-1\n\nAdded search.");
  const Json card = only("cards");
  EXPECT_EQ(card["column_type"], "review");
  EXPECT_EQ(card["pr_url"], sandbox_->url() + "/acme/widgets/pulls/1");

  // The execution carries codex's tokens, each counted once.
  const Json exec = only("executions");
  EXPECT_EQ(exec["status"], "completed");
  EXPECT_EQ(exec["input_prompt"], "Implement card card-1: make the widgets searchable.");
  EXPECT_EQ(exec["tokens_used"], (1000 - 400) + (1100 - 1000) + (1200 - 1100) + 100 + 110 + 120);
  EXPECT_EQ(exec["provider"], "codex-cli");
  EXPECT_EQ(exec["model"], "gpt-5.5");
  // codex reports no cost: the loop prices the tokens it reported, as far as it knows a
  // price for the model, and charges the execution that.
  std::vector<std::map<std::string, std::string>> charged;
  for (const auto& line : logs.lines()) {
    if (line.message == "llm cost") charged.push_back(line.attrs);
  }
  ASSERT_EQ(charged.size(), 1u);
  EXPECT_EQ(charged[0].at("tokens_in"), "800");
  EXPECT_EQ(charged[0].at("cache_read"), "2500");
  EXPECT_EQ(charged[0].at("tokens_out"), "330");
  const double cost = charged[0].contains("cost_usd") ? std::stod(charged[0].at("cost_usd")) : 0;
  EXPECT_NEAR(exec["cost_usd"].is_null() ? 0.0 : exec["cost_usd"].get<double>(), cost, 1e-9);

  // The conversation codex ran in is kept for the card, to be resumed by its next run, and
  // its token totals beside the runner's codex sessions.
  std::vector<std::string> threads;
  for (const auto& f : fs::directory_iterator(tmp_.sub("home/.harbinet-runner/codex/usage"))) {
    threads.push_back(f.path().stem().string());
  }
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(storedSessions().find(threads[0]), std::string::npos) << storedSessions();
}

}  // namespace
}  // namespace harbinet::agents
