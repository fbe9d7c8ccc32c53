// Routing, echo filtering, back-off, the stream URL and the frames, as tables.
#include "events/event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace harbinet::events {
namespace {

using namespace std::chrono_literals;

// The usual listener. Its three ids differ, so a rule that compared a payload id with the wrong
// one of them would fail a row.
const Listener kMe{.agentID = "a1", .userID = "u1", .loopBoardID = "b1"};

// Pastes both arguments into the JSON text unescaped, so payload must itself be valid JSON:
// card.moved with {} becomes {"event":"card.moved","payload":{}}. Text that does not decode
// records a failure and yields an empty Event, so the remaining rows still run.
Event makeEvent(const std::string& type, const std::string& payload) {
  auto e = base::json::decode<Event>(R"({"event":")" + type + R"(","payload":)" + payload + "}");
  EXPECT_TRUE(e) << e.error().message();
  return e.value_or(Event{});
}

// The defaults of Case stand for an event that is ignored. A row names just the effects it
// expects, and since the loop compares all five results, an effect nobody asked for fails the row
// too.
TEST(RouteEvent, Table) {
  struct Case {
    const char* name;
    std::string type;
    std::string payload = "{}";
    Listener listener = kMe;
    bool triggerPoll = false;
    bool restart = false;
    bool loopWake = false;
    std::string approvalID = {};
    bool echo = false;
  };
  // A poll request addressed to a1 is no echo even when a1 is the actor, while a card or loop
  // event by a1 is. An echo shows by an actor_id equal to the agent or its user, or by agent_id on
  // a card event. For approvals, approval_id wins over entity_id, and with neither there is
  // nothing to wake for. Empty ids must not match each other: target "" against agent "" gives no
  // poll.
  const Case cases[] = {
      {.name = "poll request for this agent, even when this agent is the actor",
       .type = "agent.poll_requested",
       .payload = R"({"actor_id":"a1","target_agent_id":"a1"})",
       .triggerPoll = true},
      {.name = "poll request for another agent",
       .type = "agent.poll_requested",
       .payload = R"({"target_agent_id":"a2"})"},
      {.name = "poll request without an agent id of our own",
       .type = "agent.poll_requested",
       .payload = R"({"target_agent_id":""})",
       .listener = {.agentID = "", .userID = "u1", .loopBoardID = {}}},
      {.name = "restart request for this agent",
       .type = "agent.restart_requested",
       .payload = R"({"target_agent_id":"a1"})",
       .restart = true},
      {.name = "restart request for another agent",
       .type = "agent.restart_requested",
       .payload = R"({"target_agent_id":"a2"})"},
      {.name = "card change by someone else",
       .type = "card.moved",
       .payload = R"({"actor_id":"u9"})",
       .triggerPoll = true},
      {.name = "card change by this agent",
       .type = "card.moved",
       .payload = R"({"actor_id":"a1"})",
       .echo = true},
      {.name = "card change naming this agent",
       .type = "card.claimed",
       .payload = R"({"agent_id":"a1"})",
       .echo = true},
      {.name = "execution change by this agent's user",
       .type = "execution.updated",
       .payload = R"({"actor_id":"u1"})",
       .echo = true},
      {.name = "execution change", .type = "execution.started", .triggerPoll = true},
      {.name = "configuration change", .type = "config.updated", .triggerPoll = true},
      {.name = "approval by approval id",
       .type = "approval.decided",
       .payload = R"({"entity_id":"other","approval_id":"ap1"})",
       .triggerPoll = true,
       .approvalID = "ap1"},
      {.name = "approval by entity id only",
       .type = "approval.decided",
       .payload = R"({"entity_id":"ap2"})",
       .triggerPoll = true,
       .approvalID = "ap2"},
      {.name = "approval without any id", .type = "approval.decided"},
      // The decision on this agent's own approval names the agent; dropping it as an echo
      // would leave the parked card waiting for the next poll.
      {.name = "decision on this agent's own approval",
       .type = "approval.decided",
       .payload = R"({"actor_id":"a1","approval_id":"ap3","agent_id":"a1"})",
       .triggerPoll = true,
       .approvalID = "ap3"},
      {.name = "loop switched on for the bound board",
       .type = "board.loop_updated",
       .payload = R"({"board_id":"b1","enabled":true})",
       .loopWake = true},
      {.name = "loop switched off",
       .type = "board.loop_updated",
       .payload = R"({"board_id":"b1","enabled":false})"},
      {.name = "loop update without enabled",
       .type = "board.loop_updated",
       .payload = R"({"board_id":"b1"})"},
      {.name = "loop switched on for another board",
       .type = "board.loop_updated",
       .payload = R"({"board_id":"b2","enabled":true})"},
      {.name = "loop switched on by this agent",
       .type = "board.loop_updated",
       .payload = R"({"actor_id":"a1","board_id":"b1","enabled":true})",
       .echo = true},
      {.name = "loop update without a bound board",
       .type = "board.loop_updated",
       .payload = R"({"board_id":"","enabled":true})",
       .listener = {.agentID = "a1", .userID = "u1", .loopBoardID = ""}},
      {.name = "other agent event", .type = "agent.updated"},
      {.name = "other board event", .type = "board.definition_updated"},
      {.name = "prefix needs its dot", .type = "cards", .payload = R"({})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Routing r = routeEvent(makeEvent(c.type, c.payload), c.listener);
    EXPECT_EQ(r.triggerPoll, c.triggerPoll);
    EXPECT_EQ(r.restart, c.restart);
    EXPECT_EQ(r.loopWake, c.loopWake);
    EXPECT_EQ(r.approvalID, c.approvalID);
    EXPECT_EQ(r.echo, c.echo);
  }
}

TEST(ReconnectDelay, DoublesFromTheMinimumAndHoldsAtTheMaximum) {
  struct Case {
    base::Duration min, max;
    uint64_t attempts;
    base::Duration want;
  };
  // The wanted value is min times 2^attempts, cut at max: 1s after 4 attempts is 16s, after 5 it
  // would be 32s and becomes 30s. A max below min wins even at 0 attempts, so 5s and 2s give 2s.
  // With 63 or more attempts the full product would overflow; the result must then be max, not a
  // tiny or negative delay that would make the client reconnect without pause.
  const Case cases[] = {
      {1s, 30s, 0, 1s},
      {1s, 30s, 1, 2s},
      {1s, 30s, 4, 16s},
      {1s, 30s, 5, 30s},
      {1s, 30s, 63, 30s},
      {1s, 30s, 64, 30s},  // 2^64 wraps to 1 in a 64-bit shift
      {1s, 30s, UINT64_MAX, 30s},
      {3s, 3s, 2, 3s},
      {5s, 2s, 0, 2s},
      {std::chrono::hours(24 * 365 * 100), base::Duration::max(), 200, base::Duration::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.attempts << " attempts");
    EXPECT_EQ(reconnectDelay(c.min, c.max, c.attempts), c.want);
  }
}

TEST(StreamURL, Table) {
  struct Case {
    std::string api, slug, want;
  };
  // http turns into ws and https into wss, with host and port kept. The base is used as written,
  // so the final slash of the third row stays and doubles the one that starts the path.
  const Case cases[] = {
      {"http://127.0.0.1:8080", "demo", "ws://127.0.0.1:8080/ws/workspaces/demo/events"},
      {"https://keldra.example", "team-a", "wss://keldra.example/ws/workspaces/team-a/events"},
      {"https://keldra.example:8443/", "w", "wss://keldra.example:8443//ws/workspaces/w/events"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api);
    auto got = streamURL(c.api, c.slug);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // Refused are a scheme other than http or https, a base without a scheme, and slugs that would
  // change the path: a/b would add a segment, .. would climb out of workspaces, and w?x would cut
  // the path short and begin a query.
  for (const auto& [api, slug] :
       std::initializer_list<std::pair<const char*, const char*>>{{"ftp://host", "w"},
                                                                  {"keldra.example", "w"},
                                                                  {"http://host", "a/b"},
                                                                  {"http://host", ".."},
                                                                  {"http://host", "w?x"}}) {
    SCOPED_TRACE(std::string(api) + " " + slug);
    EXPECT_FALSE(streamURL(api, slug));
  }
}

TEST(HeartbeatFrame, PayloadFirstThenType) {
  struct Case {
    std::string payload, want;
  };
  // The payload keeps its own member order, status before n. A list is accepted as well as an
  // object, and an empty payload is sent as null, so the frame stays valid JSON.
  const Case cases[] = {
      {R"({"status":"idle","n":2})", R"({"payload":{"status":"idle","n":2},"type":"heartbeat"})"},
      {"{}", R"({"payload":{},"type":"heartbeat"})"},
      {"", R"({"payload":null,"type":"heartbeat"})"},
      {"[1,2]", R"({"payload":[1,2],"type":"heartbeat"})"},
  };
  for (const Case& c : cases) {
    auto got = heartbeatFrame({c.payload});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // Cut-off JSON must come back as an error, not inside a frame that the other side could not
  // parse.
  auto bad = heartbeatFrame({R"({"a":)"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("marshaling heartbeat: ")) << bad.error().message();
}

TEST(MessageKind, Table) {
  struct Case {
    std::string text;
    MessageKind want;
  };
  // Ping needs a type member holding the string ping; further members do not matter, and a numeric
  // or absent type gives Other. NotAnObject covers valid JSON of another shape, such as a list or
  // a quoted string, as well as text that is no JSON at all, the empty message included.
  const Case cases[] = {
      {R"({"type":"ping"})", MessageKind::Ping},
      {R"({"type":"ping","at":1})", MessageKind::Ping},
      {R"({"type":"pong"})", MessageKind::Other},
      {R"({"type":1})", MessageKind::Other},
      {R"({"event":"card.moved"})", MessageKind::Other},
      {R"(["ping"])", MessageKind::NotAnObject},
      {R"("ping")", MessageKind::NotAnObject},
      {"ping", MessageKind::NotAnObject},
      {"", MessageKind::NotAnObject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(messageKind(c.text), c.want);
  }
}

// The routing table expects no wake for a missing enabled and for false alike, so it cannot tell
// the two apart; the optional itself is checked here.
TEST(EventDecoding, AbsentEnabledDiffersFromFalse) {
  auto absent = base::json::decode<Event>(R"({"event":"board.loop_updated","payload":{}})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->payload.enabled.has_value());
  // Member names match without regard to case, as Event and Enabled show, and the unknown member x
  // is skipped instead of failing the decoding.
  auto off = base::json::decode<Event>(
      R"({"Event":"board.loop_updated","payload":{"Enabled":false,"board_id":"b1","x":1}})");
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(off->event, "board.loop_updated");
  ASSERT_TRUE(off->payload.enabled.has_value());
  EXPECT_FALSE(*off->payload.enabled);
  EXPECT_EQ(off->payload.board_id, "b1");
}

}  // namespace
}  // namespace harbinet::events
