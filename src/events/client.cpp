// The event-stream client: reconnect loop, message handling, routing to the wake-ups,
// approval waiters and heartbeats.
#include "events/client.h"

#include <condition_variable>

#include "base/url.h"
#include "events/connection.h"
#include "telemetry/logger.h"

namespace harbinet::events {

// Keeps a websocket to the platform's event stream open and turns incoming events into wake-ups
// for the rest of the program. Run dials, subscribes and listens in a loop until its context ends,
// with a computed delay between tries. Each message is classified, decoded and routed, and the
// routing result says which wake-ups to notify. Heartbeats and pongs go out on the current
// connection, which is guarded by the same mutex as the approval registrations. The setters take
// no lock, so call them before Run starts.
const base::Error ErrNotConnected("websocket not connected");

namespace {

// The URL for logs: any password in it left out.
std::string loggedURL(const std::string& url) {
  auto u = base::parse_url(url);
  if (!u || u->userinfo.empty()) return url;
  // Keeps what precedes the colon, so "user:pw" becomes "user". Without a colon find returns npos
  // and the whole user part stays.
  u->userinfo = u->userinfo.substr(0, u->userinfo.find(':'));
  return u->string();
}

// One write's outcome, handed from the connection's task to the caller waiting for it.
struct WriteOutcome {
  std::mutex mu;
  std::condition_variable_any cv;
  // Empty until the send callback has run; once set, it holds either success or the write error.
  std::optional<base::Status> status;
};

}  // namespace

Client::Client(std::string apiURL, std::string apiKey, std::string workspace, std::string agentID,
               base::Wakeup* triggerPoll, std::string userID)
    : apiKey_(std::move(apiKey)),
      listener_{.agentID = std::move(agentID), .userID = std::move(userID), .loopBoardID = {}},
      triggerPoll_(triggerPoll),
      clock_(&base::real_clock()) {
  auto url = streamURL(apiURL, workspace);
  if (url) {
    url_ = std::move(*url);
  } else {
    // A constructor has no status to return, so the error is kept and Run reports it before
    // dialling.
    urlError_ = url.error();
  }
}

Client::~Client() = default;

std::unique_ptr<Client> NewClient(std::string apiURL, std::string apiKey, std::string workspace,
                                  std::string agentID, base::Wakeup* triggerPoll,
                                  std::string userID) {
  return std::make_unique<Client>(std::move(apiURL), std::move(apiKey), std::move(workspace),
                                  std::move(agentID), triggerPoll, std::move(userID));
}

void Client::SetReconnectTiming(base::Duration min, base::Duration max) {
  // A zero minimum would never grow: every failed attempt would be retried at once.
  if (min > base::Duration::zero()) reconnectMin_ = min;
  // Non-positive values leave the current setting as it is. The maximum is then raised to the
  // minimum if needed: 10 s and 5 s end up as 10 s for both.
  if (max > base::Duration::zero()) reconnectMax_ = max;
  if (reconnectMax_ < reconnectMin_) reconnectMax_ = reconnectMin_;
}

void Client::SetKeepaliveInterval(base::Duration interval, base::Duration pongWait) {
  // A pong wait of zero or less means that connectAndListen derives one from the interval.
  keepaliveInterval_ = interval;
  pongWait_ = pongWait;
}

void Client::SetRestartRequested(base::Wakeup* restartRequested) {
  restartRequested_ = restartRequested;
}

void Client::SetLoopBoardWake(std::string boardID, base::Wakeup* wake) {
  // The board ID lets the routing recognise the board, and the wake-up is what gets notified; the
  // loop wake needs both.
  listener_.loopBoardID = std::move(boardID);
  loopBoardWake_ = wake;
}

void Client::SetOnKeepalive(std::function<void()> onKeepalive) {
  onKeepalive_ = std::move(onKeepalive);
}

// Null restores the real clock, so clock_ can be used without a test.
void Client::SetClock(base::Clock* clock) { clock_ = clock ? clock : &base::real_clock(); }

void Client::SetExtraRootCertificates(std::string pem) { extraRoots_ = std::move(pem); }

base::Status Client::Run(const base::Context& ctx) {
  // A bad URL cannot get better by retrying, so it ends Run at once.
  if (urlError_) return base::fail(*urlError_);
  uint64_t attempts = 0;
  for (;;) {
    const base::SystemTime start = clock_->now();
    base::Status st = connectAndListen(ctx);
    // The context is tested before the warning is logged, so a requested shutdown is not reported
    // as a lost connection.
    if (ctx.done()) return base::fail(*ctx.err());
    // A try that lasted longer than the maximum delay starts the backoff afresh. With a maximum of
    // 30 s, a connection lost after ten minutes is retried with the delay for attempt 0, while one
    // that drops after 2 s keeps its count.
    if (clock_->now() - start > reconnectMax_) attempts = 0;
    const base::Duration delay = reconnectDelay(reconnectMin_, reconnectMax_, attempts);
    log::warn("websocket disconnected, reconnecting",
              {{"error", st ? base::Error("connection ended") : st.error()}, {"delay", delay}});
    // The counter stops at its maximum instead of wrapping to 0, which would restart the backoff.
    if (attempts < UINT64_MAX) ++attempts;
    // The sleep also ends when the context does, so a shutdown need not wait out the delay.
    if (!clock_->sleep(ctx, delay)) return base::fail(*ctx.err());
  }
}

base::Status Client::connectAndListen(const base::Context& ctx) {
  auto dialed =
      Connection::Dial(ctx, {.url = url_, .bearer = apiKey_, .extraRootCertificates = extraRoots_});
  if (!dialed) return base::fail(base::wrap("dial", dialed.error()));
  std::shared_ptr<Connection> conn = std::move(*dialed);
  {
    // The connection is published before listening starts, because onMessage and SendHeartbeat
    // look it up through conn_.
    std::lock_guard lock(mu_);
    conn_ = conn;
  }
  log::info("websocket connected", {{"url", loggedURL(url_)}});

  // The callback holds only a weak pointer, as a shared one would let a queued frame keep its own
  // connection alive. connected_ turns true once the subscription has been written, not when the
  // dial succeeds; if that write fails, the connection is closed with the reason.
  conn->Send(std::string(kSubscribeFrame),
             [this, weak = std::weak_ptr<Connection>(conn)](base::Status st) {
               if (st) {
                 connected_ = true;
                 return;
               }
               connected_ = false;
               if (auto c = weak.lock()) c->Close(base::wrap("subscribe", st.error()));
             });
  // Blocks until the connection ends. A positive pongWait_ is used as given; otherwise the wait is
  // the smaller of the keepalive interval and kMaxPongWait, so it does not exceed the interval.
  base::Status ended =
      conn->Listen(ctx, {.onMessage = [this](std::string_view text) { onMessage(text); },
                         .keepaliveInterval = keepaliveInterval_,
                         .pongTimeout = pongWait_ > base::Duration::zero()
                                            ? pongWait_
                                            : std::min(keepaliveInterval_, kMaxPongWait),
                         .onKeepalive = onKeepalive_,
                         .onPingFailed =
                             [](const base::Error& err) {
                               log::debug("keepalive ping failed", {{"error", err}});
                             }});
  connected_ = false;
  {
    // Dropping the pointer makes SendHeartbeat answer ErrNotConnected between connections instead
    // of writing to a dead one.
    std::lock_guard lock(mu_);
    conn_.reset();
  }
  return ended;
}

void Client::onMessage(std::string_view text) {
  // Classifying first lets pings be answered without decoding them as events.
  switch (messageKind(text)) {
    case MessageKind::NotAnObject:
      return;
    case MessageKind::Ping:
      // The pong is sent without a callback, so its outcome is not looked at here.
      if (auto conn = connection()) conn->Send(std::string(kPongFrame), nullptr);
      return;
    case MessageKind::Other:
      break;
  }
  auto event = base::json::decode<Event>(text);
  if (!event) {
    // One malformed event is logged and dropped, and the connection stays up.
    log::warn("failed to parse websocket event", {{"error", event.error()}});
    return;
  }
  if (!event->event.empty()) route(*event);
}

void Client::route(const Event& event) {
  // One event can ask for several wake-ups, so the results are tested independently rather than as
  // alternatives.
  const Routing r = routeEvent(event, listener_);
  if (r.restart) {
    if (restartRequested_) {
      log::info("restart requested by operator — draining after the in-flight card");
      restartRequested_->notify();
    } else {
      log::warn("restart requested but no restart channel is wired — ignoring");
    }
  }
  if (r.loopWake && loopBoardWake_) loopBoardWake_->notify();
  if (!r.approvalID.empty()) {
    // The waiter is copied under the lock and notified after its release. The copy keeps the queue
    // alive if the subscription is removed in between, and mu_ is not held while other code is
    // woken.
    std::shared_ptr<base::Wakeup> waiter;
    {
      std::lock_guard lock(mu_);
      if (auto it = approvalSubs_.find(r.approvalID); it != approvalSubs_.end()) {
        waiter = it->second.queue;
      }
    }
    if (waiter) waiter->notify();
  }
  if (r.triggerPoll && triggerPoll_) triggerPoll_->notify();
}

std::shared_ptr<Connection> Client::connection() const {
  std::lock_guard lock(mu_);
  // Returns a shared copy, so a caller can finish with the connection even if connectAndListen
  // resets conn_ meanwhile.
  return conn_;
}

std::function<void()> Client::SubscribeApproval(std::string approvalID,
                                                std::shared_ptr<base::Wakeup> queue) {
  uint64_t registration = 0;
  {
    std::lock_guard lock(mu_);
    registration = nextRegistration_++;
    // A second subscription for the same approval replaces the first.
    approvalSubs_[approvalID] = Waiter{std::move(queue), registration};
  }
  // The number keeps a stale unsubscribe from removing its successor: if the first subscription
  // got 7 and a later one for the same ID got 8, the first one's function finds 8 and erases
  // nothing. The function captures this client, so it must not be called after the client is
  // destroyed.
  return [this, id = std::move(approvalID), registration] {
    std::lock_guard lock(mu_);
    auto it = approvalSubs_.find(id);
    if (it != approvalSubs_.end() && it->second.registration == registration) {
      approvalSubs_.erase(it);
    }
  };
}

base::Status Client::SendHeartbeat(const base::Context& ctx, const base::json::RawJson& payload) {
  std::shared_ptr<Connection> conn = connection();
  if (!conn) return base::fail(ErrNotConnected);
  auto frame = heartbeatFrame(payload);
  if (!frame) return base::fail(frame.error());

  // The outcome is shared with the callback because the callback may run after this method has
  // timed out and returned.
  auto outcome = std::make_shared<WriteOutcome>();
  conn->Send(std::move(*frame), [outcome](base::Status st) {
    std::lock_guard lock(outcome->mu);
    outcome->status = std::move(st);
    outcome->cv.notify_all();
  });
  // The wait ends at the write timeout or when the caller's context ends, whichever comes first.
  auto [bounded, cancel] = base::with_timeout(ctx, kHeartbeatWriteTimeout);
  std::unique_lock lock(outcome->mu);
  bounded.wait(outcome->cv, lock, [&] { return outcome->status.has_value(); });
  cancel();
  if (!outcome->status) {
    // A frame that cannot go out means a connection that no longer carries anything.
    base::Error why = *bounded.err();
    // The lock is released before closing: if Close ran the send callback on this thread, the
    // callback would block on the same mutex.
    lock.unlock();
    // Only a timeout closes the connection. When the caller's own context ended, the connection is
    // not to blame and stays open.
    if (!ctx.done()) conn->Close(base::wrap("writing heartbeat frame", why));
    return base::fail(base::wrap("writing heartbeat frame", why));
  }
  // The first dereference reaches the stored status, whose own test then tells success from a
  // write error.
  if (!*outcome->status) {
    return base::fail(base::wrap("writing heartbeat frame", outcome->status->error()));
  }
  return {};
}

}  // namespace harbinet::events
