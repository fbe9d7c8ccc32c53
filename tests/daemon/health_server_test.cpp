/*
 * Drives a running health server over real sockets and checks its answers, its choice of address
 * and its shutdown. Requests to /healthz report what the provider says, and POST /pollnow passes
 * through the trigger into a one-slot wakeup queue that the test empties in place of the work
 * loop. Most tests wrap the server in a helper that cancels its context at the end; the shutdown
 * tests hold the context and handle themselves, since the order of cancelling, waiting and sending
 * is what they check. The raw client lets them send a request in pieces.
 */
#include "daemon/health_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "health/collector.h"
#include "raw_http.h"
#include "testing/log_capture.h"

namespace harbinet::daemon {
namespace {

using namespace std::chrono_literals;
using telemetry::Level;

// A provider whose status the test sets.
class FakeHealth : public HealthProvider {
 public:
  // Locked because the server may read the status on its own thread while the test changes it
  // through set().
  std::string HealthStatus() const override {
    std::lock_guard lock(mu_);
    return status_;
  }
  // A fixed uptime lets the tests compare whole response bodies exactly.
  int64_t UptimeSeconds() const override { return 42; }
  void set(std::string s) {
    std::lock_guard lock(mu_);
    status_ = std::move(s);
  }

 private:
  mutable std::mutex mu_;
  std::string status_ = "idle";
};

// A provider that also reports blocked cards.
class BreakerHealth final : public FakeHealth, public CircuitBreakerProvider {
 public:
  std::vector<keldra::BlockedCardInfo> BlockedCardDetails() const override { return cards; }
  // Not covered by the base class's mutex, so assign it only while no request is being served.
  std::vector<keldra::BlockedCardInfo> cards;
};

// A server on a free port of `host`, stopped at the end of the test.
struct Served {
  base::ContextWithCancel ctx = base::with_cancel(base::Context::background());
  std::unique_ptr<HealthServer> server;
  std::string addr;

  // A constructor cannot use the ASSERT macros, which return a value from the function. A failed
  // start is recorded and leaves server null and addr empty, so tests check server before using
  // addr.
  Served(std::string_view host, std::shared_ptr<const HealthProvider> p, PollTrigger t) {
    // Port 0 asks the system for a free port; the real one is known only from Addr() once the
    // server has started.
    auto s = StartHealthServer(ctx.ctx, 0, host, std::move(p), std::move(t));
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return;
    }
    server = std::move(*s);
    addr = server->Addr();
  }
  // Runs before the members are destroyed, so the context has already ended when the server's
  // handle goes.
  ~Served() { ctx.cancel(); }
};

// Whether a new connection to addr is refused, tried until it is or 10 s passed.
bool becomesRefused(const std::string& addr) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    // The probe is a temporary, so a connection that succeeds is dropped before the next try.
    if (!RawConn(addr).ok()) return true;
    std::this_thread::yield();
  }
  return false;
}

// The parameter is the host to listen on, so each TEST_P below runs once over IPv4 and once over
// IPv6.
class HealthServerOnHost : public ::testing::TestWithParam<std::string> {};

// The suffixes are spelled out because test names may not contain the colons and dots of the
// addresses.
INSTANTIATE_TEST_SUITE_P(Loopback, HealthServerOnHost, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return info.param == "::1" ? "IPv6" : "IPv4"; });

