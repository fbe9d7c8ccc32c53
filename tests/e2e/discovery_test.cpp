// harbinet-runner -discover: the whole start-up, one agent session (the fake agent playing
// claude), its report on standard output.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/provider.h"
#include "run_program.h"
#include "testing/fake_agent.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace harbinet {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// Runs the built program as a child process with a sandbox platform at its API address and a
// scripted claude on its PATH, then judges it by exit status, by both output streams and by what
// the agent recorded about its own launch. SetUp writes the configuration and a default scenario;
// a test replaces either one before it calls discover(), and reads the agent's records only after
// that call has returned. GoogleTest builds a new fixture for each test, so nothing carries over
// between tests.
const std::string kBinary = HARBINET_BINARY_DIR "/harbinet-runner";

// The key and the slug must agree with those that writeConfig puts into the configuration file,
// and the slug also with the text of kPrompt.
const char* const kSeed = R"({
  "users": [{"id": "user-ada", "name": "Ada"}],
  "workspaces": [{"id": "ws-acme", "slug": "acme"}],
  "agents": [{"id": "agent-1", "api_key": "agent-key", "name": "Scout", "is_active": true,
              "allowed_workspaces": ["acme"]}]
})";

// Compared in full with what the agent received, so even a one-character change to the runner's
// prompt has to be made here too.
const std::string kPrompt =
    "You have access to Keldra MCP tools. Perform a discovery scan and report what you find.\n"
    "\n"
    "WORKSPACE: acme\n"
    "\n"
    "Steps:\n"
    "1. Call list_boards(workspace_slug=\"acme\") to find all boards.\n"
    "2. For each board, call list_git_repos to check if git repos are linked.\n"
    "3. For each board, call search_cards with has_assignee=false to find unassigned work.\n"
    "4. Report a summary table with: board name, git repo status, unassigned card count, and "
    "the top 5 highest-priority unassigned cards per board.\n"
    "\n"
    "If a board has no git repos linked, mark it as \"BLOCKED — no git repo\".\n"
    "Format the output as a clear text report.";

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::Sandbox::Start({.seed_json = kSeed});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so discover() never reads an
    // empty sandbox_.
    ASSERT_TRUE(started.has_value()) << started.error().message();
    sandbox_.emplace(std::move(*started));
    writeConfig("runner.yaml", "");
    ::harbinet::testing::WriteFile(
        dir_.sub("etc/mcp.json"),
        R"({"mcpServers": {"keldra": {"command": "uvx", "args": ["keldra-mcp"],
            "env": {"KELDRA_API_KEY": "agent-key"}}}})");
    agent_.install("gh", "/bin/true");
    agent_.setScenario({{"steps", {{{"assistant", "ok"}}, {{"result", json::object()}}}}});
  }

  // llmMore lands directly below the llm section, so its lines need an indent of two spaces to
  // become keys of that section.
  void writeConfig(const std::string& name, const std::string& llmMore) {
    ::harbinet::testing::WriteFile(dir_.sub("etc/" + name),
                                   "keldra:\n  api_key: agent-key\n  workspace_slug: acme\n"
                                   "llm:\n  mcp_config_path: mcp.json\n" +
                                       llmMore);
  }

  testing::ProgramResult discover(Strings args = {"-discover"},
                                  const std::string& config = "runner.yaml") {
    args.push_back("-config");
    args.push_back(dir_.sub("etc/" + config));
    std::map<std::string, std::string> env{{"HOME", dir_.sub("home")},
                                           {"XDG_CONFIG_HOME", dir_.sub("xdg")},
                                           {"KELDRA_API_URL", sandbox_->url()},
                                           {"PATH", agent_.binDir()},
                                           {"IS_SANDBOX", "1"}};
    for (const auto& [k, v] : agent_.env()) env[k] = v;
    return testing::RunProgram({.path = kBinary, .args = args, .env = env});
  }

  ::harbinet::testing::TempDir dir_;
  ::harbinet::testing::FakeAgent agent_{{"claude"}, false};
  std::optional<testing::Sandbox> sandbox_;
};

