// The client against the sandbox's event stream: the upgrade, the frames both ways, routing
// to the wake-ups, the keepalive, the read limit and reconnecting.
#include "events/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/sandbox.h"

namespace harbinet::events {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The same text as agent-1's api_key in kSeed, and the default key of makeClient. If the two drift
// apart, the upgrade is refused with 401, as UnknownKeyIsRefusedAndRetried shows for an unknown
// key.
constexpr char kKey[] = "kld_agent_one_0123456789";
constexpr char kSeed[] = R"({
  "users": [{"id": "user-ada", "name": "Ada"}],
  "workspaces": [{"id": "ws", "slug": "demo",
                  "boards": [{"id": "b1", "columns": ["backlog", "done"]}]}],
  "agents": [
    {"id": "agent-1", "api_key": "kld_agent_one_0123456789"},
    {"id": "agent-2", "api_key": "kld_agent_two_0123456789"}
  ]
})";

using testing::Eventually;

// Reads a fresh state snapshot on each call, so it can be polled inside Eventually. An unknown id
// gives a null json, and reading a number out of one of its fields then throws instead of passing
// as 0.
json agentState(testing::Sandbox& sb, const std::string& id) {
  json state = sb.state();
  for (const json& a : state["agents"]) {
    if (a["id"] == id) return a;
  }
  return nullptr;
}

// Refused upgrades don't count here, and each reconnect adds one. Tests use it to tell a
// connection that stayed up (still 1) from one that was replaced (2), which Connected() alone
// can't show.
int64_t accepted(testing::Sandbox& sb) { return sb.stream()["accepted"].get<int64_t>(); }

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::Sandbox::Start({.seed_json = kSeed});
    ASSERT_TRUE(started) << started.error().message();
    sb_.emplace(std::move(*started));
  }

  // The client goes first, so that its task has been joined before the sandbox shuts down. sb_ is
  // empty when SetUp failed to start the sandbox, and then there is nothing to stop.
  void TearDown() override {
    stopClient();
    if (sb_) {
      EXPECT_EQ(sb_->stop(), 0) << sb_->stderrText();
    }
  }

  // "agent-1" and "user-ada" are the identities whose own card events must not wake the client,
  // and "b1" is the one board whose loop events reach loopWake_. The waits of 10ms to 100ms keep
  // reconnecting tests short. A test that needs other timings sets them on the returned client
  // before startClient.
  std::unique_ptr<Client> makeClient(std::string key = kKey) {
    auto c = NewClient(sb_->url(), std::move(key), "demo", "agent-1", &trigger_, "user-ada");
    c->SetReconnectTiming(10ms, 100ms);
    c->SetRestartRequested(&restart_);
    c->SetLoopBoardWake("b1", &loopWake_);
    return c;
  }

  // client_ is set before the thread starts because the lambda reads it. Call this once per test:
  // assigning to task_ while it is still joinable terminates the process, and run_ stays canceled
  // after stopClient.
  void startClient(std::unique_ptr<Client> c) {
    client_ = std::move(c);
    task_ = std::thread([this] { runResult_ = client_->Run(run_.ctx); });
  }

  void startConnected() {
    startClient(makeClient());
    ASSERT_TRUE(Eventually([&] { return client_->Connected(); }));
  }

  // Does nothing when no client was started or it was already stopped, so a test may call it and
  // TearDown can call it again. runResult_ is written on the client's thread, and the join is what
  // makes reading it here well ordered. Run must end with the cancellation error; a success or any
  // other error fails the test.
  void stopClient() {
    if (!task_.joinable()) return;
    run_.cancel();
    task_.join();
    ASSERT_TRUE(runResult_.has_value());
    ASSERT_FALSE(*runResult_);
    EXPECT_TRUE(base::is_canceled(runResult_->error())) << runResult_->error().message();
  }

  // Messages are routed in order: once the marker's wake-up has fired, every event sent
  // before it has been handled.
  void sendMarkerAndWait() {
    // "enabled" has to be true: the same event with false wakes nothing, and the wait below would
    // run out its 15s.
    sb_->emitEvent(
        {{"event", "board.loop_updated"}, {"payload", {{"board_id", "b1"}, {"enabled", true}}}});
    ASSERT_TRUE(loopWake_.wait_for(base::Context::background(), 15s));
  }

  std::optional<testing::Sandbox> sb_;
  // Outlives the client's task, which TearDown ends even after a failed check.
  base::FakeClock clock_;
  // The client is handed the addresses of these, so they are declared before client_ and therefore
  // destroyed after it.
  base::Wakeup trigger_, restart_, loopWake_;
  std::unique_ptr<Client> client_;
  base::ContextWithCancel run_ = base::with_cancel(base::Context::background());
  std::thread task_;
  // Empty until Run has returned, which keeps "never finished" apart from "finished with an
  // error".
  std::optional<base::Status> runResult_;
};

