/*
 * Builds a small world around a work loop and reads back what the loop left in it. SetUp makes a
 * private home and git configuration, a bare repository with one commit on main, a sandbox
 * platform started from the JSON seed, then a client, a configuration and the loop itself. The
 * other methods look at the results in three places: the bare repository through git, the
 * sandbox's state, and, on GitHub, the scripted gh. forgeKind_ picks the forge both here and in
 * the readers, so it must keep one value for the whole test, and the edit hooks count only if set
 * before SetUp.
 */
#include "workloop/ship_fixture.h"

#include <filesystem>

#include "base/process.h"
#include "base/text.h"
#include "git/env.h"

namespace harbinet::workloop {

using ::harbinet::testing::WriteFile;
using nlohmann::json;

namespace {

// The platform: one board with every column type, the pipeline of an implement stage (the
// hero, which ships) and a review stage (a helper, whose approval merges), one agent.
constexpr const char* kSeed = R"({
  "users": [{"id": "user-ada", "name": "Ada"}],
  "workspaces": [{
    "id": "ws-acme", "slug": "acme",
    "workspace_config": {
      "max_rework_attempts": 3,
      "commit_message_template": "feat({{.CardID}}): {{.Title}}",
      "pipeline_config": {
        "version": 1,
        "stages": [
          {"role": "implement",
           "claim": {"participant_role": "hero", "execution_action": "implement_card"},
           "git": {"action": "create_branch", "create_pr": true},
           "llm": {"enabled": true, "stage": "implement"},
           "on_success": {"move_to_column_type": "review"},
           "on_failure": {"move_to_column_type": "backlog"}},
          {"role": "review",
           "claim": {"participant_role": "helper", "execution_action": "review_card"},
           "git": {"action": "checkout_pr_branch"},
           "llm": {"enabled": true, "stage": "review"},
           "on_success": {"conditional": true, "branches": {
             "approve": {"move_to_column_type": "done"},
             "request_changes": {"move_to_column_type": "active", "create_review_note": true}}},
           "on_failure": {"stay_in_column": true}}
        ]
      }
    },
    "boards": [{
      "id": "board-1",
      "columns": ["backlog", "active", "review", "done", "blocked"],
      "cards": [{"id": "card-1", "column_type": "active", "title": "Add search",
                 "description": "Search the widgets.",
                 "participants": [{"agent_id": "agent-1", "role": "hero"}]}]
    }]
  }],
  "agents": [{"id": "agent-1", "api_key": "agent-key", "allowed_workspaces": ["acme"],
              "team_roles": ["implement", "review"]}]
})";

}  // namespace

