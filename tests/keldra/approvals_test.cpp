// Waiting for an approval's decision against keldra-sandbox, on a fake clock that only the
// test moves: decided at once, after several ticks, on a wake-up, on cancellation, and
// ended by a failed read.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/wakeup.h"
#include "keldra/client.h"
#include "testing/sandbox.h"

namespace harbinet::keldra {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kSeed = R"({
  "workspaces": [{"id": "ws-demo", "slug": "demo"}],
  "agents": [{"id": "agent-1", "api_key": "kld_agent_one_0123456789"}],
  "approvals": [
    {"id": "pending-1", "category": "deploy", "risk_score": 7, "action_description": "push"},
    {"id": "done-1", "status": "approved", "decision_reason": "fine"}
  ]
})";

constexpr auto kInterval = 10s;

// A fake clock that also tells when its k-th sleep has begun: the poller sleeps once after
// each read, so k sleeps begun means k reads done and the poller waiting for the next tick.
class SteppedClock final : public base::Clock {
 public:
  base::SystemTime now() const override { return fake_.now(); }
  bool sleep(const base::Context& ctx, base::Duration d) override {
    {
      std::lock_guard lock(mu_);
      ++sleeps_;
    }
    cv_.notify_all();
    return fake_.sleep(ctx, d);
  }
  base::ContextWithCancel with_timeout(const base::Context& parent, base::Duration d) override {
    return fake_.with_timeout(parent, d);
  }
  void advance(base::Duration d) { fake_.advance(d); }

  // Waits (at most 10 s) until the k-th sleep is under way.
  bool awaitSleep(int k) {
    auto [ctx, cancel] = base::with_timeout(base::Context::background(), 10s);
    std::unique_lock lock(mu_);
    if (!ctx.wait(cv_, lock, [&] { return sleeps_ >= k; })) return false;
    lock.unlock();
    return fake_.await_sleepers(ctx, 1);
  }
  int sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  base::FakeClock fake_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  int sleeps_ = 0;
};

class ApprovalPolling : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::Sandbox::Start({.seed_json = kSeed});
    ASSERT_TRUE(started) << started.error().message();
    sb_.emplace(std::move(*started));
    client_ = std::make_unique<Client>(sb_->url(), "kld_agent_one_0123456789");
  }

  // Polls in the background with the fixture's clock (and events when given).
  std::future<base::Result<ApprovalStatus>> poll(std::string id, base::Context ctx,
                                                 base::Wakeup* events = nullptr) {
    return std::async(std::launch::async, [this, id, ctx, events] {
      return client_->PollApprovalWithEvents(ctx, "demo", id, kInterval, events, clock_);
    });
  }

  size_t reads() { return sb_->requests().size(); }

  std::optional<testing::Sandbox> sb_;
  std::unique_ptr<Client> client_;
  SteppedClock clock_;
};

TEST_F(ApprovalPolling, DecidedOnTheFirstReadNeedsNoTick) {
  auto got =
      client_->PollApproval(base::Context::background(), "demo", "done-1", kInterval, clock_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, "approved");
  EXPECT_EQ(got->decision_reason, "fine");
  EXPECT_EQ(reads(), 1u);
  EXPECT_EQ(clock_.sleeps(), 0);
}

TEST_F(ApprovalPolling, ReadsOnEveryTickUntilDecided) {
  auto result = poll("pending-1", base::Context::background());
  for (int tick = 1; tick <= 2; ++tick) {
    ASSERT_TRUE(clock_.awaitSleep(tick));
    EXPECT_EQ(reads(), static_cast<size_t>(tick));
    clock_.advance(kInterval);
  }
  ASSERT_TRUE(clock_.awaitSleep(3));
  ASSERT_FALSE(sb_->decideApproval("pending-1", "reject", "too risky").is_null());
  clock_.advance(kInterval);
  auto got = result.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, "rejected");
  EXPECT_EQ(got->decision_reason, "too risky");
  EXPECT_EQ(got->risk_score, 7);
  EXPECT_EQ(reads(), 4u);
}

TEST_F(ApprovalPolling, AWakeUpReadsAtOnceAndKeepsTheTicks) {
  base::Wakeup events;
  auto result = poll("pending-1", base::Context::background(), &events);
  ASSERT_TRUE(clock_.awaitSleep(1));
  // A push that changes nothing yet: one read, and the wait goes on.
  clock_.advance(4s);
  events.notify();
  ASSERT_TRUE(clock_.awaitSleep(2));
  EXPECT_EQ(reads(), 2u);
  // The tick stays where it was: six more seconds, not ten.
  clock_.advance(6s);
  ASSERT_TRUE(clock_.awaitSleep(3));
  EXPECT_EQ(reads(), 3u);
  ASSERT_FALSE(sb_->decideApproval("pending-1", "approve").is_null());
  events.notify();
  auto got = result.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, "approved");
  EXPECT_FALSE(got->decision_reason);
  EXPECT_EQ(reads(), 4u);
}

TEST_F(ApprovalPolling, CancellationEndsTheWait) {
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  auto result = poll("pending-1", ctx);
  for (int tick = 1; tick <= 2; ++tick) {
    ASSERT_TRUE(clock_.awaitSleep(tick));
    clock_.advance(kInterval);
  }
  ASSERT_TRUE(clock_.awaitSleep(3));
  cancel();
  auto got = result.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.error(), base::ErrCanceled)) << got.error().message();
  EXPECT_EQ(reads(), 3u);
}

TEST_F(ApprovalPolling, AFailedReadEndsTheWaitWithItsError) {
  base::Wakeup events;
  auto result = poll("pending-1", base::Context::background(), &events);
  ASSERT_TRUE(clock_.awaitSleep(1));
  ASSERT_FALSE(sb_->addFault({{"path", "/api/workspaces/demo/approvals/pending-1"},
                              {"action", "respond"},
                              {"status", 502}})
                   .is_null());
  clock_.advance(kInterval);
  auto got = result.get();
  ASSERT_FALSE(got);
  const auto* api = base::as<APIError>(got.error());
  ASSERT_NE(api, nullptr) << got.error().message();
  EXPECT_EQ(api->StatusCode, 502);
  EXPECT_EQ(reads(), 2u);
}

TEST(ApprovalDecided, OnlyFinalStatesEndAWait) {
  struct Case {
    const char* status;
    bool decided;
  };
  const Case cases[] = {{"approved", true},      {"rejected", true}, {"expired", true},
                        {"auto_approved", true}, {"pending", false}, {"", false},
                        {"Approved", false}};
  for (const Case& c : cases) EXPECT_EQ(IsApprovalDecided(c.status), c.decided) << c.status;
}

}  // namespace
}  // namespace harbinet::keldra