TEST_F(StreamTest, UpgradesWithTheBearerKeyAndSubscribes) {
  testing::LogCapture logs;
  startConnected();
  // Connected once the subscribe message went out; the platform reads it a little later.
  json conns;
  ASSERT_TRUE(Eventually([&] {
    conns = sb_->stream()["connections"];
    return conns.size() == 1 && !conns[0]["subscriptions"].empty();
  })) << conns.dump();
  EXPECT_EQ(conns[0]["agent_id"], "agent-1");
  // The nested array stands for a single subscription entry that holds all six patterns, in this
  // order.
  EXPECT_EQ(
      conns[0]["subscriptions"],
      json::parse(R"([["card.*","approval.*","execution.*","config.*","agent.*","board.*"]])"));
  auto line = logs.find("websocket connected");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->attrs["url"], client_->URL());
  EXPECT_TRUE(client_->URL().starts_with("ws://127.0.0.1:")) << client_->URL();
  EXPECT_TRUE(client_->URL().ends_with("/ws/workspaces/demo/events")) << client_->URL();
}

TEST_F(StreamTest, UnknownKeyIsRefusedAndRetried) {
  testing::LogCapture logs;
  startClient(makeClient("kld_nobody_0123456789"));
  // Two refusals are needed: the first shows the key was rejected, the second that the client
  // tried again instead of giving up.
  ASSERT_TRUE(Eventually([&] {
    int refused = 0;
    for (const json& r : sb_->requests()) {
      if (r["path"] == "/ws/workspaces/demo/events" && r["status"] == 401) ++refused;
    }
    return refused >= 2;
  }));
  EXPECT_FALSE(client_->Connected());
  EXPECT_EQ(accepted(*sb_), 0);
  auto line = logs.find("websocket disconnected, reconnecting");
  ASSERT_TRUE(line);
  // The prefix tells the stage that failed: "dial: " for a refused upgrade, "read: " for a
  // connection that broke after it was up, as in the read limit test.
  EXPECT_TRUE(line->attrs["error"].starts_with("dial: ")) << line->attrs["error"];
  EXPECT_NE(line->attrs["error"].find("401"), std::string::npos) << line->attrs["error"];
}

TEST_F(StreamTest, AnswersTextPings) {
  sb_->configureStream({{"ping_interval_ms", 10}});  // for connections from now on
  startConnected();
  ASSERT_TRUE(Eventually([&] {
    json c = sb_->stream()["connections"];
    return c.size() == 1 && c[0]["pongs"].get<int64_t>() >= 2;
  }));
}

TEST_F(StreamTest, HeartbeatsCountAsTheAgentsHeartbeats) {
  startConnected();
  const int64_t before = agentState(*sb_, "agent-1")["heartbeat_count"].get<int64_t>();
  auto st = client_->SendHeartbeat(base::Context::background(), {R"({"status":"idle"})"});
  ASSERT_TRUE(st) << st.error().message();
  // Polled, because a successful send doesn't mean the platform has processed the frame yet. The
  // exact before + 1 also catches a heartbeat counted twice.
  ASSERT_TRUE(Eventually(
      [&] { return agentState(*sb_, "agent-1")["heartbeat_count"].get<int64_t>() == before + 1; }));
  EXPECT_EQ(agentState(*sb_, "agent-1")["last_health_report"], json::parse(R"({"status":"idle"})"));
}

