// Building the loop from the platform's configuration: refusals, served roles, scheduling.
#include "base/process.h"
#include "harness/registry.h"
#include "testing/log_capture.h"
#include "workloop/loop_fixture.h"

namespace harbinet::workloop {
namespace {

using namespace std::chrono_literals;
using Roles = std::vector<std::string>;

// Adds nothing to LoopTest; it gives the suite its name. The later namespace blocks in the file
// reopen the same unnamed namespace, so their tests can use this class too.
class LoopConstruction : public LoopTest {};

// Compares the whole message, not a part of it, and ignores level and attributes. Two lines with
// the same message for different roles therefore count as two.
size_t count(const testing::LogCapture& logs, std::string_view message) {
  size_t n = 0;
  // The comparison yields a bool, which adds 0 or 1 to n.
  for (const auto& line : logs.lines()) n += line.message == message;
  return n;
}

TEST_F(LoopConstruction, RefusesWithoutAWorkablePipeline) {
  // A stage that exists but names no role. It separates the "no roles" refusal from the "no
  // stages" one, which needs an empty list.
  json roleless = Stage("x");
  roleless["role"] = "";
  struct Case {
    std::string name;
    PlatformSetup setup;
    std::string error;
  };
  const Case cases[] = {
      {"no pipeline",
       {.noPipeline = true},
       "platform returned no pipeline_config — agent refuses to start"},
      {"no stages", {}, "platform pipeline_config has no stages — agent refuses to start"},
      {"stages without roles",
       {.stages = {roleless, roleless}},
       "platform pipeline_config stages have no roles — agent refuses to start"},
      {"team roles outside the pipeline",
       {.stages = {Stage("a"), Stage("b")}, .teamRoles = {"x", "y"}},
       "agent has no team_roles that intersect pipeline_config — refusing to start"},
  };
  // Each case starts its own platform and must get a refusal with its exact text, so rewording a
  // message in the loop means changing the table too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startPlatform(c.setup);
    auto loop = tryBuild();
    // Has to be an ASSERT: error() on the next line may be read only when no loop came back.
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().message(), c.error);
  }
}

TEST_F(LoopConstruction, PlatformFailureIsWrapped) {
  startPlatform({.stages = {Stage("a")}});
  // Answers the config request with a 503, so the build gets as far as asking the platform and
  // fails there, not in the checks on the pipeline.
  sandbox_->addFault({{"method", "GET"},
                      {"path", "/api/agents/me/config"},
                      {"action", "respond"},
                      {"status", 503},
                      {"body", R"({"detail":"maintenance"})"}});
  auto loop = tryBuild();
  ASSERT_FALSE(loop);
  // Pins the prefix that names the failed step and the status. What follows the status is left
  // open and is printed if the check fails.
  EXPECT_TRUE(
      loop.error().message().starts_with("fetching platform config: keldra API error (HTTP "
                                         "503)"))
      << loop.error().message();
  // Exactly one request: the build reports the 503 at once instead of asking again.
  EXPECT_EQ(calls("GET", "/api/agents/me/config"), 1u);
}

TEST_F(LoopConstruction, TeamRolesPickTheServedRoles) {
  // The served roles are the overlap of the two lists: {a, x} and {a, b} share just a. The
  // leftovers on either side, x and b, are each logged in their own way below.
  startPlatform({.stages = {Stage("a"), Stage("b")}, .teamRoles = {"a", "x"}});
  testing::LogCapture logs;
  auto loop = build();
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->OwnedRoles(), Roles{"a"});
  ASSERT_TRUE(loop->CurrentStrategy());
  EXPECT_EQ(loop->CurrentStrategy()->Name(), "a");
  // One served role leaves nothing to schedule, so the scheduler is null and code that uses it has
  // to check for that first.
  EXPECT_EQ(loop->Scheduler(), nullptr);
  EXPECT_EQ(logs.find("single-role mode")->attrs.at("role"), "a");

  // x is in the team's list but not in the pipeline. It is skipped with a log line and does not
  // make the build fail, since a remains.
  EXPECT_EQ(count(logs, "team role not present in pipeline_config — skipping"), 1u);
  EXPECT_EQ(logs.find("team role not present in pipeline_config — skipping")->attrs.at("role"),
            "x");
  // The opposite case: b is in the pipeline but the team's list leaves it out. This is an ASSERT
  // because the next line dereferences the line that was found.
  ASSERT_EQ(count(logs, "team_roles excludes pipeline roles"), 1u);
  auto excluded = logs.find("team_roles excludes pipeline roles")->attrs;
  // Lists are logged in brackets with spaces between the entries, in the order in which they were
  // configured.
  EXPECT_EQ(excluded.at("dropped_roles"), "[b]");
  EXPECT_EQ(excluded.at("team_roles"), "[a x]");
  EXPECT_EQ(excluded.at("pipeline_roles"), "[a b]");
  EXPECT_EQ(excluded.at("remedy"), "set team_roles=[] to claim all pipeline roles");
}

