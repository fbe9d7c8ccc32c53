// A pipeline-mode runner's work loop against keldra-sandbox, for the discovery and claim
// tests: the client of one agent key, the loop built from the sandbox's platform
// configuration, and a fake clock for the failure book.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "git/manager.h"
#include "health/collector.h"
#include "keldra/client.h"
#include "testing/sandbox.h"
#include "workloop/loop/loop.h"
#include "workloop/loop/strategy.h"

namespace harbinet::workloop {

struct TestRunner {
  std::shared_ptr<keldra::Client> client;
  std::shared_ptr<health::Collector> health;
  std::unique_ptr<Loop> loop;
};

inline base::Result<TestRunner> startRunner(const std::string& url, const std::string& key,
                                            std::vector<std::string> boards, base::Clock& clock) {
  const base::Context bg = base::Context::background();
  TestRunner r;
  r.client = std::make_shared<keldra::Client>(url, key);
  if (auto st = r.client->Init(bg); !st) return base::fail(st.error());
  config::Config cfg;
  cfg.Keldra.WorkspaceSlug = "acme";
  cfg.Keldra.BoardIDs = std::move(boards);
  cfg.WorkLoop.CardTimeout = std::chrono::minutes(5);
  r.health = std::make_shared<health::Collector>(std::chrono::seconds(30), std::chrono::minutes(5),
                                                 0, &clock);
  auto loop = Loop::New(bg, r.client, nullptr, std::make_shared<git::Manager>(), cfg, r.health,
                        {.clock = &clock});
  if (!loop) return base::fail(loop.error());
  r.loop = std::move(*loop);
  return r;
}

// The requests the sandbox received as "METHOD target" lines, oldest first.
inline std::vector<std::string> requestLines(::harbinet::testing::Sandbox& sb) {
  std::vector<std::string> out;
  for (const nlohmann::json& e : sb.requests()) {
    out.push_back(e["method"].get<std::string>() + " " + e["target"].get<std::string>());
  }
  return out;
}

inline const nlohmann::json* findById(const nlohmann::json& list, std::string_view id) {
  for (const nlohmann::json& item : list) {
    if (item.value("id", "") == id) return &item;
  }
  return nullptr;
}

// A sandbox seeded with the test's seed, and runners against it.
class RunnerTest : public ::testing::Test {
 public:
  explicit RunnerTest(const char* seed) : seed_(seed) {}

  void SetUp() override {
    auto started = ::harbinet::testing::Sandbox::Start({.seed_json = seed_});
    ASSERT_TRUE(started.has_value()) << started.error().message();
    sandbox.emplace(std::move(*started));
  }

  // A runner of the key's agent searching the given boards; the requests so far are
  // forgotten.
  TestRunner& runner(std::vector<std::string> boards, const std::string& key = "key-1") {
    auto r = startRunner(sandbox->url(), key, std::move(boards), clock);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    runners.push_back(std::move(*r));
    sandbox->clearRequests();
    return runners.back();
  }

  // Next-assignment answers `status` from now on (404: the platform has no such endpoint).
  void withoutNextAssignment(int status = 404) {
    sandbox->addFault({{"method", "POST"},
                       {"path", "/api/workspaces/acme/agents/*/next-assignment"},
                       {"action", "respond"},
                       {"status", status},
                       {"times", 100000}});
  }

  nlohmann::json card(std::string_view id) {
    const nlohmann::json all = sandbox->state();
    const nlohmann::json* c = findById(all["cards"], id);
    return c ? *c : nlohmann::json();
  }

  base::FakeClock clock;
  std::optional<::harbinet::testing::Sandbox> sandbox;
  std::deque<TestRunner> runners;  // references stay valid as it grows

 private:
  const char* seed_;
};

}  // namespace harbinet::workloop
