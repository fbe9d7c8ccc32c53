// Building the work loop: which roles this runner serves, their strategies, and whether it
// runs one role or schedules several.
#include "workloop/loop/loop.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "forge/registry.h"
#include "git/manager.h"
#include "harness/forge_lister.h"
#include "harness/registry.h"
#include "health/collector.h"
#include "telemetry/logger.h"
#include "workloop/agent/sessions.h"

namespace harbinet::workloop {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Each non-empty role of the stages once, in order of first appearance.
std::vector<std::string> pipelineRoles(const keldra::PipelineConfig& pipeline) {
  // With stage roles code, "", review, code the result is code, review: the blank stage is skipped
  // and the second code is found in the list already.
  std::vector<std::string> roles;
  for (const keldra::StageConfig& stage : pipeline.stages) {
    if (!stage.role.empty() && !contains(roles, stage.role)) roles.push_back(stage.role);
  }
  return roles;
}

// The roles to serve: the team roles that the pipeline has (in team order), or every
// pipeline role when the agent has no team roles.
base::Result<std::vector<std::string>> servedRoles(const std::vector<std::string>& pipeline,
                                                   const std::vector<std::string>& teamRoles) {
  // An agent without team roles is unrestricted, so the order of the stages becomes the serving
  // order.
  if (teamRoles.empty()) return pipeline;
  std::vector<std::string> served;
  for (const std::string& role : teamRoles) {
    // With pipeline plan, code, review and team roles review, ops, code, review, ops is warned
    // about and skipped, the second review is dropped silently, and the result is review, code.
    if (!contains(pipeline, role)) {
      log::warn("team role not present in pipeline_config — skipping", {{"role", role}});
    } else if (!contains(served, role)) {
      served.push_back(role);
    }
  }
  // Left-out pipeline roles (plan in the same case) are only reported; the start goes on with the
  // rest.
  std::vector<std::string> dropped;
  for (const std::string& role : pipeline) {
    if (!contains(served, role)) dropped.push_back(role);
  }
  if (!dropped.empty()) {
    log::warn("team_roles excludes pipeline roles",
              {{"dropped_roles", dropped},
               {"team_roles", teamRoles},
               {"pipeline_roles", pipeline},
               {"remedy", "set team_roles=[] to claim all pipeline roles"}});
  }
  // Reached only with a non-empty team list of which no role is in the pipeline, so callers can
  // rely on a successful result holding at least one role.
  if (served.empty()) {
    return base::fail("agent has no team_roles that intersect pipeline_config — refusing to start");
  }
  return served;
}

}  // namespace

// With card K-7 and title "Use {{.Title}}", the template "feat({{.CardID}}): {{.Title}}" gives
// "feat(K-7): Use {{.Title}}", because i moves through the template and never through the inserted
// text.
std::string renderCommitMessage(std::string_view tmpl, std::string_view cardID,
                                std::string_view title) {
  static constexpr std::string_view kCardID = "{{.CardID}}";
  static constexpr std::string_view kTitle = "{{.Title}}";
  std::string out;
  out.reserve(tmpl.size());
  size_t i = 0;
  while (i < tmpl.size()) {
    std::string_view rest = tmpl.substr(i);
    if (rest.starts_with(kCardID)) {
      out += cardID;
      i += kCardID.size();
    } else if (rest.starts_with(kTitle)) {
      out += title;
      i += kTitle.size();
    } else {
      // Whatever does not start an exact placeholder is copied one character at a time, so a
      // variant such as "{{ .Title }}" with spaces comes out unchanged.
      out += tmpl[i++];
    }
  }
  return out;
}

std::vector<std::string> appendMissingRoles(const std::vector<std::string>& order,
                                            const std::vector<std::string>& known) {
  std::vector<std::string> out = order;
  for (const std::string& role : known) {
    // The check is against the growing result, not order, so a role repeated in known is added
    // once. Order review with known code, review, code gives review, code. Repeats already in
    // order are kept.
    if (contains(out, role)) continue;
    log::warn("scheduler seatbelt: appending platform role missing from priority_order",
              {{"role", role}});
    out.push_back(role);
  }
  return out;
}

// Sets only what the caller hands over; New must still fill in the forge, strategies, limiter and
// the rest before the loop can be used. The configuration is copied, while the clock is held by
// reference. breaker_ is initialised from clock_, so clock_ must stay declared before it.
Loop::Loop(std::shared_ptr<keldra::Client> client, std::shared_ptr<const llm::Provider> provider,
           std::shared_ptr<git::Manager> gitManager, const config::Config& cfg, base::Clock& clock,
           StrategyBuilder buildStrategy)
    : clock_(clock),
      buildStrategy_(buildStrategy ? std::move(buildStrategy) : BuildDataDrivenStrategy),
      client_(std::move(client)),
      provider_(std::move(provider)),
      git_(std::move(gitManager)),
      cfg_(cfg) {}

