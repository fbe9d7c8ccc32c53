// A card's road from the agent's work to the forge, on real pieces: keldra-sandbox as the
// platform, a bare repository as the remote, and the work loop built against them. The forge
// is GitHub through the scripted gh (the remote is then reached as
// github.com:acme/widgets.git through an ssh stand-in, so that pull-request URLs name the
// checkout's own repository) or, with forgeKind_ "gitea" set before SetUp, the sandbox's
// Gitea emulation of the bare repository (reached by its path).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "git/manager.h"
#include "health/collector.h"
#include "keldra/client.h"
#include "llm/provider.h"
#include "testing/fake_gh.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"
#include "workloop/loop/card_in_hand.h"
#include "workloop/loop/loop.h"
#include "workloop/loop/strategy.h"

namespace harbinet::workloop {

class ShipFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // git in dir with the test's environment; a failure fails the test. Output trimmed.
  std::string Git(const std::string& dir, std::vector<std::string> args);
  bool GitOK(const std::string& dir, std::vector<std::string> args);
  // The commit of a branch of the bare repository; "" when there is none.
  std::string RemoteRev(const std::string& branch);
  // The subject of a commit of the bare repository.
  std::string RemoteSubject(const std::string& rev);

  // The strategy of the pipeline's stage for `role`.
  std::shared_ptr<DataDrivenStrategy> StrategyFor(const std::string& role);
  // Clones the repository and creates the card's branch, as the stage flow's git set-up does.
  void SetUpBranch(const std::string& name);
  // Opens an execution for the card; its id.
  std::string StartExecution(const std::string& action);

  // The URL the forge gives pull request n.
  std::string PullURL(int n) const;
  // The forge's pull requests, as {number, head, body, merged}.
  std::vector<nlohmann::json> Pulls();
  // The bodies of the comments on pull requests.
  std::vector<std::string> Comments();

  nlohmann::json Card(const std::string& id);
  nlohmann::json Execution(const std::string& id);
  std::vector<nlohmann::json> NotesOf(const std::string& cardID);

  std::string forgeKind_ = "github";
  // Set before SetUp: the loop's agent provider and clock (the real one when null), and
  // changes to the platform's seed and the runner's configuration.
  std::shared_ptr<const llm::Provider> provider_;
  base::Clock* clock_ = nullptr;
  std::function<void(nlohmann::json&)> editSeed_;
  std::function<void(config::Config&)> editConfig_;
  ::harbinet::testing::TempDir tmp_;
  std::optional<::harbinet::testing::Sandbox> sandbox_;
  std::optional<::harbinet::testing::FakeGh> gh_;
  std::shared_ptr<keldra::Client> client_;
  std::shared_ptr<git::Manager> mgr_;
  std::shared_ptr<health::Collector> health_;
  std::unique_ptr<Loop> loop_;
  // The runner's configuration the loop was built with.
  config::Config cfg_;
  std::string bare_;
  std::string checkout_;
  std::string branch_;
  bool recovered_ = false;
  DiscoverResult card_;
  base::Context ctx_ = base::Context::background();

 private:
  std::list<::harbinet::testing::ScopedEnv> env_;
};

}  // namespace harbinet::workloop