// Paths match exactly, by case and to the last character, with the query string ignored. The path
// is judged before the method: a wrong method on a known path gives 405 with an Allow header,
// while an unknown path gives 404 for GET and POST alike.
TEST_P(HealthServerOnHost, MethodAndPathTable) {
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
    std::string allow;
  };
  const std::string healthy = "{\"status\":\"idle\",\"uptime_seconds\":42}\n";
  const std::string notAllowed = "Method Not Allowed\n";
  const std::string notFound = "404 page not found\n";
  const std::vector<Case> cases = {
      {"GET", "/healthz", 200, healthy, ""},
      {"GET", "/healthz?probe=1", 200, healthy, ""},
      {"HEAD", "/healthz", 200, "", ""},
      {"POST", "/healthz", 405, notAllowed, "GET, HEAD"},
      {"PUT", "/healthz", 405, notAllowed, "GET, HEAD"},
      {"DELETE", "/healthz", 405, notAllowed, "GET, HEAD"},
      {"OPTIONS", "/healthz", 405, notAllowed, "GET, HEAD"},
      {"PATCH", "/healthz", 405, notAllowed, "GET, HEAD"},
      {"TRACE", "/healthz", 405, notAllowed, "GET, HEAD"},
      {"POST", "/pollnow", 200, "{\"status\":\"triggered\"}\n", ""},
      {"GET", "/pollnow", 405, notAllowed, "POST"},
      {"HEAD", "/pollnow", 405, "", "POST"},
      {"PUT", "/pollnow", 405, notAllowed, "POST"},
      {"DELETE", "/pollnow", 405, notAllowed, "POST"},
      {"GET", "/", 404, notFound, ""},
      {"POST", "/", 404, notFound, ""},
      {"GET", "/healthz/", 404, notFound, ""},
      {"GET", "/healthzz", 404, notFound, ""},
      {"GET", "/HEALTHZ", 404, notFound, ""},
      {"POST", "/pollnow/now", 404, notFound, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    base::Wakeup queue;  // fresh, so that every POST /pollnow finds room
    Served s(GetParam(), std::make_shared<FakeHealth>(), TriggerOn(queue));
    ASSERT_NE(s.server, nullptr);
    RawResponse res = Request(s.addr, tc.method, tc.path);
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body, tc.body);
    EXPECT_EQ(res.header("allow"), tc.allow);
    // Only the 200 rows remain once 404 and 405 are excluded; both error answers are plain text.
    const bool json = tc.status != 404 && tc.status != 405;
    EXPECT_EQ(res.header("content-type"), json ? "application/json" : "text/plain; charset=utf-8");
    // A HEAD answer has no body but still announces the length that GET would send, here 38 bytes
    // including the final line break.
    if (tc.method == "HEAD" && tc.status == 200) {
      EXPECT_EQ(res.header("content-length"), std::to_string(healthy.size()));
    }
    // True for just one row, POST /pollnow. It also shows that a refused method or path leaves no
    // poll request behind.
    EXPECT_EQ(queue.try_take(), tc.status == 200 && tc.path == "/pollnow");
  }
}

// The queue holds one pending wakeup. The first POST fills it, the second finds it full and gets
// 409, and after wait() has taken the wakeup the third is accepted again.
TEST_P(HealthServerOnHost, BusyTriggerAnswers409UntilTheLoopTakesIt) {
  base::Wakeup queue;
  Served s(GetParam(), std::make_shared<FakeHealth>(), TriggerOn(queue));
  ASSERT_NE(s.server, nullptr);

  RawResponse first = Request(s.addr, "POST", "/pollnow");
  RawResponse second = Request(s.addr, "POST", "/pollnow");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "{\"status\":\"triggered\"}\n");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "{\"status\":\"busy\"}\n");
  EXPECT_EQ(second.header("content-type"), "application/json");

  EXPECT_TRUE(queue.wait(base::Context::background()));  // the poll cycle runs
  EXPECT_EQ(Request(s.addr, "POST", "/pollnow").status, 200);
}

// Without a trigger the path still exists, so the answer is 501 rather than 404.
TEST_P(HealthServerOnHost, NoTriggerAnswers501) {
  Served s(GetParam(), std::make_shared<FakeHealth>(), nullptr);
  ASSERT_NE(s.server, nullptr);
  RawResponse res = Request(s.addr, "POST", "/pollnow");
  EXPECT_EQ(res.status, 501);
  EXPECT_EQ(res.body, "{\"status\":\"not_available\"}\n");
}

// One server is kept for all the statuses, which shows that the collector is asked on every
// request and not just at the start. Draining and shutting down turn the answer into 503, yet the
// body is still sent.
TEST_P(HealthServerOnHost, StatusFollowsTheCollector) {
  auto collector = std::make_shared<health::Collector>(30s, 30min, 0);
  Served s(GetParam(), CollectorProvider(collector), nullptr);
  ASSERT_NE(s.server, nullptr);

  struct Case {
    std::string_view status;
    int want;
  };
  const std::vector<Case> cases = {{health::kStatusIdle, 200},
                                   {health::kStatusWorking, 200},
                                   {health::kStatusDraining, 503},
                                   {health::kStatusShuttingDown, 503}};
  for (const Case& tc : cases) {
    collector->SetStatus(tc.status);
    RawResponse res = Request(s.addr, "GET", "/healthz");
    EXPECT_EQ(res.status, tc.want) << tc.status;
    EXPECT_EQ(res.body, "{\"status\":\"" + std::string(tc.status) + "\",\"uptime_seconds\":" +
                            std::to_string(collector->UptimeSeconds()) + "}\n");
    EXPECT_EQ(Request(s.addr, "HEAD", "/healthz").status, tc.want);
  }
}