// Defined here because the header only forward-declares SessionStore, and destroying the
// unique_ptr to it needs the complete type.
Loop::~Loop() = default;

namespace {

// A stage routed to a provider this runner did not build runs on the default provider; the
// stage's model, chosen for the other program, is replaced by llm.model. Without llm.model
// the foreign model would be passed on and every run of the stage would fail.
base::Status checkStageProviders(const config::Config& cfg, const ProviderMap& providers,
                                 const std::vector<std::string>& served,
                                 const keldra::PipelineConfig& pipeline) {
  if (providers.empty() || !cfg.LLM.Model.empty()) return {};
  for (const keldra::StageConfig& stage : pipeline.stages) {
    // A stage whose role this runner does not serve cannot block the start.
    if (std::ranges::find(served, stage.role) == served.end()) continue;
    const keldra::LLMDef& llm = stage.llm;
    // A stage passes when it names no provider, names no model, or names a provider in the map.
    // With only provider a built, a stage with model m on provider b is refused; the first such
    // stage ends the scan.
    if (llm.provider.empty() || llm.model.empty() || providers.contains(llm.provider)) continue;
    return base::fail(fmt::format(
        "role {}: its stage runs model {} on provider {}, which this runner did not build, and "
        "llm.model is empty — set llm.model to a model of a provider the runner has, or "
        "configure provider {}",
        stage.role, base::quote(llm.model), base::quote(llm.provider), llm.provider));
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<Loop>> Loop::New(
    const base::Context& ctx, std::shared_ptr<keldra::Client> client,
    std::shared_ptr<const llm::Provider> provider, std::shared_ptr<git::Manager> gitManager,
    const config::Config& cfg, std::shared_ptr<health::Collector> health, LoopOptions options) {
  // Every lifecycle step kind must have its handler before any stage may declare one.
  if (auto st = CheckLifecycleHandlers(); !st) return base::fail(st.error());
  // The client and the git manager are dereferenced without a check, so neither may be null.
  auto driver = forge::registry::New(cfg, *gitManager);
  if (!driver) return base::fail(base::wrap("selecting forge", driver.error()));
  auto platform = client->GetPlatformConfig(ctx, cfg.Keldra.WorkspaceSlug);
  if (!platform) return base::fail(base::wrap("fetching platform config", platform.error()));
  // This reference points into platform, which must stay alive and unmoved until the last use of
  // pipeline below.
  const std::optional<keldra::PipelineConfig>& pipeline =
      platform->workspace_config.pipeline_config;
  if (!pipeline) {
    return base::fail("platform returned no pipeline_config — agent refuses to start");
  }
  if (pipeline->stages.empty()) {
    return base::fail("platform pipeline_config has no stages — agent refuses to start");
  }
  std::vector<std::string> roles = pipelineRoles(*pipeline);
  if (roles.empty()) {
    return base::fail("platform pipeline_config stages have no roles — agent refuses to start");
  }
  auto served = servedRoles(roles, platform->team_roles);
  if (!served) return base::fail(served.error());
  if (auto st = checkStageProviders(cfg, options.providers, *served, *pipeline); !st) {
    return base::fail(st.error());
  }

  base::Clock& clock = options.clock ? *options.clock : base::real_clock();
  // The constructor is private, so make_unique cannot call it. All refusals lie above this line;
  // below it the moved-from client, provider and gitManager must be reached through the loop.
  std::unique_ptr<Loop> loop(new Loop(std::move(client), std::move(provider), std::move(gitManager),
                                      cfg, clock, std::move(options.buildStrategy)));
  loop->forge_ = std::move(*driver);
  loop->providers_ = std::move(options.providers);
  // Copied, not moved: pipeline refers to a part of this same object and is still read below. No
  // lock is needed, since no other task can have the loop yet.
  loop->platformConfig_ = platform->workspace_config;
  // Left unset when the agent has no team roles, which keeps "no restriction" distinct from a set.
  // The set takes the full team list, including roles the pipeline lacks now.
  if (!platform->team_roles.empty()) {
    loop->scopedTeamRoles_.emplace(platform->team_roles.begin(), platform->team_roles.end());
  }

  // The overlap sensor lists open pull requests through the selected forge.
  loop->sensors_ = std::make_shared<const harness::SensorRegistry>(
      harness::DefaultRegistryWithForge(harness::ChangeListerOf(loop->forge_)));
  // The order matters: the strategy builder receives sensors_, which needs forge_, and
  // setupScheduling looks up the strategies built here.
  loop->ownedStrategies_ = loop->buildStrategies(*served, *pipeline);
  loop->platformPriorityOrder_ = appendMissingRoles(pipeline->scheduling.priority_order, *served);
  loop->setupScheduling(*served, *pipeline);

  loop->health_ = std::move(health);
  // The cap follows the agent record that each heartbeat replaces, both ways: a cap the
  // platform sets later applies at the next run, and 0 or less lets every run through.
  loop->limiter_ = std::make_unique<rateLimiter>(
      [client = loop->client_] {
        // The lambda holds its own share of the client and reads the agent record at each call; a
        // missing record gives 0, meaning no cap.
        auto a = client->agent();
        return a ? a->max_requests_per_minute : int64_t{0};
      },
      clock);
  // Without persistence sessions_ stays null, so users of Sessions() must expect a null pointer.
  if (cfg.LLM.SessionPersistence) {
    auto path = DefaultSessionsPath();
    // Without a home directory the store still serves this run from memory.
    loop->sessions_ = std::make_unique<SessionStore>(path ? *path : std::string(), clock);
  }
  return loop;
}

StrategyMap Loop::buildStrategies(const std::vector<std::string>& roles,
                                  const keldra::PipelineConfig& pipeline) const {
  StrategyMap out;
  for (const std::string& role : roles) {
    // The first stage with the role wins; if two stages share a role, only the earlier one shapes
    // its strategy.
    auto stage = std::find_if(pipeline.stages.begin(), pipeline.stages.end(),
                              [&](const keldra::StageConfig& s) { return s.role == role; });
    // New passes only roles taken from the pipeline, so its calls do not come here. For any other
    // role the strategy gets a stage with nothing but the role set.
    if (stage == pipeline.stages.end()) {
      log::warn("no pipeline config for role, creating minimal strategy", {{"role", role}});
      out[role] = buildStrategy_(keldra::StageConfig{.role = role}, sensors_);
      continue;
    }
    out[role] = buildStrategy_(*stage, sensors_);
  }
  return out;
}

void Loop::setupScheduling(const std::vector<std::string>& served,
                           const keldra::PipelineConfig& pipeline) {
  // Served must not be empty, which New ensures. With one role scheduler_ stays null, and that is
  // how tick knows to run strategy_ directly instead of walking the scheduler.
  if (served.size() == 1) {
    singleRole_ = served.front();
    strategy_ = ownedStrategies_.at(singleRole_);
    log::info("single-role mode", {{"role", served.front()}});
    return;
  }
  // Works on a copy, so the runner's own mode, which wins over the platform's when set, does not
  // alter the pipeline configuration.
  keldra::SchedulingDef scheduling = pipeline.scheduling;
  if (!cfg_.WorkLoop.Scheduling.Mode.empty()) scheduling.mode = cfg_.WorkLoop.Scheduling.Mode;
  std::vector<std::string> order = appendMissingRoles(scheduling.priority_order, served);
  // Any value other than the round-robin one, an empty or misspelt mode included, means priority.
  std::string mode = scheduling.mode == kScheduleRoundRobin ? std::string(kScheduleRoundRobin)
                                                            : std::string(kSchedulePriority);
  scheduler_ = std::make_unique<StrategyScheduler>(ownedStrategies_, order, mode, clock_);
  // The order may start with a role this runner has no strategy for: order plan, code with served
  // code, review starts with plan. Then strategy_ stays null until scheduledTick picks one, so
  // tick tests it before asking for its name.
  if (auto it = ownedStrategies_.find(order.front()); it != ownedStrategies_.end()) {
    strategy_ = it->second;
  }
  log::info("multi-role mode", {{"roles", served}, {"priority", order}});
}

// Replaces the whole map given to New rather than merging into it, and takes no lock.
void Loop::SetProviders(std::map<std::string, std::shared_ptr<const llm::Provider>> providers) {
  providers_ = std::move(providers);
}

void Loop::SetApprovalSubscriber(std::shared_ptr<ApprovalSubscriber> sub) {
  approvalSub_ = std::move(sub);
}

// Without a sender, or while it is not connected, sendHeartbeat uses the client's REST call.
void Loop::SetHeartbeatSender(std::shared_ptr<HeartbeatSender> sender) {
  hbSender_ = std::move(sender);
}

keldra::WorkspaceConfigData Loop::WorkspaceConfig() const {
  keldra::WorkspaceConfigData ws;
  {
    // The lock covers only the copy. Defaults go into that copy, so platformConfig_ keeps what the
    // platform sent.
    std::shared_lock lock(platformConfigMu_);
    ws = platformConfig_;
  }
  // Zero counts as unset and becomes 3; a negative number is passed on as it is.
  if (ws.max_rework_attempts == 0) ws.max_rework_attempts = kDefaultMaxReworkAttempts;
  // Exactly zero only: a negative cooldown is the platform's way of saying "none".
  if (ws.card_cooldown_hours == 0) ws.card_cooldown_hours = kDefaultCardCooldownHours;
  if (ws.commit_message_template.empty()) {
    ws.commit_message_template = kDefaultCommitMessageTemplate;
  }
  return ws;
}

// The roles come in the map's iteration order, which is not the team or priority order.
std::vector<std::string> Loop::OwnedRoles() const {
  std::vector<std::string> roles;
  for (const auto& [role, strategy] : ownedStrategies_) roles.push_back(role);
  return roles;
}

}  // namespace harbinet::workloop
