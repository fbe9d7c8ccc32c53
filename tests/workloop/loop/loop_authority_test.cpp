// Keeping the loop in line with the platform while it runs: the two refreshes, the authority
// pass and the configuration problems it reports.
#include "workloop/loop_fixture.h"
#include "testing/log_capture.h"

namespace harbinet::workloop {
namespace {

using namespace std::chrono_literals;
using Roles = std::vector<std::string>;
using telemetry::Level;

// Time moves only when a test advances `clock_`, so the 30 s throttle can be tested to the second
// without waiting.
class LoopAuthority : public LoopTest {
 protected:
  // Both refreshes and the authority pass, as a poll cycle runs them, 30 s after the last.
  void pass(Loop& loop) {
    // The clock moves first, since within 30 s of the last refresh both calls would do nothing.
    // The prompts are fetched before the configuration, so a role that arrives with this
    // configuration gets its prompts one pass later. The authority pass comes last because it
    // judges the roles by what the two refreshes stored.
    clock_.advance(30s);
    loop.RefreshPromptCache(live());
    loop.RefreshPlatformConfig(live());
    loop.applyPlatformAuthority(live());
  }

  // These are the roles on offer right now. OwnedRoles() can be longer, because a dropped role
  // keeps its strategy.
  static Roles scheduled(const Loop& loop) { return loop.Scheduler()->PriorityOrder(); }

  // Flattens each problem to "code:stage", or to the bare code when it has no stage, so that a
  // test can compare the whole list, order included.
  static std::vector<std::string> codes(const std::vector<keldra::ConfigError>& errs) {
    std::vector<std::string> out;
    for (const auto& e : errs) out.push_back(e.code + (e.stage.empty() ? "" : ":" + e.stage));
    return out;
  }
};

// has() and find() tell whether a line was logged; this tells how often, which the tests on
// repeated lines need. The comparison yields a bool, which adds 0 or 1.
size_t count(const testing::LogCapture& logs, Level level, std::string_view message) {
  size_t n = 0;
  for (const auto& line : logs.lines()) n += line.level == level && line.message == message;
  return n;
}

TEST_F(LoopAuthority, PlatformRefreshIsThrottledAndKeepsTheSameVersion) {
  startPlatform({.stages = {Stage("a")}, .workspace = {{"version", 3}}});
  auto loop = build();
  ASSERT_TRUE(loop);
  // Building the loop talks to the platform as well. Clearing the record here means that calls()
  // counts the refreshes alone.
  sandbox_->clearRequests();
  testing::LogCapture logs;

  // The first refresh fetches; one within 30 s does nothing.
  loop->RefreshPlatformConfig(live());
  // At 29 s the second refresh is still held back, so the count stays at 1. One more second
  // further down brings it to exactly 30 s, which is enough for the next fetch.
  clock_.advance(29s);
  loop->RefreshPlatformConfig(live());
  EXPECT_EQ(calls("GET", "/api/agents/me/config"), 1u);
  EXPECT_TRUE(logs.has(Level::Debug, "platform config unchanged"));

  // The same positive version keeps the stored record, even when the content changed.
  setPipeline({.stages = {Stage("a")}, .workspace = {{"version", 3}, {"max_rework_attempts", 9}}});
  clock_.advance(1s);
  loop->RefreshPlatformConfig(live());
  EXPECT_EQ(calls("GET", "/api/agents/me/config"), 2u);
  // This 3 is the number of rework attempts already in force, not the version. The 9 that was sent
  // is ignored, because the version did not move.
  EXPECT_EQ(loop->WorkspaceConfig().max_rework_attempts, 3);

  // A new version is stored and asks for a restart.
  setPipeline({.stages = {Stage("a")}, .workspace = {{"version", 4}, {"max_rework_attempts", 9}}});
  clock_.advance(30s);
  loop->RefreshPlatformConfig(live());
  // The new settings take effect at once; the warning below concerns strategies, which do need a
  // restart.
  EXPECT_EQ(loop->WorkspaceConfig().max_rework_attempts, 9);
  auto restart = logs.find(
      "pipeline_config version changed — restart required to pick up new "
      "strategies");
  // find() may come back empty, so this is an ASSERT: the lines below dereference the result.
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->level, Level::Warn);
  EXPECT_EQ(restart->attrs.at("prev_version"), "3");
  EXPECT_EQ(restart->attrs.at("new_version"), "4");
  auto refreshed = logs.find("platform config refreshed");
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->attrs.at("version"), "4");
}