TEST_F(LoopConstruction, NoTeamRolesServesEveryPipelineRoleOnceFromItsFirstStage) {
  json first = Stage("a");
  // The two stages for role a differ in their tools, so the tools of the built stage tell which of
  // them was used.
  first["llm"]["tools"] = {"first"};
  json second = Stage("a");
  second["llm"]["tools"] = {"second"};
  json roleless = Stage("");
  // Four stages give two roles: the second a is a duplicate and the last stage has an empty role,
  // which is dropped without a refusal because other stages do have roles.
  startPlatform({.stages = {first, Stage("b"), second, roleless}});
  testing::LogCapture logs;
  auto loop = build();
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->OwnedRoles(), (Roles{"a", "b"}));
  ASSERT_NE(loop->Scheduler(), nullptr);
  // For a repeated role the first stage wins; the second one neither replaces it nor adds its
  // tools to it.
  EXPECT_EQ(builtStages().at("a").llm.tools, Roles{"first"});
  EXPECT_EQ(loop->Scheduler()->Len(), 2u);
  // The pipeline has no priority order: the seatbelt appends the roles in stage order, once
  // for the platform order and once for the scheduler's.
  EXPECT_EQ(loop->PlatformPriorityOrder(), (Roles{"a", "b"}));
  EXPECT_EQ(loop->Scheduler()->PriorityOrder(), (Roles{"a", "b"}));
  // Two roles, each appended to two orders, make 2 x 2 = 4 lines.
  EXPECT_EQ(count(logs, "scheduler seatbelt: appending platform role missing from priority_order"),
            4u);
  // The loop starts on the role at the head of the priority order, here a.
  EXPECT_EQ(loop->CurrentStrategy()->Name(), "a");
  auto multi = logs.find("multi-role mode");
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->attrs.at("roles"), "[a b]");
  EXPECT_EQ(multi->attrs.at("priority"), "[a b]");
}

// The configured order {b, ghost} lacks a, so a goes to the end and the configured entries keep
// their places, giving {b, ghost, a}.
TEST_F(LoopConstruction, PriorityOrderGetsTheMissingRolesAppended) {
  startPlatform(
      {.stages = {Stage("a"), Stage("b")}, .scheduling = {{"priority_order", {"b", "ghost"}}}});
  testing::LogCapture logs;
  auto loop = build();
  ASSERT_TRUE(loop);
  // A role of the order without a strategy stays in it.
  EXPECT_EQ(loop->PlatformPriorityOrder(), (Roles{"b", "ghost", "a"}));
  EXPECT_EQ(loop->Scheduler()->PriorityOrder(), (Roles{"b", "ghost", "a"}));
  // The configured order decides the starting role, not the order of the stages, which would have
  // given a.
  EXPECT_EQ(loop->CurrentStrategy()->Name(), "b");
  std::vector<std::string> appended;
  for (const auto& line : logs.lines()) {
    if (line.message == "scheduler seatbelt: appending platform role missing from priority_order") {
      appended.push_back(line.attrs.at("role"));
    }
  }
  // Only a was missing, and it is logged once for each of the two orders that were completed.
  EXPECT_EQ(appended, (Roles{"a", "a"}));
}

TEST_F(LoopConstruction, FirstRoleOfTheOrderWithoutAStrategyLeavesNoCurrentStrategy) {
  startPlatform(
      {.stages = {Stage("a"), Stage("b")}, .scheduling = {{"priority_order", {"ghost", "b"}}}});
  auto loop = build();
  ASSERT_TRUE(loop);
  // Just the head of the order is looked up. ghost has no strategy, so the result is null and the
  // search does not move on to b; callers must allow for null until a walk picks a role.
  EXPECT_EQ(loop->CurrentStrategy(), nullptr);
  // Len counts the roles that have a strategy, a and b, and not the entries of the order, which
  // also holds ghost.
  EXPECT_EQ(loop->Scheduler()->Len(), 2u);
}

