// The client of the platform's event stream: one websocket to
// <API URL as ws/wss>/ws/workspaces/<slug>/events that wakes the poll loop when a card, an
// execution or the configuration changes, wakes the waiter of a decided approval, passes
// an operator's poll or restart request to this agent on, wakes loop mode when its board's
// loop is switched on, and carries the runner's heartbeats while it is up. Everything it
// does only speeds the runner up: with the stream down, polling and the REST heartbeat
// still work.
//
//   auto events = events::NewClient(cfg.APIURL, key, slug, agentID, &loop.TriggerPoll, userID);
//   events->SetReconnectTiming(cfg.WebSocket.ReconnectMin, cfg.WebSocket.ReconnectMax);
//   events->SetRestartRequested(&restartRequested);
//   std::jthread task([&] { auto st = events->Run(rootCtx); ... });  // until rootCtx ends
//
//   auto unsubscribe = events->SubscribeApproval("appr-1", waiter);   // any task
//   if (events->Connected()) st = events->SendHeartbeat(ctx, {report});
//
// Run keeps one connection up, reconnecting with a back-off from reconnectMin doubling to
// reconnectMax (reset after a connection that lasted longer than reconnectMax). A protocol
// ping goes out every keepalive interval; a pong that does not come back within the
// interval (at most 30 s) closes the connection, so a dead peer cannot swallow heartbeats.
// Every hand-off (poll trigger, restart, loop wake, approval waiter) is a one-slot
// base::Wakeup notified without waiting.
//
// Tasks: Run (connect, read, route, keep alive) on one task; SendHeartbeat,
// SubscribeApproval, the unsubscribe action and Connected from any task. The setters are
// for before Run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/wakeup.h"
#include "events/event.h"

namespace harbinet::events {

class Connection;

// The error of SendHeartbeat without a connection: "websocket not connected".
extern const base::Error ErrNotConnected;

inline constexpr base::Duration kDefaultReconnectMin = std::chrono::seconds(1);
inline constexpr base::Duration kDefaultReconnectMax = std::chrono::seconds(30);
inline constexpr base::Duration kDefaultKeepaliveInterval = std::chrono::seconds(120);
// The longest wait for a keepalive pong (shorter when the ping period is).
inline constexpr base::Duration kMaxPongWait = std::chrono::seconds(30);
// The longest a heartbeat frame may take to go out before the connection is given up.
inline constexpr base::Duration kHeartbeatWriteTimeout = std::chrono::seconds(15);

class Client {
 public:
  // See NewClient.
  Client(std::string apiURL, std::string apiKey, std::string workspace, std::string agentID,
         base::Wakeup* triggerPoll, std::string userID);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Non-positive values keep the current bound; a maximum below the minimum is raised to it.
  void SetReconnectTiming(base::Duration min, base::Duration max);
  // A non-positive period turns the keepalive pings off. A pong that has not come back
  // within pongWait closes the connection; a non-positive pongWait is the period, at most
  // 30 s.
  void SetKeepaliveInterval(base::Duration interval, base::Duration pongWait = {});
  void SetRestartRequested(base::Wakeup* restartRequested);
  void SetLoopBoardWake(std::string boardID, base::Wakeup* wake);
  // Runs after each answered keepalive ping, on the Run task.
  void SetOnKeepalive(std::function<void()> onKeepalive);
  // The clock for the back-off waits and connection ages (the real one unless set); must
  // outlive Run.
  void SetClock(base::Clock* clock);
  // PEM certificates trusted for wss besides the system's (a private platform's own
  // authority).
  void SetExtraRootCertificates(std::string pem);

  // The event-stream URL, or "" when the API URL or workspace could not make one.
  const std::string& URL() const { return url_; }

  // Connects, listens and reconnects until ctx ends, then returns its error. Returns at
  // once with the reason when no stream URL could be made from the API URL and workspace.
  [[nodiscard]] base::Status Run(const base::Context& ctx);

  // Whether a subscribed connection is up.
  bool Connected() const { return connected_.load(); }

  // Registers the waiter of an approval, replacing any waiter of that id. The action
  // removes this registration (not a later one for the same id); calling it again does
  // nothing.
  std::function<void()> SubscribeApproval(std::string approvalID,
                                          std::shared_ptr<base::Wakeup> queue);

  // Sends {"payload": payload, "type": "heartbeat"} as one text message. Errors:
  // ErrNotConnected at once without a connection, "marshaling heartbeat: %w",
  // "writing heartbeat frame: %w" (a write that has not gone out within 15 s also closes
  // the connection).
  [[nodiscard]] base::Status SendHeartbeat(const base::Context& ctx,
                                           const base::json::RawJson& payload);

 private:
  base::Status connectAndListen(const base::Context& ctx);
  void onMessage(std::string_view text);
  void route(const Event& event);
  std::shared_ptr<Connection> connection() const;

  std::string url_;
  std::optional<base::Error> urlError_;
  std::string apiKey_;
  Listener listener_;
  base::Wakeup* triggerPoll_;
  base::Wakeup* restartRequested_ = nullptr;
  base::Wakeup* loopBoardWake_ = nullptr;
  base::Duration reconnectMin_ = kDefaultReconnectMin;
  base::Duration reconnectMax_ = kDefaultReconnectMax;
  base::Duration keepaliveInterval_ = kDefaultKeepaliveInterval;
  base::Duration pongWait_{};
  std::function<void()> onKeepalive_;
  base::Clock* clock_;
  std::string extraRoots_;

  struct Waiter {
    std::shared_ptr<base::Wakeup> queue;
    uint64_t registration;
  };
  mutable std::mutex mu_;  // guards approvalSubs_, nextRegistration_ and conn_
  std::map<std::string, Waiter, std::less<>> approvalSubs_;
  uint64_t nextRegistration_ = 1;
  std::shared_ptr<Connection> conn_;
  std::atomic<bool> connected_ = false;
};

// The client for the workspace's stream. agentID may be empty (a plain user's key: no
// event is addressed to it and only the user's own changes are echoes); triggerPoll may be
// null (loop mode wakes through SetLoopBoardWake instead).
std::unique_ptr<Client> NewClient(std::string apiURL, std::string apiKey, std::string workspace,
                                  std::string agentID, base::Wakeup* triggerPoll,
                                  std::string userID);

}  // namespace harbinet::events