// Version 0 is not positive, so equal versions do not count as unchanged: the 6 is stored although
// both answers say 0. No restart warning follows, since the version number did not change.
TEST_F(LoopAuthority, UnversionedConfigurationIsReplacedOnEveryRefresh) {
  startPlatform({.stages = {Stage("a")}, .workspace = {{"version", 0}}});
  auto loop = build();
  ASSERT_TRUE(loop);
  testing::LogCapture logs;
  setPipeline({.stages = {Stage("a")}, .workspace = {{"version", 0}, {"max_rework_attempts", 6}}});
  loop->RefreshPlatformConfig(live());
  EXPECT_EQ(loop->WorkspaceConfig().max_rework_attempts, 6);
  EXPECT_FALSE(
      logs.find("pipeline_config version changed — restart required to pick up new "
                "strategies"));
}

TEST_F(LoopAuthority, FailedPlatformRefreshKeepsTheLastGoodRecordAndWaitsItsTurn) {
  startPlatform({.stages = {Stage("a")}, .workspace = {{"max_rework_attempts", 4}}});
  auto loop = build();
  ASSERT_TRUE(loop);
  sandbox_->clearRequests();
  // The loop is already built at this point, so the fault hits the refresh and not the first load
  // of the configuration.
  sandbox_->addFault({{"path", "/api/agents/me/config"}, {"action", "respond"}, {"status", 500}});
  testing::LogCapture logs;
  loop->RefreshPlatformConfig(live());
  EXPECT_TRUE(logs.has(Level::Warn, "failed to refresh platform config"));
  EXPECT_EQ(loop->WorkspaceConfig().max_rework_attempts, 4);
  // The failure counts as the refresh: the next one comes 30 s later.
  clock_.advance(10s);
  loop->RefreshPlatformConfig(live());
  // The single call is the one that failed. Had the failure not started the 30 s wait, the refresh
  // after 10 s would have made a second.
  EXPECT_EQ(calls("GET", "/api/agents/me/config"), 1u);
}

TEST_F(LoopAuthority, PromptCacheFollowsThePlatform) {
  // This prompt carries both texts, "raw" as its content and "resolved" as its resolved content,
  // so the cache shows which of them was taken.
  json resolved = Prompt("a", "review", 2, "raw");
  resolved["resolved_content"] = "resolved";
  startPlatform({.stages = {Stage("a")},
                 .prompts = {Prompt("a", "implement", 1, "old"), Prompt("a", "implement", 2, "new"),
                             resolved, Prompt("b", "implement")}});
  auto loop = build();
  ASSERT_TRUE(loop);
  testing::LogCapture logs;
  loop->RefreshPromptCache(live());
  // The later of two configurations of a stage wins; resolved content wins over content;
  // other roles' prompts are not fetched.
  EXPECT_EQ(loop->promptCacheSnapshot(),
            (std::map<std::string, std::string>{{"a:implement", "new"}, {"a:review", "resolved"}}));
  auto line = logs.find("prompt cache refreshed");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, Level::Info);
  // The count is of configurations fetched, not of cache entries: two for a:implement and one for
  // a:review make 3, while the cache holds 2.
  EXPECT_EQ(line->attrs.at("count"), "3");

  // The same prompts again: the line goes to Debug. Throttled within 30 s.
  loop->RefreshPromptCache(live());
  EXPECT_EQ(count(logs, Level::Info, "prompt cache refreshed"), 1u);
  clock_.advance(30s);
  loop->RefreshPromptCache(live());
  EXPECT_EQ(count(logs, Level::Info, "prompt cache refreshed"), 1u);
  EXPECT_EQ(count(logs, Level::Debug, "prompt cache refreshed"), 1u);

  // A version bump is news again.
  setPrompts({Prompt("a", "implement", 3, "newer")});
  clock_.advance(30s);
  loop->RefreshPromptCache(live());
  EXPECT_EQ(count(logs, Level::Info, "prompt cache refreshed"), 2u);
  EXPECT_EQ(loop->promptCacheSnapshot(),
            (std::map<std::string, std::string>{{"a:implement", "newer"}}));

  // A failed fetch keeps the role's templates; an empty answer removes them.
  sandbox_->addFault({{"path", "/api/workspaces/acme/prompt-configs"},
                      {"action", "respond"},
                      {"status", 500},
                      {"body", "{}"}});
  clock_.advance(30s);
  loop->RefreshPromptCache(live());
  EXPECT_TRUE(logs.has(Level::Warn, "failed to refresh prompt cache"));
  EXPECT_EQ(loop->promptCacheSnapshot().size(), 1u);
  // A successful but empty answer is taken at its word, unlike the failure above: the platform
  // says that there are no prompts.
  setPrompts({});
  clock_.advance(30s);
  loop->RefreshPromptCache(live());
  EXPECT_TRUE(loop->promptCacheSnapshot().empty());
}

