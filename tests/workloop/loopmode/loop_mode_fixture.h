// Loop mode in-process against keldra-sandbox: a board "b1" whose loop each test configures,
// an agent key, a provider that answers each iteration from a script, and a recorder in place
// of every wait of the loop, so that back-off sequences are read instead of slept.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "keldra/client.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"
#include "workloop/loopmode/loop_mode.h"

namespace harbinet::workloop::testing {

// A provider that honours output schemas and budget caps and answers from a queue; once the
// queue is empty it repeats its last answer.
class LoopProvider final : public llm::CapabilityProvider {
 public:
  struct Call {
    std::string prompt;
    llm::Options opts;
  };
  using Answer = std::function<llm::Execution(const base::Context&)>;

  std::string Name() const override { return "claude-cli"; }
  llm::Capabilities Capabilities() const override {
    return {.StructuredOutput = true, .CostUSD = true, .Tokens = true, .BudgetCap = true};
  }
  llm::Execution Execute(const base::Context& ctx, std::string_view prompt,
                         const llm::Options& opts) const override;

  void push(Answer answer);
  // An answer with this outcome and summary (none when outcome is empty), cost and text.
  void pushOutcome(std::string outcome, std::string summary = "", double cost = 0.01);
  std::vector<Call> calls() const;

 private:
  mutable std::mutex mu_;
  mutable std::deque<Answer> answers_;
  mutable Answer last_;
  mutable std::vector<Call> calls_;
};

// llm::Execution of a run that exited with this status and said nothing.
llm::Execution failedRun(int exitCode);

struct RecordedWait {
  base::Duration d;
  bool withWake;
};

class LoopModeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // A fresh platform: the loop's history counts every iteration the board ever recorded,
  // so table cases that read it each start from nothing.
  void restartSandbox();

  // Replaces b1's loop (sandbox members such as prior_iterations included).
  void setLoop(const nlohmann::json& loop);
  nlohmann::json loopState();
  nlohmann::json lastHealthReport();
  std::vector<nlohmann::json> executions();
  // "METHOD target" of every platform call, oldest first.
  std::vector<std::string> calls();

  LoopMode mode();
  // Runs the loop; each wait is recorded and then handled by onWait (default: elapsed).
  base::Status run(LoopMode m);

  std::optional<::harbinet::testing::Sandbox> sandbox_;
  std::shared_ptr<keldra::Client> client_;
  std::shared_ptr<LoopProvider> provider_ = std::make_shared<LoopProvider>();
  ::harbinet::testing::TempDir dir_;
  base::Wakeup wake_;
  std::vector<RecordedWait> waits_;
  // Called for every wait with its number (from 1); its answer ends the wait.
  std::function<LoopWaitEnd(size_t n, base::Duration d)> onWait_;
  // Stops the run after this many waits (0: never).
  size_t maxWaits_ = 20;
};

}  // namespace harbinet::workloop::testing
