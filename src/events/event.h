// The platform's event stream as data: the events it pushes, where each one is routed, the
// back-off between reconnects and the stream's URL. Everything here is a plain function of
// its arguments, so the client (events/client.h) only carries the decisions out.
//
//   Routing r = routeEvent(event, {.agentID = "a1", .userID = "u1"});
//   if (r.triggerPoll) loop.TriggerPoll.notify();
//   if (!r.approvalID.empty()) wakeWaiter(r.approvalID);
//
//   reconnectDelay(1s, 30s, 0) == 1s;  reconnectDelay(1s, 30s, 5) == 30s;
//   reconnectDelay(1s, 30s, 1000) == 30s;   // never wraps round
//
//   *streamURL("https://keldra.example/", "demo") ==
//       "wss://keldra.example//ws/workspaces/demo/events"   // the API URL is used verbatim
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace harbinet::events {

// What an event is about. Every member may be absent on the wire.
struct EventPayload {
  std::string entity_type;
  std::string entity_id;
  std::string action;
  std::string actor_id;
  std::string board_id;
  std::string summary;
  base::json::Value changes;
  std::string approval_id;
  std::string status;
  std::string execution_id;
  std::string agent_id;
  double cost_usd = 0;
  std::string target_agent_id;
  std::optional<bool> enabled;  // absent is not the same as false

  static constexpr auto json_fields() {
    using base::json::field;
    using P = EventPayload;
    return base::json::fields(
        field(&P::entity_type, "entity_type"), field(&P::entity_id, "entity_id"),
        field(&P::action, "action"), field(&P::actor_id, "actor_id"),
        field(&P::board_id, "board_id"), field(&P::summary, "summary"),
        field(&P::changes, "changes"), field(&P::approval_id, "approval_id"),
        field(&P::status, "status"), field(&P::execution_id, "execution_id"),
        field(&P::agent_id, "agent_id"), field(&P::cost_usd, "cost_usd"),
        field(&P::target_agent_id, "target_agent_id"), field(&P::enabled, "enabled"));
  }
};

// One message from the platform.
struct Event {
  std::string event;  // the event type, such as "card.moved"
  std::string timestamp;
  std::string event_id;
  EventPayload payload;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&Event::event, "event"), field(&Event::timestamp, "timestamp"),
                              field(&Event::event_id, "event_id"),
                              field(&Event::payload, "payload"));
  }
};

// The one message the client sends after connecting.
inline constexpr std::string_view kSubscribeFrame =
    R"({"subscribe":["card.*","approval.*","execution.*","config.*","agent.*","board.*"]})";
// The answer to the platform's text ping.
inline constexpr std::string_view kPongFrame = R"({"type":"pong"})";

// Who is listening, for routing: the ids that address this runner and mark its own echoes,
// and the board whose loop updates wake loop mode.
struct Listener {
  std::string agentID;
  std::string userID;
  std::string loopBoardID;
};

// Where one event goes. Several targets may be set at once (an approval decision wakes
// its waiter and the poll loop).
struct Routing {
  bool triggerPoll = false;
  bool restart = false;    // an operator asked this agent to restart
  bool loopWake = false;   // the bound board's loop was switched on
  std::string approvalID;  // wake the waiter of this approval, if there is one
  bool echo = false;       // dropped as this runner's own change
};

// Whether the event is this runner's own change coming back: its payload names this
// agent as agent or actor, or this user as actor. Approval events are never echoes: their
// agent_id names the agent whose approval it is, and the decision is what its waiter waits
// for.
bool isOwnEcho(const Event& event, const Listener& listener);

// Where the event goes; nothing set means it is dropped.
Routing routeEvent(const Event& event, const Listener& listener);

// The wait before reconnect attempt number `attempts` (0 for the first): min doubled per
// attempt, held at max. It saturates: no attempt count can overflow it into a short wait.
base::Duration reconnectDelay(base::Duration min, base::Duration max, uint64_t attempts);

// The event stream's URL: the API URL's http scheme becomes ws and https becomes wss, and
// "/ws/workspaces/<slug>/events" follows. Fails for a URL that is not http or https, and
// for a slug that would change the path (a "/", "?", "#", "%", a control character, "."
// or "..").
[[nodiscard]] base::Result<std::string> streamURL(std::string_view apiURL,
                                                  std::string_view workspace);

// The heartbeat frame: {"payload": <payload>, "type": "heartbeat"}. An empty payload is
// null; text that is not one JSON value fails ("marshaling heartbeat: %w").
[[nodiscard]] base::Result<std::string> heartbeatFrame(const base::json::RawJson& payload);

// Whether a message is the platform's text ping: a JSON object whose "type" is "ping".
// messageKind tells the three cases apart for the read loop.
enum class MessageKind { NotAnObject, Ping, Other };
MessageKind messageKind(std::string_view text);

}  // namespace harbinet::events