// The provider implements the breaker interface throughout, so the first request shows that an
// empty list gives the same body as a plain provider.
TEST(HealthServer, BlockedCardsOnlyFromABreakerWithCards) {
  auto provider = std::make_shared<BreakerHealth>();
  Served s("127.0.0.1", provider, nullptr);
  ASSERT_NE(s.server, nullptr);

  // An empty list is left out.
  EXPECT_EQ(Request(s.addr, "GET", "/healthz").body,
            "{\"status\":\"idle\",\"uptime_seconds\":42}\n");

  provider->cards = {{.card_id = "c1",
                      .fail_count = 3,
                      .rework_count = 1,
                      .last_fail_at = "2026-03-01T12:00:00Z",
                      .cooldown_remaining = "4m0s"}};
  provider->set("<working>");
  EXPECT_EQ(Request(s.addr, "GET", "/healthz").body,
            "{\"blocked_cards\":[{\"card_id\":\"c1\",\"fail_count\":3,\"rework_count\":1,"
            "\"last_fail_at\":\"2026-03-01T12:00:00Z\",\"cooldown_remaining\":\"4m0s\"}],"
            "\"status\":\"\\u003cworking\\u003e\",\"uptime_seconds\":42}\n");
}

// Bodies are read and ignored, whichever way they are framed.
TEST(HealthServer, RequestsWithBodies) {
  struct Case {
    std::string name;
    std::string request;
    int status;
    bool triggered;
  };
  // Completes the request line and adds the Host header. Each case then appends its framing
  // header, a blank line and the body; in the first case the body is 11 bytes, counting its line
  // break.
  const std::string h = " HTTP/1.1\r\nHost: t\r\n";
  const std::vector<Case> cases = {
      {"length", "POST /pollnow" + h + "Content-Length: 11\r\n\r\n{\"x\":true}\n", 200, true},
      {"zero length", "POST /pollnow" + h + "Content-Length: 0\r\n\r\n", 200, true},
      {"chunked", "POST /pollnow" + h + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       200, true},
      {"put with body", "PUT /healthz" + h + "Content-Length: 2\r\n\r\n{}", 405, false},
      {"delete with body", "DELETE /pollnow" + h + "Content-Length: 2\r\n\r\n{}", 405, false},
      {"post elsewhere", "POST /other" + h + "Content-Length: 2\r\n\r\n{}", 404, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::Wakeup queue;
    Served s("127.0.0.1", std::make_shared<FakeHealth>(), TriggerOn(queue));
    ASSERT_NE(s.server, nullptr);
    RawResponse res = Exchange(s.addr, tc.request);
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(queue.try_take(), tc.triggered);
  }
}

// An empty host means the IPv4 loopback address. An IPv6 address is given without brackets but
// reported with them, so that the port can be told apart from the address.
TEST(HealthServer, AddressesAndPorts) {
  struct Case {
    std::string host;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"", "127.0.0.1:"}, {"127.0.0.1", "127.0.0.1:"}, {"::1", "[::1]:"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.host);
    Served s(tc.host, std::make_shared<FakeHealth>(), nullptr);
    ASSERT_NE(s.server, nullptr);
    // A match at position 0 means that addr starts with the prefix; what follows the prefix is the
    // port number.
    ASSERT_EQ(s.addr.rfind(tc.prefix, 0), 0u) << s.addr;
    const int port = std::stoi(s.addr.substr(tc.prefix.size()));
    EXPECT_GT(port, 0);
    EXPECT_EQ(Request(s.addr, "GET", "/healthz").status, 200);
  }
}

