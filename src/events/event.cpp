// Routing, back-off, the stream URL and the frames the client writes.
#include "events/event.h"

#include "base/text.h"
#include "base/url.h"
#include "keldra/endpoint.h"

namespace harbinet::events {

// Decides what the client does with a pushed event and builds the stream URL and heartbeat text,
// keeping no state between calls. routeEvent tests the two requests addressed to an agent first,
// then drops echoes through isOwnEcho, then looks at board, card, execution, config and approval
// events, so the order of its tests is part of the result. In isOwnEcho an empty listener id is
// skipped, because it would equal an id the payload left out and turn foreign events into echoes.
bool isOwnEcho(const Event& event, const Listener& listener) {
  if (event.event.starts_with("approval.")) return false;
  const EventPayload& p = event.payload;
  if (!listener.agentID.empty() &&
      (p.agent_id == listener.agentID || p.actor_id == listener.agentID)) {
    return true;
  }
  return !listener.userID.empty() && p.actor_id == listener.userID;
}

Routing routeEvent(const Event& event, const Listener& listener) {
  Routing r;
  const EventPayload& p = event.payload;
  const bool forThisAgent = !listener.agentID.empty() && p.target_agent_id == listener.agentID;
  // Agent requests come before the echo test: one sent under this listener's own user id would
  // otherwise be dropped as an echo.
  if (event.event == "agent.poll_requested") {
    r.triggerPoll = forThisAgent;
    return r;
  }
  if (event.event == "agent.restart_requested") {
    r.restart = forThisAgent;
    return r;
  }
  if (isOwnEcho(event, listener)) {
    r.echo = true;
    return r;
  }
  if (event.event == "board.loop_updated") {
    // An event without enabled counts as switched off, and an unbound listener (empty loopBoardID)
    // matches no board.
    r.loopWake = !listener.loopBoardID.empty() && p.board_id == listener.loopBoardID &&
                 p.enabled.value_or(false);
    return r;
  }
  if (event.event.starts_with("card.") || event.event.starts_with("execution.") ||
      event.event.starts_with("config.")) {
    r.triggerPoll = true;
    return r;
  }
  if (event.event.starts_with("approval.")) {
    // With neither id present approvalID stays empty and no poll is triggered, so the event is
    // dropped.
    r.approvalID = p.approval_id.empty() ? p.entity_id : p.approval_id;
    r.triggerPoll = !r.approvalID.empty();
  }
  return r;
}

base::Duration reconnectDelay(base::Duration min, base::Duration max, uint64_t attempts) {
  // The cap wins over the minimum: min 40s with max 30s waits 30s even for attempt 0.
  if (min >= max) return max;
  base::Duration delay = min;
  // With 1s and 30s the delay runs 1, 2, 4, 8, 16; the fifth pass finds 16s above 15s and returns
  // 30s, so huge attempt counts end early too.
  for (uint64_t i = 0; i < attempts; ++i) {
    // Doubling past max (or past what a duration holds) would only be cut back to max.
    if (delay > max / 2) return max;
    delay *= 2;
  }
  return delay;
}

base::Result<std::string> streamURL(std::string_view apiURL, std::string_view workspace) {
  // Only the slug may not change the path; the API URL is used as written, a trailing slash
  // and all, which the REST routes' empty-segment guard does not govern.
  auto path =
      keldra::endpoint("", "event stream", "/ws/workspaces/{}/events", {keldra::wsSlug(workspace)});
  if (!path) return base::fail(path.error());
  const std::string url = std::string(apiURL) + *path;
  auto parsed = base::parse_url(url);
  if (!parsed) return base::fail(base::wrap("event stream", parsed.error()));
  const size_t afterScheme = parsed->scheme.size();
  if (parsed->scheme == "https") return "wss" + url.substr(afterScheme);
  if (parsed->scheme == "http") return "ws" + url.substr(afterScheme);
  return base::fail("event stream: the API URL " + base::quote(apiURL) +
                    " is not an http or https URL");
}

base::Result<std::string> heartbeatFrame(const base::json::RawJson& payload) {
  if (!payload.text.empty()) {
    // The payload is spliced in as text, so broken JSON has to be caught here or it would break
    // the whole frame.
    if (auto st = base::json::decode<base::json::RawJson>(payload.text); !st) {
      return base::fail(base::wrap("marshaling heartbeat", st.error()));
    }
  }
  std::string out = R"({"payload":)";
  base::json::write_raw(out, payload.text);
  out += R"(,"type":"heartbeat"})";
  return out;
}

MessageKind messageKind(std::string_view text) {
  auto value = base::json::decode<base::json::Value>(text);
  if (!value || !value->is_object()) return MessageKind::NotAnObject;
  auto type = value->find("type");
  if (type != value->end() && type->is_string() && type->get_ref<const std::string&>() == "ping") {
    return MessageKind::Ping;
  }
  return MessageKind::Other;
}

}  // namespace harbinet::events
