// Dialling the stream by host name: the lookup's answer is where the client connects, and
// a lookup that hangs never holds the dial (or a shutdown waiting for it) past its context.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/context.h"
#include "events/connection.h"

namespace harbinet::events {
namespace {

using namespace std::chrono_literals;

// A lookup that answers only when the test lets it.
class HeldLookup {
 public:
  ~HeldLookup() { release(); }

  base::Result<std::vector<std::string>> operator()(const std::string& host) {
    asked_.set_value(host);
    released_.wait();
    finished_ = true;
    return std::vector<std::string>{"127.0.0.1"};
  }
  std::string waitAsked() { return askedFuture_.get(); }
  void release() {
    if (!releasedSet_.exchange(true)) releasePromise_.set_value();
  }
  bool finished() const { return finished_; }

 private:
  std::promise<std::string> asked_;
  std::future<std::string> askedFuture_ = asked_.get_future();
  std::promise<void> releasePromise_;
  std::shared_future<void> released_ = releasePromise_.get_future().share();
  std::atomic<bool> releasedSet_{false};
  std::atomic<bool> finished_{false};
};

TEST(Dial, AHangingLookupIsLeftBehindWhenTheContextEnds) {
  auto held = std::make_shared<HeldLookup>();
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  std::promise<base::Result<std::shared_ptr<Connection>>> dialed;
  std::jthread dialer([&, ctx = ctx] {
    dialed.set_value(Connection::Dial(
        ctx, {.url = "ws://platform.test:1/ws",
              .bearer = "k",
              .handshakeTimeout = 1h,
              .lookup = [held](const std::string& host) { return (*held)(host); }}));
  });
  EXPECT_EQ(held->waitAsked(), "platform.test");
  cancel();
  auto result = dialed.get_future().get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::is_canceled(result.error())) << result.error().message();
  // The dial came back while the lookup was still stuck.
  EXPECT_FALSE(held->finished());
  held->release();
}

TEST(Dial, ConnectsToTheAddressesTheLookupGives) {
  struct Case {
    std::string name;
    std::function<base::Result<std::vector<std::string>>(const std::string&)> lookup;
    std::string wantPrefix;
  };
  const Case cases[] = {
      // Port 1 on loopback refuses: the error shows the dial went to the looked-up address.
      {"found", [](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; },
       "connecting to platform.test:1: "},
      {"not found",
       [](const std::string&) -> base::Result<std::vector<std::string>> {
         return base::fail("Name or service not known");
       },
       "resolving platform.test: Name or service not known"},
      {"no usable address", [](const std::string&) { return std::vector<std::string>{"x"}; },
       "resolving platform.test: no usable address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Connection::Dial(base::Context::background(), {.url = "ws://platform.test:1/ws",
                                                               .bearer = "k",
                                                               .handshakeTimeout = 30s,
                                                               .lookup = c.lookup});
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().message().starts_with(c.wantPrefix)) << conn.error().message();
  }
}

}  // namespace
}  // namespace harbinet::events
