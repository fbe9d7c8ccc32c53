#include "workloop/loop_fixture.h"

namespace harbinet::workloop {

using namespace std::chrono_literals;

const base::Context LoopTest::kLive = base::Context::background();

namespace {

// The seeded agent, the configuration and the client must all use this same key.
constexpr char kAgentKey[] = "agent-key";

// Holds no behaviour of its own: a tick goes to the callback that tryBuild supplies, together with
// the role. Name and tools come from the stage it was built with.
class StandIn final : public Strategy {
 public:
  using Run = std::function<base::Status(const std::string& role, Loop& loop)>;
  StandIn(keldra::StageConfig stage, Run run) : stage_(std::move(stage)), run_(std::move(run)) {}
  std::vector<std::string> AllowedTools() const override { return stage_.llm.tools; }
  std::string Name() const override { return stage_.role; }
  base::Status Tick(const base::Context&, Loop& loop) override { return run_(stage_.role, loop); }

 private:
  keldra::StageConfig stage_;
  Run run_;
};

// Works on top-level keys: a value in extra replaces the whole value in base, and nested objects
// are not combined. The caller's object is unchanged, since base is a copy.
json merged(json base, const json& extra) {
  for (const auto& [k, v] : extra.items()) base[k] = v;
  return base;
}

}  // namespace

json Stage(const std::string& role, const std::string& llmStage) {
  json llm = llmStage.empty() ? json{{"enabled", false}}
                              : json{{"enabled", true}, {"stage", llmStage}, {"tools", {role}}};
  return {{"role", role},
          {"discover", {{"strategy", "column_scan"}, {"column_type", "backlog"}}},
          {"claim", {{"participant_role", "hero"}, {"execution_action", role + "_card"}}},
          {"git", {{"action", "create_branch"}}},
          {"llm", llm}};
}

json Prompt(const std::string& role, const std::string& stage, int version,
            const std::string& content) {
  // The id depends on role and stage but not on version, so a newer version of a prompt keeps its
  // id.
  return {{"id", "prompt-" + role + "-" + stage},
          {"stage", stage},
          {"team_role", role},
          {"content", content},
          {"version", version}};
}

void LoopTest::SetUp() {
  // The session store may be built; it must not touch the developer's home.
  homeEnv_.emplace("HOME", home_.path().string());
  cfg_ = config::defaults();
  cfg_.Keldra.WorkspaceSlug = "acme";
  cfg_.Keldra.APIKey = kAgentKey;
  cfg_.WorkLoop.PollInterval = 30s;
  cfg_.WorkLoop.MaxIdleInterval = 5min;
  git_->BaseDir = home_.sub("work");
}

json LoopTest::workspaceConfigJson(const PlatformSetup& setup) const {
  // Version 1 is a default that setup.workspace can replace.
  json ws = merged({{"version", 1}}, setup.workspace);
  // With noPipeline the key is absent, which is not the same as a pipeline with an empty list of
  // stages.
  if (!setup.noPipeline) {
    ws["pipeline_config"] = {
        {"version", 1}, {"stages", setup.stages}, {"scheduling", setup.scheduling}};
  }
  return ws;
}

void LoopTest::startPlatform(const PlatformSetup& setup) {
  // setup.agent is merged last, so a test can override any of these fields.
  json agent = merged({{"id", "agent-1"},
                       {"api_key", kAgentKey},
                       {"name", "Builder"},
                       {"is_active", true},
                       {"allowed_workspaces", {"acme"}},
                       {"team_roles", setup.teamRoles}},
                      setup.agent);
  json seed = {{"workspaces",
                {{{"id", "ws-acme"},
                  {"slug", "acme"},
                  {"workspace_config", workspaceConfigJson(setup)},
                  {"prompt_configs", setup.prompts}},
                 // Workspaces the agent may be moved to instead.
                 {{"id", "ws-other"}, {"slug", "other"}},
                 {{"id", "ws-third"}, {"slug", "third"}}}},
               {"agents", {agent}}};
  // A failed ASSERT_TRUE returns from this function, which is why it has to be void; the members
  // below it then stay unset.
  auto started = testing::Sandbox::Start({.seed_json = seed.dump()});
  ASSERT_TRUE(started) << started.error().message();
  sandbox_.emplace(std::move(*started));
  // The address is known only once the sandbox runs, so SetUp cannot fill it in.
  cfg_.Keldra.APIURL = sandbox_->url();
  client_ = std::make_shared<keldra::Client>(sandbox_->url(), kAgentKey);
  auto st = client_->Init(live());
  ASSERT_TRUE(st) << st.error().message();
}

base::Result<std::unique_ptr<Loop>> LoopTest::tryBuild(std::shared_ptr<health::Collector> health) {
  // The callbacks capture this shared pointer and not the fixture, so the script lives as long as
  // any strategy that uses it.
  auto script = script_;
  // The loop gets the address of clock_, so it must not outlive the fixture.
  LoopOptions options{
      .clock = &clock_,
      .buildStrategy =
          [script](const keldra::StageConfig& stage,
                   std::shared_ptr<const harness::SensorRegistry> sensors) {
            {
              std::lock_guard lock(script->mu);
              script->built[stage.role] = stage;
              script->sensors = sensors;
            }
            return std::make_shared<StandIn>(
                stage, [script](const std::string& role, Loop& loop) -> base::Status {
                  // A role without a plan keeps this default: no work and no error. The plan is
                  // copied and the lock released before it is carried out, because plan.also may
                  // call script() or ticks(), which take the same mutex and would deadlock.
                  TickPlan plan;
                  {
                    std::lock_guard lock(script->mu);
                    // Recorded before the backoff changes below, so it shows the value the tick
                    // began with.
                    script->seen.push_back({role, loop.Git().RoleToken, loop.IdleBackoff()});
                    if (auto it = script->plans.find(role); it != script->plans.end())
                      plan = it->second;
                  }
                  if (plan.found) {
                    loop.ResetIdleBackoff();
                    loop.SetLastTickHadWork(true);
                  } else {
                    loop.IncrementIdleBackoff();
                  }
                  // Runs after the backoff is updated, so it can override that, and before the
                  // error return, so a failing plan still has its effect.
                  if (plan.also) plan.also(loop);
                  if (plan.error) return base::fail(*plan.error);
                  return {};
                });
          },
      .providers = providers_};
  return Loop::New(live(), client_, nullptr, git_, cfg_, std::move(health), std::move(options));
}

std::unique_ptr<Loop> LoopTest::build(std::shared_ptr<health::Collector> health) {
  // Records the failure without ending the test; the caller then gets null.
  auto loop = tryBuild(std::move(health));
  EXPECT_TRUE(loop) << loop.error().message();
  return loop ? std::move(*loop) : nullptr;
}

void LoopTest::setPipeline(const PlatformSetup& setup) {
  // lastVersion_ starts at 1, the version the platform is seeded with by default, so the first
  // change is sent as version 2.
  json ws = workspaceConfigJson(setup);
  // A refresh keeps a record whose version it has seen, so each change gets a new one.
  if (!setup.workspace.contains("version")) ws["version"] = ++lastVersion_;
  EXPECT_FALSE(sandbox_->setWorkspace("acme", {{"workspace_config", ws}}).is_null());
}

void LoopTest::setPrompts(const std::vector<json>& prompts) {
  EXPECT_FALSE(sandbox_->setWorkspace("acme", {{"prompt_configs", json(prompts)}}).is_null());
}

void LoopTest::script(const std::string& role, TickPlan plan) {
  std::lock_guard lock(script_->mu);
  // Replaces an earlier plan of the role. A tick that has already copied its plan is not affected.
  script_->plans[role] = std::move(plan);
}

std::vector<TickSeen> LoopTest::ticks() const {
  std::lock_guard lock(script_->mu);
  return script_->seen;
}

std::vector<std::string> LoopTest::tickedRoles() const {
  std::vector<std::string> out;
  // ticks() returns a copy, so the lock is not held while this loop runs.
  for (const TickSeen& t : ticks()) out.push_back(t.role);
  return out;
}

std::shared_ptr<const harness::SensorRegistry> LoopTest::builtSensors() const {
  std::lock_guard lock(script_->mu);
  return script_->sensors;
}

std::map<std::string, keldra::StageConfig> LoopTest::builtStages() const {
  std::lock_guard lock(script_->mu);
  return script_->built;
}

size_t LoopTest::calls(const std::string& method, const std::string& path) {
  size_t n = 0;
  for (const json& entry : sandbox_->requests()) {
    // The comparison adds 1 or 0; method and path must both match in full.
    n += entry["method"] == method && entry["path"] == path;
  }
  return n;
}

}  // namespace harbinet::workloop