TEST_F(LoopConstruction, LocalSchedulingModeOverridesThePlatforms) {
  struct Case {
    std::string platform;
    std::string local;
    std::string want;
  };
  // A local mode that is not empty wins, even when it is unknown: "round_robin" with a local
  // "fair_share" ends at "priority", not back at the platform's mode. An empty or unknown mode
  // from the platform ends at "priority" as well.
  const Case cases[] = {
      {"priority", "round_robin", "round_robin"}, {"round_robin", "", "round_robin"},
      {"round_robin", "priority", "priority"},    {"", "", "priority"},
      {"round_robin", "fair_share", "priority"},  {"weighted", "", "priority"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform + " / " + c.local);
    startPlatform({.stages = {Stage("a"), Stage("b")}, .scheduling = {{"mode", c.platform}}});
    // cfg_ lives as long as the test, so the local mode is written in every pass, the empty one
    // included; otherwise the mode of the case before would stay in force.
    cfg_.WorkLoop.Scheduling.Mode = c.local;
    auto loop = build();
    ASSERT_TRUE(loop);
    EXPECT_EQ(loop->Scheduler()->Mode(), c.want);
  }
}

TEST_F(LoopConstruction, RateLimiterAndSessionStoreFollowTheirSettings) {
  struct Case {
    int64_t perMinute;
    bool persistence;
  };
  // Covers no cap, a real cap and a negative one, with session persistence off and on.
  for (const Case& c : {Case{0, false}, Case{12, true}, Case{-1, true}}) {
    SCOPED_TRACE(c.perMinute);
    startPlatform({.stages = {Stage("a")}, .agent = {{"max_requests_per_minute", c.perMinute}}});
    cfg_.LLM.SessionPersistence = c.persistence;
    auto loop = build();
    ASSERT_TRUE(loop);
    // The limiter is always there; a cap of 0 or less lets every run through.
    EXPECT_TRUE(LoopTestPeer::hasLimiter(*loop));
    // The cap is kept as it came: -1 stays -1 and is not raised to 0.
    EXPECT_EQ(LoopTestPeer::limiterCap(*loop), c.perMinute);
    EXPECT_EQ(LoopTestPeer::hasSessions(*loop), c.persistence);
  }
}

// A cap the platform introduces after start-up applies from the next heartbeat on, and
// lifting it again lets runs through.
TEST_F(LoopConstruction, RateLimiterFollowsTheLiveCapBothWays) {
  // Starts without a cap, so the first step of the loop below has to switch a limit on in a loop
  // that was built without one.
  startPlatform({.stages = {Stage("a")}, .agent = {{"max_requests_per_minute", 0}}});
  auto loop = build();
  ASSERT_TRUE(loop);
  EXPECT_EQ(LoopTestPeer::limiterCap(*loop), 0);
  // Goes from 0 to 2, back to 0 and then to 5, so that both raising and lifting the cap are seen
  // on the same loop object.
  for (int64_t cap : {int64_t{2}, int64_t{0}, int64_t{5}}) {
    sandbox_->patchAgent("agent-1", {{"max_requests_per_minute", cap}});
    // One cycle is enough: its heartbeat brings in the changed agent record, and the limiter has
    // the new cap when the cycle returns.
    loop->pollCycle(live(), live());
    EXPECT_EQ(LoopTestPeer::limiterCap(*loop), cap);
  }
}

TEST_F(LoopConstruction, WorkspaceDefaultsApplyOnEveryRead) {
  struct Case {
    json stored;
    int64_t maxRework;
    double cooldown;
    std::string commitTemplate;
  };
  // A stored 0 counts as not set and gives the default, 3 attempts or 1 hour, just like a missing
  // field. Other values pass through, so a cooldown of -2 stays -2 and 0.5 is not rounded.
  const Case cases[] = {
      {{{"max_rework_attempts", 0}, {"card_cooldown_hours", 0}},
       3,
       1,
       "feat({{.CardID}}): {{.Title}}"},
      {{{"max_rework_attempts", 5}, {"card_cooldown_hours", -2}, {"commit_message_template", "x"}},
       5,
       -2,
       "x"},
      {{{"card_cooldown_hours", 0.5}}, 3, 0.5, "feat({{.CardID}}): {{.Title}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    // Works on a copy, so the fields that are the same for every case can be added without
    // touching the table.
    json workspace = c.stored;
    workspace["pr_description_template"] = "PR for {{.CardID}}";
    workspace["version"] = 7;
    startPlatform({.stages = {Stage("a")}, .workspace = workspace});
    auto loop = build();
    ASSERT_TRUE(loop);
    keldra::WorkspaceConfigData ws = loop->WorkspaceConfig();
    EXPECT_EQ(ws.max_rework_attempts, c.maxRework);
    EXPECT_EQ(ws.card_cooldown_hours, c.cooldown);
    EXPECT_EQ(ws.commit_message_template, c.commitTemplate);
    EXPECT_EQ(ws.pr_description_template, "PR for {{.CardID}}");
    EXPECT_EQ(ws.version, 7);
    // Stops here if the pipeline is absent, because the next line reaches into it.
    ASSERT_TRUE(ws.pipeline_config);
    EXPECT_EQ(ws.pipeline_config->stages.size(), 1u);
  }
}

}  // namespace
}  // namespace harbinet::workloop