TEST_F(Discovery, PrintsTheAgentsReport) {
  const std::string report = "BOARD   REPO   UNASSIGNED\nCore    yes    3";
  agent_.setScenario({{"steps",
                       {{{"system_init", json::object()}},
                        {{"assistant", "Looking at the boards."}},
                        {{"result", {{"text", report}}}}}}});
  testing::ProgramResult r = discover();
  EXPECT_EQ(r.status, 0) << r.err;
  // Equality also shows that the earlier assistant text stays out of standard output, and that one
  // newline is added to a report that ends without one.
  EXPECT_EQ(r.out, report + "\n");
  EXPECT_NE(r.err.find("msg=\"running discovery via MCP\" workspace=acme"), std::string::npos)
      << r.err;

  json run = agent_.invocation(1);
  ASSERT_FALSE(run.is_null()) << "the agent never ran";
  EXPECT_EQ(run["prompt"], kPrompt);
  Strings argv = run["argv"].get<Strings>();
  // The path of the configuration copy is read from index 7, so at least eight entries must exist;
  // ASSERT ends the test before an out-of-range read.
  ASSERT_GE(argv.size(), 8u);
  // The per-run copy of the MCP configuration has a fresh name each time.
  const std::string mcpCopy = argv[7];
  // argv[0] and the copy's path are taken from the actual run because they vary; the other entries
  // are fixed, and the comparison below depends on their order.
  Strings want = {argv[0],
                  "-p",
                  kPrompt,
                  "--verbose",
                  "--output-format",
                  "stream-json",
                  "--mcp-config",
                  mcpCopy,
                  "--strict-mcp-config",
                  "--model",
                  "sonnet",
                  "--max-budget-usd",
                  "1.00",
                  "--permission-mode",
                  "bypassPermissions",
                  "--disallowedTools",
                  "Bash",
                  "Edit",
                  "MultiEdit",
                  "Write",
                  "NotebookEdit"};
  // The deny floor continues the list begun by --disallowedTools, so it has to come before the
  // first --allowedTools.
  want.insert(want.end(), std::begin(llm::SafeToolDenyFloor), std::end(llm::SafeToolDenyFloor));
  for (const char* tool :
       {"mcp__keldra__list_boards", "mcp__keldra__list_git_repos", "mcp__keldra__search_cards"}) {
    want.push_back("--allowedTools");
    want.push_back(tool);
  }
  EXPECT_EQ(argv, want);

  // The platform's MCP server is started with only the three listing tools.
  ASSERT_EQ(run["mcp_configs"].size(), 1u);
  const json& copy = run["mcp_configs"][0];
  EXPECT_EQ(copy["path"], mcpCopy);
  // The mcp.json from SetUp has no such variable: the runner adds it to its copy, with the tool
  // names stripped of their mcp__keldra__ prefix.
  EXPECT_EQ(copy["content"]["mcpServers"]["keldra"]["env"]["KELDRA_MCP_ALLOWLIST"],
            "list_boards,list_git_repos,search_cards");
}

TEST_F(Discovery, OptionsComeFromTheLLMSection) {
  // A budget of 0 leaves the flag out altogether, whereas the default configuration yields 1.00;
  // with the permission skip off, permission_mode reaches the command line.
  writeConfig("tuned.yaml",
              "  model: opus\n  max_budget_usd: 0\n  dangerously_skip_permissions: false\n"
              "  permission_mode: plan\n");
  testing::ProgramResult r = discover({"-discover"}, "tuned.yaml");
  EXPECT_EQ(r.status, 0) << r.err;
  Strings argv = agent_.invocation(1)["argv"].get<Strings>();
  auto after = [&argv](const std::string& flag) -> std::string {
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == flag) return argv[i + 1];
    }
    return "<absent>";
  };
  EXPECT_EQ(after("--model"), "opus");
  EXPECT_EQ(after("--permission-mode"), "plan");
  EXPECT_EQ(after("--max-budget-usd"), "<absent>");
}

TEST_F(Discovery, ExitStatuses) {
  struct Case {
    std::string name;
    Strings args;
    json scenario;
    int status;
    std::string out;
    std::string errHas;
  };
  // In the first case the raw line brings its own newline and the runner adds another, hence two
  // at the end. The failing case expects nothing on standard output, and its error text stops
  // after the exit code so that further detail may follow.
  const Case cases[] = {
      {"a report that says nothing useful is printed unchanged",
       {"-discover"},
       {{"steps", {{{"raw", "no MCP tools available"}, {"newline", true}}}}},
       0,
       "no MCP tools available\n\n",
       "running discovery via MCP"},
      {"discovery wins over loop mode",
       {"-loop", "-discover"},
       {{"steps", {{{"result", {{"text", "two boards"}}}}}}},
       0,
       "two boards\n",
       "running discovery via MCP"},
      {"the agent fails",
       {"-discover"},
       {{"steps", {{{"result", {{"is_error", true}, {"text", "Not logged in"}}}}}},
        {"exit_code", 1}},
       1,
       "",
       "level=ERROR msg=\"discovery failed\" error=\"claude exited with code 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.setScenario(c.scenario);
    testing::ProgramResult r = discover(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
  }
}

TEST_F(Discovery, UnreadableMCPConfigurationFailsBeforeAnyAgentRuns) {
  ::harbinet::testing::WriteFile(dir_.sub("etc/mcp.json"), R"({"mcpServers": {}})");
  // The file parses as JSON but names no server, which is enough to stop the run while the per-run
  // copy is being prepared.
  testing::ProgramResult r = discover();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("msg=\"discovery failed\" error=\"mcp-config materialize: "),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(agent_.records("invocation").empty());
}

}  // namespace
}  // namespace harbinet