TEST_F(StreamTest, HeartbeatWithoutAConnectionFailsAtOnce) {
  // This client is never started, so no connection can exist and the call has to fail without
  // waiting for one.
  auto c = makeClient();
  auto st = c->SendHeartbeat(base::Context::background(), {"{}"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is(st.error(), ErrNotConnected));
  EXPECT_EQ(st.error().message(), "websocket not connected");
}

TEST_F(StreamTest, RoutesEventsToTheirWakeups) {
  testing::LogCapture logs;
  startConnected();
  struct Case {
    const char* name;
    json event;
    base::Wakeup* want;
  };
  const Case cases[] = {
      {"poll request for this agent",
       {{"event", "agent.poll_requested"}, {"payload", {{"target_agent_id", "agent-1"}}}},
       &trigger_},
      {"restart request for this agent",
       {{"event", "agent.restart_requested"}, {"payload", {{"target_agent_id", "agent-1"}}}},
       &restart_},
      {"card change by someone else",
       {{"event", "card.moved"}, {"payload", {{"actor_id", "user-bob"}}}},
       &trigger_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sb_->emitEvent(c.event);
    // Each wait also uses up the wake-up. The first and third cases share trigger_, so a leftover
    // from one would let the other pass falsely.
    EXPECT_TRUE(c.want->wait_for(base::Context::background(), 15s));
  }
  EXPECT_TRUE(logs.has(telemetry::Level::Info,
                       "restart requested by operator — draining after the in-flight card"));

  // None of these may wake anything.
  for (json event :
       {json{{"event", "card.moved"}, {"payload", {{"actor_id", "agent-1"}}}},
        json{{"event", "card.moved"}, {"payload", {{"actor_id", "user-ada"}}}},
        json{{"event", "agent.poll_requested"}, {"payload", {{"target_agent_id", "agent-2"}}}},
        json{{"event", "agent.restart_requested"}, {"payload", {{"target_agent_id", "agent-2"}}}},
        json{{"event", "board.loop_updated"},
             {"payload", {{"board_id", "b1"}, {"enabled", false}}}}}) {
    sb_->emitEvent(event);
  }
  // A missing wake-up can't be polled for, so the marker sets the point after which the three
  // checks below mean something.
  sendMarkerAndWait();
  EXPECT_FALSE(trigger_.try_take());
  EXPECT_FALSE(restart_.try_take());
  EXPECT_FALSE(loopWake_.try_take());
}

TEST_F(StreamTest, PlatformChangesArriveAsEvents) {
  startConnected();
  // Switching the board's loop on in the platform wakes loop mode.
  sb_->setLoop("b1", {{"enabled", true}, {"provider", "claude"}});
  EXPECT_TRUE(loopWake_.wait_for(base::Context::background(), 15s));
  auto waiter = std::make_shared<base::Wakeup>();
  auto unsubscribe = client_->SubscribeApproval("appr-1", waiter);
  sb_->createApproval({{"id", "appr-1"}});
  sb_->decideApproval("appr-1", "approve");
  EXPECT_TRUE(waiter->wait_for(base::Context::background(), 15s));
  EXPECT_TRUE(trigger_.wait_for(base::Context::background(), 15s));
  unsubscribe();
}

TEST_F(StreamTest, ApprovalWaiterIsWokenAcrossAReconnect) {
  startConnected();
  auto waiter = std::make_shared<base::Wakeup>();
  auto unsubscribe = client_->SubscribeApproval("appr-7", waiter);
  sb_->configureStream({{"drop", true}});
  // The count of 2 is the first connection plus the one after the drop. Connected() alone could
  // still be true for the old connection.
  ASSERT_TRUE(Eventually([&] { return accepted(*sb_) == 2 && client_->Connected(); }));
  ASSERT_TRUE(Eventually([&] { return sb_->stream()["connections"].size() == 1; }));

  // A decision on this agent's own approval names the agent: it must still get through.
  sb_->emitEvent({{"event", "approval.decided"},
                  {"payload", {{"entity_id", "appr-7"}, {"agent_id", "agent-1"}}}});
  EXPECT_TRUE(waiter->wait_for(base::Context::background(), 15s));
  EXPECT_TRUE(trigger_.wait_for(base::Context::background(), 15s));

  unsubscribe();
  // Calling it a second time must be harmless.
  unsubscribe();
  sb_->emitEvent({{"event", "approval.decided"}, {"payload", {{"approval_id", "appr-7"}}}});
  sendMarkerAndWait();
  EXPECT_FALSE(waiter->try_take());
}

TEST_F(StreamTest, UnsubscribeLeavesALaterWaiterOfTheSameIDInPlace) {
  startConnected();
  auto first = std::make_shared<base::Wakeup>();
  auto second = std::make_shared<base::Wakeup>();
  auto dropFirst = client_->SubscribeApproval("appr-8", first);
  auto dropSecond = client_->SubscribeApproval("appr-8", second);
  // Both waiters use one id, so dropping the first must go by the waiter and not by the id alone;
  // otherwise the second would miss the decision.
  dropFirst();
  sb_->emitEvent({{"event", "approval.approved"}, {"payload", {{"approval_id", "appr-8"}}}});
  EXPECT_TRUE(second->wait_for(base::Context::background(), 15s));
  EXPECT_FALSE(first->try_take());
  dropSecond();
}

TEST_F(StreamTest, MessageOverTheReadLimitEndsTheConnection) {
  testing::LogCapture logs;
  startConnected();
  // Just under the limit goes through as an event.
  std::string fits(32768 - 200, 'x');
  // The summary is 32768 - 200 = 32568 bytes, which leaves 200 for the JSON around it.
  sb_->emitEvent({{"event", "card.updated"}, {"payload", {{"summary", fits}}}});
  ASSERT_TRUE(trigger_.wait_for(base::Context::background(), 15s));
  EXPECT_EQ(accepted(*sb_), 1);

  sb_->emitEvent({{"event", "card.updated"}, {"payload", {{"summary", std::string(40000, 'x')}}}});
  // The oversized message is never routed. It costs the connection, so the client dials again and
  // the count goes from 1 to 2.
  ASSERT_TRUE(Eventually([&] { return accepted(*sb_) == 2 && client_->Connected(); }));
  EXPECT_FALSE(trigger_.try_take());
  auto line = logs.find("websocket disconnected, reconnecting");
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->attrs["error"].starts_with("read: ")) << line->attrs["error"];
}

TEST_F(StreamTest, UnansweredKeepalivePingEndsTheConnection) {
  testing::LogCapture logs;
  sb_->configureStream({{"unresponsive", true}});
  auto c = makeClient();
  c->SetKeepaliveInterval(20ms);
  startClient(std::move(c));
  ASSERT_TRUE(Eventually([&] { return accepted(*sb_) >= 2; }));
  EXPECT_TRUE(logs.has(telemetry::Level::Debug, "keepalive ping failed"));

  // A platform that answers again keeps the connection.
  const int64_t before = accepted(*sb_);
  // Dropping the current connection makes the client open a new one, now against a platform that
  // answers.
  sb_->configureStream({{"unresponsive", false}, {"drop", true}});
  ASSERT_TRUE(Eventually([&] {
    return accepted(*sb_) > before && client_->Connected() &&
           sb_->stream()["connections"].size() == 1;
  }));
  const int64_t now = accepted(*sb_);
  sb_->emitEvent({{"event", "config.updated"}, {"payload", json::object()}});
  ASSERT_TRUE(trigger_.wait_for(base::Context::background(), 15s));
  // Several ping periods later the same connection is still up.
  auto waited = base::with_timeout(base::Context::background(), 200ms);
  (void)loopWake_.wait(waited.ctx);
  // 200ms is ten ping periods of 20ms. Nothing in this test notifies loopWake_, so the wait above
  // serves only as a pause.
  EXPECT_EQ(accepted(*sb_), now);
  EXPECT_TRUE(client_->Connected());
}

TEST_F(StreamTest, KeepaliveRunsTheHookAfterEachAnsweredPing) {
  auto c = makeClient();
  // Pings come often; a slow pong (a loaded machine) must not read as a dead peer here.
  c->SetKeepaliveInterval(10ms, 15s);
  // Shared with the hook, because the client runs on until TearDown, after this function's locals
  // are gone.
  auto answered = std::make_shared<base::Wakeup>();
  c->SetOnKeepalive([answered] { answered->notify(); });
  startClient(std::move(c));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(answered->wait_for(base::Context::background(), 15s));
  EXPECT_EQ(accepted(*sb_), 1);
}

TEST_F(StreamTest, BackOffDoublesToTheMaximumAndResetsAfterALongConnection) {
  testing::LogCapture logs;
  base::FakeClock& clock = clock_;
  // Four refused dials give four waits: 1s, 2s, 4s, and 4s again, since 8s would pass the 4s
  // maximum. The fifth dial finds the fault used up and connects.
  sb_->addFault({{"path", "/ws/workspaces/demo/events"},
                 {"action", "respond"},
                 {"status", 503},
                 {"times", 4}});
  auto c = makeClient();
  c->SetReconnectTiming(1s, 4s);
  c->SetClock(&clock);
  startClient(std::move(c));

  auto delays = [&] {
    std::vector<std::string> out;
    for (const auto& l : logs.lines()) {
      if (l.message == "websocket disconnected, reconnecting") out.push_back(l.attrs.at("delay"));
    }
    return out;
  };
  std::vector<std::string> want;
  // The line is logged before the wait begins: both show that the next wait has started.
  auto nextWait = [&] {
    // Waiting for sleepers() matters: if the clock were advanced before the client sleeps on it,
    // that advance would not shorten the coming wait.
    return Eventually([&] { return delays().size() == want.size() + 1 && clock.sleepers() == 1; });
  };
  for (base::Duration d : {1s, 2s, 4s, 4s}) {
    ASSERT_TRUE(nextWait());
    want.push_back(base::format_duration(d));
    EXPECT_EQ(delays(), want);
    clock.advance(d);
  }
  ASSERT_TRUE(Eventually([&] { return client_->Connected(); }));

  // Up longer than the maximum: the next wait starts from the minimum again.
  clock.advance(10s);
  sb_->configureStream({{"drop", true}});
  ASSERT_TRUE(nextWait());
  want.push_back(base::format_duration(1s));
  EXPECT_EQ(delays(), want);
}

TEST_F(StreamTest, RunEndsAtOnceWhenCanceledAndClosesTheConnection) {
  startConnected();
  stopClient();
  EXPECT_FALSE(client_->Connected());
  // Polled, since the platform may notice the close slightly after the client has stopped.
  ASSERT_TRUE(Eventually([&] { return sb_->stream()["connections"].empty(); }));
}

}  // namespace
}  // namespace harbinet::events