namespace harbinet::workloop {
namespace {

// A stage whose model was chosen for a provider this runner did not build would hand that
// model to another program; without llm.model to take its place the loop refuses to start.
TEST_F(LoopConstruction, RefusesAStageModelForAProviderItDidNotBuild) {
  // Only the names count here: no run starts while the loop is built.
  const std::shared_ptr<const llm::Provider> claude;
  // Only role a names a provider and a model; role b is there so that a runner can serve something
  // else.
  json codexStage = Stage("a");
  codexStage["llm"]["provider"] = "codex-cli";
  codexStage["llm"]["model"] = "gpt-5";
  struct Case {
    std::string name;
    ProviderMap providers;
    std::string localModel;
    std::vector<std::string> teamRoles;
    bool refused;
  };
  // The build is refused only when three things meet: the provider is not in the map, the local
  // model is empty, and the role is served. Each of the other cases changes one of these and gets
  // a loop.
  const Case cases[] = {
      {"not built, no local model", {{"claude-cli", claude}}, "", {}, true},
      {"not built, the local model takes its place", {{"claude-cli", claude}}, "sonnet", {}, false},
      {"built", {{"claude-cli", claude}, {"codex-cli", claude}}, "", {}, false},
      {"a role this runner does not serve", {{"claude-cli", claude}}, "", {"b"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startPlatform({.stages = {codexStage, Stage("b")}, .teamRoles = c.teamRoles});
    // The provider map and the local model are fixture members that outlive a pass, so each case
    // sets both before it builds.
    providers_ = c.providers;
    cfg_.LLM.Model = c.localModel;
    auto loop = tryBuild();
    // An ASSERT, so that error() below is read only when the build really was refused.
    ASSERT_EQ(!loop, c.refused);
    if (c.refused) {
      EXPECT_EQ(loop.error().message(),
                "role a: its stage runs model \"gpt-5\" on provider \"codex-cli\", which this "
                "runner did not build, and llm.model is empty — set llm.model to a model of a "
                "provider the runner has, or configure provider codex-cli");
    }
  }
}

}  // namespace
}  // namespace harbinet::workloop

namespace harbinet::workloop {
namespace {

// The overlap sensor asks the forge the loop selected: on Gitea the Gitea pull requests are
// listed (and gh, which may not even be logged in there, is never asked).
TEST_F(LoopConstruction, SensorsListOpenChangesThroughTheSelectedForge) {
  startPlatform({.stages = {Stage("a")}});
  cfg_.Git.Forge = "gitea";
  // The sandbox also plays the Gitea server, which puts the sensor's requests into the same log
  // that calls() reads.
  cfg_.Git.ForgeBaseURL = sandbox_->url();
  cfg_.Git.ForgeToken = "gitea-token";
  auto loop = build();
  ASSERT_TRUE(loop);
  auto sensors = builtSensors();
  ASSERT_TRUE(sensors);

  // A checkout with a main branch for the sensor's diff.
  const std::string repo = home_.sub("checkout");
  // The commit carries its own name and e-mail because git refuses to commit without an identity
  // and the machine may have none. --allow-empty creates main's first commit without any files.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"init", "-q", "-b", "main", repo},
           {"-C", repo, "-c", "user.name=t", "-c", "user.email=t@x", "commit", "-q",
            "--allow-empty", "-m", "root"}}) {
    base::ProcessOutcome out =
        base::run_process(live(), base::Command{.program = "git", .args = args});
    ASSERT_TRUE(out.ok()) << out.stderr_tail;
  }
  auto sensor = sensors->Build("pr-overlap", json::object({{"repo_slug", "acme/widgets"}}));
  ASSERT_TRUE(sensor) << sensor.error().message();
  // Forgets the requests made while building, so the count below belongs to Evaluate alone.
  sandbox_->clearRequests();
  (void)(*sensor)->Evaluate(live(), {.WorkingDir = repo});
  // What the sensor concluded is ignored; a single request on the Gitea pull request path is the
  // proof that the selected forge was asked.
  EXPECT_EQ(calls("GET", "/api/v1/repos/acme/widgets/pulls"), 1u) << sandbox_->requests().dump(2);
}

}  // namespace
}  // namespace harbinet::workloop