TEST_F(LoopAuthority, RoleWithoutItsPromptIsNotScheduledUntilThePromptArrives) {
  startPlatform({.stages = {Stage("a"), Stage("b"), Stage("gate", "")}, .prompts = {Prompt("a")}});
  // The collector is given the same test clock as the loop, so both see the same time.
  auto collector = std::make_shared<health::Collector>(30s, 30min, 0, &clock_);
  auto loop = build(collector);
  ASSERT_TRUE(loop);
  testing::LogCapture logs;
  pass(*loop);
  // A stage without an agent step needs no prompt.
  EXPECT_EQ(scheduled(*loop), (Roles{"a", "gate"}));
  auto dropped = logs.find("platform-authority: dropping role with missing prompt");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->attrs.at("role"), "b");
  EXPECT_EQ(dropped->attrs.at("stage"), "implement");
  EXPECT_EQ(codes(collector->ConfigErrors()), Roles{"missing_prompts:b:implement"});

  // The problem list follows the current state, so the entry for "b" goes away in the same pass
  // that schedules the role.
  setPrompts({Prompt("a"), Prompt("b")});
  pass(*loop);
  EXPECT_EQ(scheduled(*loop), (Roles{"a", "b", "gate"}));
  EXPECT_TRUE(collector->ConfigErrors().empty());
}

TEST_F(LoopAuthority, RoleWhoseStageLeftThePipelineIsDroppedAndCanComeBack) {
  startPlatform({.stages = {Stage("a"), Stage("b")}, .prompts = {Prompt("a"), Prompt("b")}});
  auto loop = build();
  ASSERT_TRUE(loop);
  testing::LogCapture logs;
  setPipeline({.stages = {Stage("a")}});
  // The prompt for "b" is still on the platform, so it is the missing stage alone that takes the
  // role off the schedule.
  pass(*loop);
  EXPECT_EQ(scheduled(*loop), Roles{"a"});
  EXPECT_EQ(logs.find("platform-authority: dropping role not in pipeline")->attrs.at("role"), "b");
  // Strategies are never removed: the role is offered again once its stage is back.
  EXPECT_EQ(loop->OwnedRoles(), (Roles{"a", "b"}));
  setPipeline({.stages = {Stage("a"), Stage("b")}});
  pass(*loop);
  EXPECT_EQ(scheduled(*loop), (Roles{"a", "b"}));
}

