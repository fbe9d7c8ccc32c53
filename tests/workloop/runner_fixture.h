// A pipeline-mode runner's work loop against keldra-sandbox, for the discovery and claim
// tests: the client of one agent key, the loop built from the sandbox's platform
// configuration, and a fake clock for the failure book.
#pragma once

#include <gtest/gtest.h>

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
#include "workloop/loop.h"
#include "workloop/strategy.h"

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

}  // namespace harbinet::workloop
