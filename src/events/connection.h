// One websocket connection (ws or wss) as the event-stream client needs it: dial with a
// bearer header, write text messages from any task, read and keep alive on the task that
// listens, close at once. The websocket and TLS libraries stay inside connection.cpp.
//
//   auto conn = Connection::Dial(ctx, {.url = "wss://keldra.example/ws/...", .bearer = key});
//   if (!conn) return base::fail(base::wrap("dial", conn.error()));
//   (*conn)->Send("{...}", [](base::Status st) { ... });     // any task; queued in order
//   base::Status why = (*conn)->Listen(ctx, {.onMessage = route, ...});  // until it breaks
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace harbinet::events {

// The largest message the client reads; a larger one ends the connection.
inline constexpr size_t kReadLimit = 32768;
// How long connecting, TLS and the upgrade may take together.
inline constexpr base::Duration kHandshakeTimeout = std::chrono::seconds(30);

struct DialOptions {
  std::string url;     // ws:// or wss://
  std::string bearer;  // sent as "Authorization: Bearer <bearer>" on the upgrade
  // PEM certificates trusted for wss besides the system's; empty: the system's alone.
  std::string extraRootCertificates;
  base::Duration handshakeTimeout = kHandshakeTimeout;
  // Looks the host name up: its addresses as text ("127.0.0.1", "::1"); the system's
  // resolver when empty. It runs on a thread of its own, so a lookup that hangs is left
  // behind when the context ends or the handshake time passes: it never holds up the caller.
  std::function<base::Result<std::vector<std::string>>(const std::string& host)> lookup;
};

struct ListenOptions {
  // Every text or binary message, on the listening task, in arrival order.
  std::function<void(std::string_view)> onMessage;
  // A protocol ping every keepaliveInterval; its pong must arrive within pongTimeout, or
  // the connection is closed (a peer that stopped answering is as good as gone).
  base::Duration keepaliveInterval = std::chrono::seconds(120);
  base::Duration pongTimeout = std::chrono::seconds(30);
  std::function<void()> onKeepalive;                     // after each answered ping
  std::function<void(const base::Error&)> onPingFailed;  // before the connection closes
};

class Connection {
 public:
  virtual ~Connection() = default;

  // Connects, verifies the TLS peer (wss) and upgrades; gives up when ctx ends or the
  // handshake time-out passes.
  [[nodiscard]] static base::Result<std::shared_ptr<Connection>> Dial(const base::Context& ctx,
                                                                      const DialOptions& options);

  // Queues one text message; messages go out whole, in the order queued. done runs once,
  // with the outcome, on the listening task, or at once on the caller's task when the
  // connection is already closed.
  virtual void Send(std::string text, std::function<void(base::Status)> done) = 0;

  // Reads messages and keeps the connection alive until it fails, Close is called or ctx
  // ends; gives why it ended: the reason given to Close, the context's error, or the read
  // error ("read: %w"). Every message still queued then fails. Call it once.
  virtual base::Status Listen(const base::Context& ctx, ListenOptions options) = 0;

  // Ends the connection at once, without a closing handshake; Listen returns reason. Safe
  // from any task, and more than once (the first reason stays).
  virtual void Close(base::Error reason) = 0;
};

}  // namespace harbinet::events