TEST(HealthServer, ListenFailures) {
  Served taken("127.0.0.1", std::make_shared<FakeHealth>(), nullptr);
  ASSERT_NE(taken.server, nullptr);
  // Searching for the last colon is what separates the port, as an IPv6 address has colons of its
  // own.
  const int takenPort = std::stoi(taken.addr.substr(taken.addr.rfind(':') + 1));

  struct Case {
    std::string host;
    int port;
    std::string want;  // the text, or its beginning when it ends with "*"
  };
  // Ports outside 0 to 65535 are refused with their own message. A bracketed "[::1]" is treated as
  // a name to look up, and that fails. Lookup errors end in text from the system, so only their
  // beginning is compared.
  const std::vector<Case> cases = {
      {"127.0.0.1", takenPort,
       "health server listen: listen tcp " + taken.addr + ": address already in use"},
      {"127.0.0.1", 70000, "health server listen: listen tcp: address 70000: invalid port"},
      {"127.0.0.1", -1, "health server listen: listen tcp: address -1: invalid port"},
      {"no-such-host.invalid", 0,
       "health server listen: listen tcp: lookup no-such-host.invalid: *"},
      {"[::1]", 0, "health server listen: listen tcp: lookup [::1]: *"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.host + " " + std::to_string(tc.port));
    auto s = StartHealthServer(base::Context::background(), tc.port, tc.host,
                               std::make_shared<FakeHealth>(), nullptr);
    ASSERT_FALSE(s.has_value());
    const std::string& got = s.error().message();
    if (tc.want.ends_with("*")) {
      // Drops the trailing star, then checks that the message starts with what is left.
      EXPECT_EQ(got.rfind(tc.want.substr(0, tc.want.size() - 1), 0), 0u) << got;
    } else {
      EXPECT_EQ(got, tc.want);
    }
  }
  // The server that holds the port is untouched.
  EXPECT_EQ(Request(taken.addr, "GET", "/healthz").status, 200);
}

TEST(HealthServer, WarnsWhenNotOnLoopback) {
  struct Case {
    std::string host;
    bool warned;
  };
  const std::vector<Case> cases = {{"127.0.0.1", false}, {"::1", false}, {"0.0.0.0", true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.host);
    // Must exist before the server starts, because the warning is logged during the start.
    testing::LogCapture logs;
    // Cancelled from the start: the server opens its socket, then closes it at once.
    auto [ctx, cancel] = base::with_cancel(base::Context::background());
    cancel();
    // An already cancelled context does not make the start fail; the handle is returned as usual
    // and Wait() comes back once the server has stopped.
    auto s = StartHealthServer(ctx, 0, tc.host, std::make_shared<FakeHealth>(), nullptr);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    (*s)->Wait();
    auto line = logs.find("health server listens beyond loopback; /pollnow has no authentication");
    EXPECT_EQ(line.has_value(), tc.warned);
    if (line) {
      EXPECT_EQ(line->level, Level::Warn);
      EXPECT_EQ(line->attrs["addr"], (*s)->Addr());
    }
  }
}

TEST(HealthServer, StopsWhenTheContextEnds) {
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  auto s = StartHealthServer(ctx, 0, "127.0.0.1", std::make_shared<FakeHealth>(), nullptr);
  ASSERT_TRUE(s.has_value());
  const std::string addr = (*s)->Addr();
  EXPECT_EQ(Request(addr, "GET", "/healthz").status, 200);
  // Cancelling only asks the server to stop. Wait() must come before the connection check, or the
  // socket might still be open.
  cancel();
  (*s)->Wait();
  EXPECT_FALSE(RawConn(addr).ok());
}

// The background context is never cancelled, so destroying the handle is the only thing that can
// stop this server. The connection is tried straight after the scope, so the destructor has to
// return with the socket already closed.
TEST(HealthServer, StopsWhenTheHandleGoes) {
  std::string addr;
  {
    auto s = StartHealthServer(base::Context::background(), 0, "::1",
                               std::make_shared<FakeHealth>(), nullptr);
    ASSERT_TRUE(s.has_value());
    addr = (*s)->Addr();
    EXPECT_EQ(Request(addr, "GET", "/healthz").status, 200);
  }
  EXPECT_FALSE(RawConn(addr).ok());
}