// A role that first shows up in a refreshed pipeline gets its strategy while the loop runs, unless
// the agent has team roles that do not name it.
TEST_F(LoopAuthority, RolesAddedOnThePlatformAreBuiltWhenInScope) {
  struct Case {
    std::string name;
    std::vector<std::string> teamRoles;
    Roles wantOwned;
    Roles wantScheduled;
  };
  const Case cases[] = {
      {"no team roles: every new role", {}, {"a", "b", "c"}, {"a", "b", "c"}},
      {"team roles name it", {"a", "b", "c"}, {"a", "b", "c"}, {"a", "b", "c"}},
      {"team roles leave it out", {"a", "b"}, {"a", "b"}, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with "a" and "b" in the pipeline. The prompt for "c" is there from the
    // beginning, so the delay before "c" is scheduled comes from the order of the refreshes, not
    // from a late prompt.
    startPlatform({.stages = {Stage("a"), Stage("b")},
                   .teamRoles = c.teamRoles,
                   .prompts = {Prompt("a"), Prompt("b"), Prompt("c")}});
    auto loop = build();
    ASSERT_TRUE(loop);
    testing::LogCapture logs;
    // The role appears twice in the pipeline; it gets one strategy, from its first stage.
    setPipeline({.stages = {Stage("a"), Stage("b"), Stage("c"), Stage("c", "review")}});
    // In this pass the prompts are fetched while the loop still owns just "a" and "b"; then the
    // pipeline brings in "c", and the authority pass builds it but holds it back.
    pass(*loop);
    EXPECT_EQ(loop->OwnedRoles(), c.wantOwned);
    // The new role's prompts are fetched from the next pass on; until then it waits.
    EXPECT_EQ(scheduled(*loop), (Roles{"a", "b"}));
    // Now "c" is owned, so its prompt is fetched at the start of this pass and the role can be
    // scheduled at the end of it.
    pass(*loop);
    EXPECT_EQ(scheduled(*loop), c.wantScheduled);
    auto built = logs.find("platform-authority: built strategies for roles added after launch");
    // Three owned roles mean that "c" was built, so the log line is expected in exactly those
    // cases.
    EXPECT_EQ(built.has_value(), c.wantOwned.size() == 3);
    if (built) {
      EXPECT_EQ(built->attrs.at("roles"), "[c]");
      // The second stage for "c" is "review"; finding "implement" here shows that the first one
      // was used.
      EXPECT_EQ(builtStages().at("c").llm.stage, "implement");
    }
  }
}

TEST_F(LoopAuthority, AbsentPipelineOnRefreshLeavesTheRolesAsTheyWere) {
  startPlatform({.stages = {Stage("a"), Stage("b")}, .prompts = {Prompt("a"), Prompt("b")}});
  auto loop = build();
  ASSERT_TRUE(loop);
  pass(*loop);
  // Sets the baseline: both roles are scheduled before the pipeline goes away.
  ASSERT_EQ(scheduled(*loop), (Roles{"a", "b"}));
  // No pipeline at all is treated as no news. If it were read as an empty pipeline, both roles
  // would be dropped for having no stage.
  setPipeline({.noPipeline = true});
  testing::LogCapture logs;
  pass(*loop);
  EXPECT_EQ(scheduled(*loop), (Roles{"a", "b"}));
  EXPECT_FALSE(logs.find("platform-authority: dropping role not in pipeline"));
}

// With one team role the loop works through CurrentStrategy(), so disabling the role shows up as a
// null strategy and not as a shorter schedule.
TEST_F(LoopAuthority, SingleRoleIdlesWithoutItsPromptAndResumesWhenItArrives) {
  startPlatform({.stages = {Stage("a"), Stage("b")}, .teamRoles = {"a"}, .prompts = {Prompt("a")}});
  // The first fetch of the prompts fails, as a platform that is briefly down would.
  sandbox_->addFault({{"path", "/api/workspaces/acme/prompt-configs"},
                      {"action", "respond"},
                      {"status", 502},
                      {"body", "{}"}});
  auto collector = std::make_shared<health::Collector>(30s, 30min, 0, &clock_);
  auto loop = build(collector);
  ASSERT_TRUE(loop);
  testing::LogCapture logs;
  // The steps are called directly here, not through pass(): this is the first prompt refresh, so
  // it needs no clock advance, and the configuration stays as it was loaded.
  loop->RefreshPromptCache(live());
  loop->applyPlatformAuthority(live());
  EXPECT_EQ(loop->CurrentStrategy(), nullptr);
  EXPECT_EQ(
      logs.find("platform-authority: single role disabled — runner will idle")->attrs.at("role"),
      "a");
  // One failed fetch shows up as two problems: no role is left to run, and the prompt cache is
  // empty.
  EXPECT_EQ(codes(collector->ConfigErrors()), (Roles{"no_roles", "empty_prompt_cache"}));

  // This pass moves the clock 30 s on, past the wait that the failed fetch started, so the prompts
  // are requested again and the role returns without a restart.
  pass(*loop);
  ASSERT_TRUE(loop->CurrentStrategy());
  EXPECT_EQ(loop->CurrentStrategy()->Name(), "a");
  EXPECT_TRUE(logs.has(Level::Info, "platform-authority: single role enabled again"));
  EXPECT_TRUE(collector->ConfigErrors().empty());
}

TEST_F(LoopAuthority, ConfigurationProblemsReachTheCollector) {
  // Stage "b" is broken in two ways: its git action is unknown and it has no prompt. With "zed",
  // which is in the priority order but not in the pipeline, that makes three problems, all
  // reported together.
  json bad = Stage("b");
  bad["git"]["action"] = "merge";
  startPlatform({.stages = {Stage("a"), bad},
                 .scheduling = {{"priority_order", {"a", "b", "zed"}}},
                 .prompts = {Prompt("a")}});
  auto collector = std::make_shared<health::Collector>(30s, 30min, 0, &clock_);
  auto loop = build(collector);
  ASSERT_TRUE(loop);
  pass(*loop);
  EXPECT_EQ(codes(collector->ConfigErrors()),
            (Roles{"missing_prompts:b:implement", "unknown_git_action:b",
                   "priority_order_unknown_role:zed"}));
  // Validating again after the pass gives the same list, so what the collector holds is the full
  // outcome of the check.
  EXPECT_EQ(codes(loop->validateConfig()), codes(collector->ConfigErrors()));
}

// With no prompts at all, three stages would otherwise give three missing prompt entries. They are
// reported as one problem, and no refresh has to run before validateConfig() can tell.
TEST_F(LoopAuthority, EmptyPromptCacheIsOneProblemWhateverTheStages) {
  startPlatform({.stages = {Stage("a"), Stage("b"), Stage("c", "review")}});
  auto loop = build();
  ASSERT_TRUE(loop);
  EXPECT_EQ(codes(loop->validateConfig()), Roles{"empty_prompt_cache"});
}

}  // namespace
}  // namespace harbinet::workloop