// The order matters: HOME is redirected before the first git command, so that commits find the
// test identity; the bare repository exists before the seed or gh names it; and the sandbox runs
// before the client and configuration ask for its URL.
void ShipFixture::SetUp() {
  const std::string home = tmp_.sub("home");
  std::filesystem::create_directories(home);
  // An ssh that serves the repositories below the test's directory, so that the remote can
  // be written the way GitHub's are (host:owner/repo) while git really pushes and fetches.
  const std::string ssh = tmp_.sub("fake-ssh");
  // Git passes the host and then the remote command as the last argument. The script ignores the
  // host, moves to the test's directory and runs that command there, so the relative path
  // acme/widgets.git resolves to bare_. The file mode must be executable because git starts it
  // directly.
  WriteFile(ssh,
            "#!/bin/sh\ncd " + base::quote(tmp_.path().string()) +
                " || exit 1\nfor a; do last=$a; done\nexec sh -c \"$last\"\n",
            0755);
  WriteFile(home + "/.gitconfig",
            "[user]\n\tname = Harbinet Test\n\temail = test@example.invalid\n"
            "[init]\n\tdefaultBranch = main\n"
            "[core]\n\tsshCommand = " +
                ssh + "\n");
  env_.emplace_back("HOME", home);
  env_.emplace_back("XDG_CONFIG_HOME", std::nullopt);
  env_.emplace_back("GH_TOKEN", std::nullopt);

  bare_ = tmp_.sub("acme/widgets.git");
  Git(tmp_.path().string(), {"init", "--bare", "-q", bare_});
  const std::string scratch = tmp_.sub("scratch");
  Git(tmp_.path().string(), {"clone", "-q", "--", bare_, scratch});
  WriteFile(scratch + "/README.md", "widgets\n");
  Git(scratch, {"add", "README.md"});
  Git(scratch, {"commit", "-q", "-m", "first"});
  // The full target ref creates main whatever the scratch clone's branch is called. SetUpBranch
  // needs this commit as the base of a card's branch.
  Git(scratch, {"push", "-q", "origin", "HEAD:refs/heads/main"});

  json seed = json::parse(kSeed);
  if (forgeKind_ == "gitea") {
    // The token is the key and the user its value; the same token goes into ForgeToken below. The
    // extra pair of braces around the repository makes a one-element array, not a bare object.
    seed["gitea"] = {{"tokens", {{"gitea-token", "runner-bot"}}},
                     {"repositories", {{{"owner", "acme"}, {"name", "widgets"}, {"path", bare_}}}}};
  } else {
    gh_.emplace(tmp_.sub("gh"));
    gh_->setScenario({{"repo", "acme/widgets"}, {"remote", bare_}});
  }
  // Runs after the forge section is added, so a test can change that too, and before the seed is
  // serialized for the sandbox.
  if (editSeed_) editSeed_(seed);
  auto started = ::harbinet::testing::Sandbox::Start({.seed_json = seed.dump()});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  sandbox_.emplace(std::move(*started));
  client_ = std::make_shared<keldra::Client>(sandbox_->url(), "agent-key");
  ASSERT_TRUE(client_->Init(ctx_).has_value());

  config::Config cfg = config::defaults();
  cfg.Keldra.APIURL = sandbox_->url();
  cfg.Keldra.WorkspaceSlug = "acme";
  cfg.Git.BaseDir = tmp_.sub("repos");
  cfg.Git.Forge = forgeKind_;
  if (forgeKind_ == "gitea") {
    cfg.Git.ForgeBaseURL = sandbox_->url();
    cfg.Git.ForgeToken = "gitea-token";
  }
  // Comes after the fixture's own settings, so a test's values win. The manager and the loop are
  // built from the edited result, and cfg_ keeps the same copy.
  if (editConfig_) editConfig_(cfg);
  cfg_ = cfg;
  mgr_ = std::make_shared<git::Manager>(git::Manager{
      .BaseDir = cfg.Git.BaseDir, .DefaultRemote = "origin", .BranchPrefix = "runner/"});
  health_ =
      std::make_shared<health::Collector>(std::chrono::seconds(60), std::chrono::minutes(5), 0);
  auto loop = Loop::New(ctx_, client_, provider_, mgr_, cfg, health_, {.clock = clock_});
  ASSERT_TRUE(loop.has_value()) << loop.error().message();
  loop_ = std::move(*loop);

  // Written by hand to match card-1 of the seed, not read from the platform: a change made through
  // editSeed_ does not reach it. Fields left out, such as DefaultBranch, are for the test to fill
  // in.
  card_ =
      DiscoverResult{.CardID = "card-1",
                     .BoardID = "board-1",
                     .Title = "Add search",
                     .GitRepoURL = forgeKind_ == "gitea" ? bare_ : "github.com:acme/widgets.git",
                     .GitRepoName = "widgets"};
}

void ShipFixture::TearDown() {
  // The loop goes before the platform it talks to is stopped.
  loop_.reset();
  // GoogleTest runs TearDown even when a fatal assertion ended SetUp early, so the sandbox may
  // never have started.
  if (sandbox_) {
    EXPECT_EQ(sandbox_->stop(), 0) << sandbox_->stderrText();
  }
}

// For commands whose failure is itself an answer: unlike Git, it leaves the verdict to the caller
// and drops the output.
bool ShipFixture::GitOK(const std::string& dir, std::vector<std::string> args) {
  base::Command cmd{.program = "git", .args = std::move(args)};
  cmd.env = git::SubprocessEnv("");
  cmd.dir = dir;
  return base::run_process(base::Context::background(), cmd).ok();
}

std::string ShipFixture::Git(const std::string& dir, std::vector<std::string> args) {
  // Formatted for the failure message now, because the next statement moves args away.
  const std::string shown = base::format_list(args);
  base::Command cmd{.program = "git", .args = std::move(args)};
  cmd.env = git::SubprocessEnv("");
  cmd.dir = dir;
  auto out = base::run_process(base::Context::background(), cmd);
  // A non-fatal check, since fatal ones need a void function. The caller therefore carries on
  // after a failure with whatever output there was.
  EXPECT_TRUE(out.ok()) << "git " << shown << " in " << dir << ": " << out.stderr_tail;
  return std::string(base::trim_space(out.stdout_data));
}

std::string ShipFixture::RemoteRev(const std::string& branch) {
  base::Command cmd{
      .program = "git",
      .args = {"--git-dir=" + bare_, "rev-parse", "--verify", "-q", "refs/heads/" + branch}};
  // With --verify and -q a missing branch is a quiet non-zero exit, which becomes the empty
  // string. Any other failure of git reads the same way.
  cmd.env = git::SubprocessEnv("");
  auto out = base::run_process(base::Context::background(), cmd);
  return out.ok() ? std::string(base::trim_space(out.stdout_data)) : "";
}

