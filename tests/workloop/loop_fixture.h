// A work loop against keldra-sandbox for tests: a platform built from a small description
// (stages, team roles, prompts), a real authenticated client, a fake clock, and stand-in
// strategies whose ticks follow a script.
//
//   class MyTest : public workloop::LoopTest {};
//   TEST_F(MyTest, X) {
//     startPlatform({.stages = {Stage("a"), Stage("b")}, .prompts = {Prompt("a"), Prompt("b")}});
//     auto loop = build();                 // Loop::New with stand-in strategies
//     script("a", Found());                // a's ticks find work from now on
//     loop->pollCycle(live(), live());
//   }
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "config/config.h"
#include "git/manager.h"
#include "health/collector.h"
#include "keldra/client.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"
#include "workloop/loop/loop.h"

namespace harbinet::workloop {

using nlohmann::json;

// Reaches the loop's own fields, for checks that no public operation shows.
struct LoopTestPeer {
  static bool hasLimiter(const Loop& l) { return l.limiter_ != nullptr; }
  static int64_t limiterCap(const Loop& l) { return l.limiter_ ? l.limiter_->cap() : 0; }
  static bool hasSessions(const Loop& l) { return l.sessions_ != nullptr; }
  static void haltEmptyLLM(Loop& l, base::SystemTime until) {
    std::lock_guard lock(l.emptyLLMMu_);
    l.emptyLLMHaltUntil_ = until;
  }
  static std::shared_ptr<HeartbeatSender> sender(const Loop& l) { return l.hbSender_; }
  static void setTickCost(Loop& l, double cost) { l.tickCost_ = cost; }
  // What Run does first: the loop context becomes the drain signal.
  static void setDrainSignal(Loop& l, const base::Context& loopCtx) {
    std::unique_lock lock(l.drainSignalMu_);
    l.drainSignal_ = loopCtx;
  }
};

// A pipeline stage that passes validation, for role with an agent stage (empty: none).
json Stage(const std::string& role, const std::string& llmStage = "implement");
// A prompt configuration of the workspace for role and stage.
json Prompt(const std::string& role, const std::string& stage = "implement", int version = 1,
            const std::string& content = "do the work");

struct PlatformSetup {
  json stages = json::array();
  json scheduling = json::object();
  std::vector<std::string> teamRoles = {};
  json prompts = json::array();
  // Merged into the workspace configuration (version, max_rework_attempts, ...).
  json workspace = json::object();
  // Merged into the agent (is_active, max_requests_per_minute, allowed_workspaces, ...).
  json agent = json::object();
  bool noPipeline = false;
};

// What one stand-in tick does: find work or not, fail or not, and anything else.
struct TickPlan {
  bool found = false;
  std::optional<std::string> error = std::nullopt;
  std::function<void(Loop&)> also = {};
};
inline TickPlan Found() { return {.found = true}; }
inline TickPlan NoWork() { return {}; }

// What a stand-in saw when it ticked.
struct TickSeen {
  std::string role;
  std::string roleToken;
  uint64_t idleBackoff;  // at the start of the tick
};

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override;

  void startPlatform(const PlatformSetup& setup);
  // Loop::New over the platform with stand-in strategies (record the stages they got).
  base::Result<std::unique_ptr<Loop>> tryBuild(std::shared_ptr<health::Collector> health = {});
  std::unique_ptr<Loop> build(std::shared_ptr<health::Collector> health = {});

  // Replace the workspace's configuration (pipeline setup as in startPlatform; a new version
  // unless the setup names one) or its prompts on the platform.
  void setPipeline(const PlatformSetup& setup);
  void setPrompts(const std::vector<json>& prompts);

  // From now on, each tick of role follows plan.
  void script(const std::string& role, TickPlan plan);
  std::vector<TickSeen> ticks() const;
  std::vector<std::string> tickedRoles() const;
  // The stage each stand-in was built from, by role (the last build wins).
  std::map<std::string, keldra::StageConfig> builtStages() const;
  // The sensor registry the loop handed its strategies.
  std::shared_ptr<const harness::SensorRegistry> builtSensors() const;

  // How many calls of this method and path the platform received.
  size_t calls(const std::string& method, const std::string& path);

  static const base::Context& live() { return kLive; }

  static const base::Context kLive;
  testing::TempDir home_;
  std::optional<testing::ScopedEnv> homeEnv_;
  std::optional<testing::Sandbox> sandbox_;
  std::shared_ptr<keldra::Client> client_;
  std::shared_ptr<git::Manager> git_ = std::make_shared<git::Manager>();
  config::Config cfg_;
  base::FakeClock clock_;
  // The providers the loop is built with (none: every run goes to the default).
  ProviderMap providers_;

 private:
  json workspaceConfigJson(const PlatformSetup& setup) const;

  int64_t lastVersion_ = 1;

  struct Script {
    mutable std::mutex mu;
    std::map<std::string, TickPlan> plans;
    std::vector<TickSeen> seen;
    std::map<std::string, keldra::StageConfig> built;
    std::shared_ptr<const harness::SensorRegistry> sensors;
  };
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
};

}  // namespace harbinet::workloop