// A cancellation that arrives before the accept loop runs must still stop it.
TEST(HealthServer, StartAndStopAtOnce) {
  // Whether the cancellation overtakes the accept loop depends on timing, so one round could miss
  // the case; fifty make it likely to occur.
  for (int i = 0; i < 50; ++i) {
    auto [ctx, cancel] = base::with_cancel(base::Context::background());
    auto s = StartHealthServer(ctx, 0, "127.0.0.1", std::make_shared<FakeHealth>(), nullptr);
    ASSERT_TRUE(s.has_value());
    cancel();
    (*s)->Wait();
    EXPECT_FALSE(RawConn((*s)->Addr()).ok());
  }
}

TEST(HealthServer, RequestInFlightFinishesAfterStop) {
  auto provider = std::make_shared<FakeHealth>();
  provider->set("draining");
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  auto s = StartHealthServer(ctx, 0, "127.0.0.1", provider, nullptr);
  ASSERT_TRUE(s.has_value());
  const std::string addr = (*s)->Addr();

  RawConn slow(addr);
  // The request stops in the middle of the "Host" header name, and the rest is sent after the
  // cancellation. The server therefore has an accepted but unfinished request at the moment it is
  // told to stop.
  ASSERT_TRUE(slow.send("GET /healthz HTTP/1.1\r\nHo"));
  // Connections are accepted in order: once a later one is answered, this one is in.
  ASSERT_EQ(Request(addr, "GET", "/healthz").status, 503);
  cancel();
  ASSERT_TRUE(becomesRefused(addr));  // no new connections ...
  ASSERT_TRUE(slow.send("st: t\r\n\r\n"));
  RawResponse res = slow.readResponse();  // ... but the one in flight is answered
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "{\"status\":\"draining\",\"uptime_seconds\":42}\n");
  const auto start = std::chrono::steady_clock::now();
  (*s)->Wait();
  // The limit lies below the five-second grace: once the open request is answered, the server must
  // finish without waiting the grace out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// A client that never finishes its request cannot hold the shutdown beyond the grace; what
// it sends afterwards no longer reaches the work loop's queue.
TEST(HealthServer, ShutdownGivesUpOnASlowClientAfterFiveSeconds) {
  testing::LogCapture logs;
  base::Wakeup queue;
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  auto s = StartHealthServer(ctx, 0, "127.0.0.1", std::make_shared<FakeHealth>(), TriggerOn(queue));
  ASSERT_TRUE(s.has_value());

  RawConn slow((*s)->Addr());
  // The X-Pad header is left open, so every byte trickled in later only lengthens its value and
  // the request never completes.
  ASSERT_TRUE(slow.send("POST /pollnow HTTP/1.1\r\nHost: t\r\nX-Pad: "));
  ASSERT_EQ(Request((*s)->Addr(), "GET", "/healthz").status, 200);  // the slow one is accepted
  std::atomic<bool> shutDown{false};
  // One byte every 200 ms keeps the server's read time-out from ending the request.
  std::jthread trickle([&](std::stop_token stop) {
    while (!stop.stop_requested() && !shutDown) {
      if (!slow.send("a")) return;
      base::Context::background().sleep(200ms);
    }
  });

  const auto start = std::chrono::steady_clock::now();
  cancel();
  (*s)->Wait();
  // Ends the trickle loop. The join below does not request a stop by itself, so without this flag
  // it would wait for as long as the sends succeed.
  shutDown = true;
  const auto took = std::chrono::steady_clock::now() - start;
  // The thread must be gone before the test writes to the same connection, or a stray "a" could
  // land inside the closing headers.
  trickle.join();
  // The lower bound proves that the grace was really given, with half a second of tolerance; the
  // upper one leaves room for a slow machine.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 8s);
  EXPECT_TRUE(logs.has(Level::Warn, "health server shutdown timed out, leaving connections open"));

  // Closes the X-Pad line and completes the request as a POST without a body. The connection was
  // left open, so it still gets an answer, but the trigger no longer applies: the status is 501,
  // as if none had been given, and the queue stays empty.
  ASSERT_TRUE(slow.send("\r\nContent-Length: 0\r\n\r\n"));
  RawResponse res = slow.readResponse();
  EXPECT_EQ(res.status, 501);
  EXPECT_FALSE(queue.try_take());
}

}  // namespace
}  // namespace harbinet::daemon