std::string ShipFixture::RemoteSubject(const std::string& rev) {
  return Git(tmp_.path().string(), {"--git-dir=" + bare_, "log", "-1", "--format=%s", rev});
}

std::shared_ptr<DataDrivenStrategy> ShipFixture::StrategyFor(const std::string& role) {
  // Taken from the configuration the loop holds, so it includes changes made by editSeed_. The
  // workspace must have a pipeline, as it is dereferenced unchecked.
  const keldra::WorkspaceConfigData ws = loop_->WorkspaceConfig();
  for (const keldra::StageConfig& stage : ws.pipeline_config->stages) {
    // The first stage with the role wins. It gets no sensor registry; a test with sensors takes
    // the stage's config and builds its own strategy.
    if (stage.role == role) return std::make_shared<DataDrivenStrategy>(stage, nullptr);
  }
  ADD_FAILURE() << "no stage for " << role;
  return nullptr;
}

void ShipFixture::SetUpBranch(const std::string& name) {
  auto dir = mgr_->CloneOrOpen(ctx_, card_.GitRepoURL, card_.GitRepoName);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  checkout_ = *dir;
  auto created = mgr_->CreateBranch(ctx_, checkout_, name, "main");
  ASSERT_TRUE(created.has_value()) << created.error().message();
  // The name the manager reports is kept, not the one asked for. If a step above fails, the
  // function returns early and branch_ and recovered_ keep their earlier values.
  branch_ = created->branch;
  recovered_ = created->recovered;
}

std::string ShipFixture::StartExecution(const std::string& action) {
  auto id = client_->LogExecutionStart(ctx_, {.agent_id = "agent-1",
                                              .workspace_slug = "acme",
                                              .action = action,
                                              .board_id = "board-1",
                                              .card_id = card_.CardID});
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // result that holds an id.
  EXPECT_TRUE(id.has_value()) << id.error().message();
  return id.value_or("");
}

std::string ShipFixture::PullURL(int n) const {
  // Gitea's path says pulls where GitHub's says pull.
  if (forgeKind_ == "gitea") return sandbox_->url() + "/acme/widgets/pulls/" + std::to_string(n);
  return "https://github.com/acme/widgets/pull/" + std::to_string(n);
}

// Brings two record shapes into one, so tests can compare pull requests without knowing the forge.
std::vector<json> ShipFixture::Pulls() {
  std::vector<json> out;
  if (forgeKind_ == "gitea") {
    const json state = sandbox_->state();
    for (const json& r : state["gitea"]["repositories"]) {
      for (const json& p : r["pull_requests"]) {
        out.push_back({{"number", p["number"]},
                       {"head", p["head"]},
                       {"body", p["body"]},
                       {"merged", p["merged"]}});
      }
    }
    return out;
  }
  const json state = gh_->state();
  // A missing list counts as no pull requests. Gh records a state word instead of a flag, so
  // merged is true for MERGED and false for OPEN or an absent state.
  for (const json& p : state.value("pull_requests", json::array())) {
    out.push_back({{"number", p["number"]},
                   {"head", p["head"]},
                   {"body", p.value("body", "")},
                   {"merged", p.value("state", "") == "MERGED"}});
  }
  return out;
}

std::vector<std::string> ShipFixture::Comments() {
  std::vector<std::string> out;
  if (forgeKind_ == "gitea") {
    const json state = sandbox_->state();
    for (const json& r : state["gitea"]["repositories"]) {
      for (const json& c : r["comments"]) out.push_back(c["body"]);
    }
    return out;
  }
  // Here the comments come from the recorded gh calls, not from its state: a body is seen only if
  // it was passed on standard input.
  for (const auto& call : gh_->callsStartingWith({"pr", "comment"})) out.push_back(call.stdinText);
  return out;
}

// Each call fetches the state anew and returns a copy, so a card read before a tick does not show
// what the tick changed. An unknown id gives JSON null.
json ShipFixture::Card(const std::string& id) {
  const json state = sandbox_->state();
  for (const json& c : state["cards"]) {
    if (c["id"] == id) return c;
  }
  return nullptr;
}

json ShipFixture::Execution(const std::string& id) {
  const json state = sandbox_->state();
  for (const json& e : state["executions"]) {
    if (e["id"] == id) return e;
  }
  return nullptr;
}

std::vector<json> ShipFixture::NotesOf(const std::string& cardID) {
  std::vector<json> out;
  const json state = sandbox_->state();
  for (const json& n : state["notes"]) {
    // A note without a card_id reads as an empty string and so matches no real card.
    if (n.value("card_id", "") == cardID) out.push_back(n);
  }
  return out;
}

}  // namespace harbinet::workloop
