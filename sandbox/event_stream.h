// The platform's event stream: GET /ws/workspaces/{ws}/events upgraded to a websocket,
// authenticated like every platform route. Each change of the state goes out to every
// open connection as the event the platform sends ("card.moved", "approval.decided",
// "board.loop_updated", ...); a text ping {"type":"ping"} goes out every ping interval;
// protocol pings are answered; heartbeat frames {"type":"heartbeat","payload":{...}}
// count as the agent's heartbeats.
//
//   GET  /_sandbox/stream          open connections, what they sent, the settings
//   POST /_sandbox/stream          {"drop": true} closes every connection at once;
//                                  {"unresponsive": true} stops reading (so protocol pings
//                                  go unanswered) after a connection's subscribe message;
//                                  {"ping_interval_ms": 50} sets the text ping period
//   POST /_sandbox/stream/events   {"event": "agent.poll_requested", "payload": {...}}
//                                  sent to every connection as it is
//
// Refusing the next reconnects is an armed fault on the stream's path (faults.h).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "sandbox/reply.h"
#include "sandbox/router.h"
#include "sandbox/store.h"

namespace harbinet::sandbox {

class StreamSession;

class EventStream {
 public:
  explicit EventStream(Store& store);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  static bool isStreamPath(std::string_view path);

  // An error answer (401, 403, 404, 400), or nothing once the connection was taken over
  // and served to its end (on the calling thread).
  std::optional<Reply> serve(const httplib::Request& req);

  // The event the platform sends for a change, if it sends one.
  static std::optional<nlohmann::json> eventOf(const Change& change);
  // Sends the event to every open connection; how many it went to.
  size_t publish(const nlohmann::json& event);

  // Closes every connection and refuses new ones.
  void stop();

  void addControlRoutes(Router& control);

 private:
  struct Settings {
    int64_t ping_interval_ms = 30000;
    bool unresponsive = false;
  };
  Settings settings() const;
  nlohmann::json stateJson() const;
  Reply configure(const Call& call);
  Reply emit(const Call& call);
  void heartbeat(const std::string& agentID, const nlohmann::json& payload);
  std::vector<std::shared_ptr<StreamSession>> sessions() const;

  Store& store_;
  mutable std::mutex mu_;  // guards the members below
  Settings settings_;
  bool stopped_ = false;
  int64_t accepted_ = 0;
  int64_t nextEventID_ = 1;
  std::vector<std::shared_ptr<StreamSession>> open_;
  friend class StreamSession;
};

}  // namespace harbinet::sandbox
