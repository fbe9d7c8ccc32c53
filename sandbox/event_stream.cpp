// The event stream's connections on Boost.Beast. A connection is served on the HTTP
// worker that received its upgrade, with an io_context of its own; other threads only post
// events to it or ask it to close.
#include "sandbox/event_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "sandbox/access.h"
#include "sandbox/connection_abort.h"
#include "sandbox/json_reader.h"
#include "sandbox/timestamp.h"

namespace harbinet::sandbox {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using json = nlohmann::json;

// One websocket connection. The thread inside run() does all the socket, timer and outbox work, so
// those members need no lock; send and drop reach them by posting to ioc_. The counts are also
// read by stateJson from other threads, which is why they sit behind mu_.
class StreamSession {
 public:
  StreamSession(EventStream& owner, int fd, std::string agentID, std::string userID)
      : owner_(owner),
        agentID_(std::move(agentID)),
        userID_(std::move(userID)),
        ws_(ioc_),
        pingTimer_(ioc_) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    error_code ec;
    // The socket owns fd from here on. If assign fails, fd is closed by hand and the socket stays
    // unopened, so the accept in run() fails and the session ends there.
    ws_.next_layer().assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) ::close(fd);
    ws_.text(true);
  }

  // Answers the upgrade and serves the connection until it breaks or is dropped.
  void run(const httplib::Request& req) {
    // The HTTP library has already read the request off the socket, so the handshake is rebuilt
    // from its parsed form and handed to accept, which would otherwise wait for a second request.
    // insert, unlike set, keeps repeated headers.
    beast::http::request<beast::http::string_body> upgrade;
    upgrade.method(beast::http::verb::get);
    upgrade.target(req.target);
    upgrade.version(11);
    for (const auto& [name, value] : req.headers) upgrade.insert(name, value);
    error_code ec;
    ws_.accept(upgrade, ec);
    if (ec) return;
    // read and armPing merely start asynchronous work; run() then blocks this thread until
    // something stops ioc_. Events posted since the session was listed have been waiting in ioc_
    // and go out now, after the handshake.
    read();
    armPing();
    ioc_.run();
  }

  // From any thread.
  void send(std::string text) {
    // Posting copies no text and touches no session state on the caller's thread. A post that
    // arrives after run() has returned is not executed; it is destroyed with ioc_.
    asio::post(ioc_, [this, text = std::move(text)]() mutable {
      outbox_.push_back(std::move(text));
      pump();
    });
  }
  void drop() {
    asio::post(ioc_, [this] {
      error_code ignored;
      // Closes the TCP socket without a websocket close frame, so the client sees the connection
      // break. The stop is needed because pending work such as the ping timer would keep run()
      // going.
      ws_.next_layer().close(ignored);
      ioc_.stop();
    });
  }

  json stateJson() const {
    std::lock_guard lock(mu_);
    return {{"agent_id", agentID_},      {"user_id", userID_}, {"subscriptions", subscribes_},
            {"heartbeats", heartbeats_}, {"pongs", pongs_},    {"received", received_}};
  }

 private:
  void read() {
    ws_.async_read(buffer_, [this](error_code ec, size_t) {
      if (ec) return ioc_.stop();
      std::string text = beast::buffers_to_string(buffer_.data());
      // The buffer must be emptied, or the next message would be appended to this one.
      buffer_.consume(buffer_.size());
      const bool subscribed = handle(text);
      // A platform that stopped reading answers no protocol ping either.
      if (subscribed && owner_.settings().unresponsive) return;
      read();
    });
  }

  // Whether the connection has subscribed by now.
  bool handle(const std::string& text) {
    json msg = json::parse(text, nullptr, false);
    const json type = msg.is_object() ? msg.value("type", json()) : json();
    // Called before mu_ is taken, so the session's lock is not held during the store change.
    if (type == "heartbeat") owner_.heartbeat(agentID_, msg.value("payload", json()));
    std::lock_guard lock(mu_);
    ++received_;
    // The subscription is recorded but does not filter: publish sends each event to every open
    // session. Frames that are not JSON objects still count as received.
    if (msg.is_object() && msg.contains("subscribe")) subscribes_.push_back(msg["subscribe"]);
    if (type == "pong") ++pongs_;
    if (type == "heartbeat") ++heartbeats_;
    return !subscribes_.empty();
  }

  // Keeps one write in flight, as a websocket stream requires. With A and B queued, A is written
  // while B's call returns at once; A's completion removes it and calls pump again for B. The text
  // must stay at the front until then, because the write refers to its memory, and push_back on a
  // deque leaves that reference valid.
  void pump() {
    if (writing_ || outbox_.empty()) return;
    writing_ = true;
    ws_.async_write(asio::buffer(outbox_.front()), [this](error_code ec, size_t) {
      writing_ = false;
      outbox_.pop_front();
      if (ec) return ioc_.stop();
      pump();
    });
  }

  void armPing() {
    // The interval is read anew at each arming, so a change takes effect after the current wait:
    // going from 30000 to 50 can still leave up to 30 seconds before the next ping.
    pingTimer_.expires_after(std::chrono::milliseconds(owner_.settings().ping_interval_ms));
    pingTimer_.async_wait([this](error_code ec) {
      if (ec) return;
      outbox_.push_back(R"({"type":"ping"})");
      pump();
      armPing();
    });
  }

  EventStream& owner_;
  const std::string agentID_;
  const std::string userID_;
  // Declared before the socket and the timer, which are built on it and must be destroyed before
  // it.
  asio::io_context ioc_{1};
  websocket::stream<tcp::socket> ws_;
  asio::steady_timer pingTimer_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  bool writing_ = false;

  mutable std::mutex mu_;  // guards the counts below
  json subscribes_ = json::array();
  int64_t heartbeats_ = 0;
  int64_t pongs_ = 0;
  int64_t received_ = 0;
};

namespace {

constexpr std::string_view kStreamPrefix = "/ws/workspaces/";

// The payload members the platform sends, taken from a change's subject.
json payloadOf(const json& subject) {
  json payload = json::object();
  for (const char* key : {"agent_id", "board_id", "status", "approval_id", "execution_id",
                          "target_agent_id", "actor_id"}) {
    if (subject.contains(key) && subject[key].is_string()) payload[key] = subject[key];
  }
  if (subject.contains("enabled") && subject["enabled"].is_boolean()) {
    payload["enabled"] = subject["enabled"];
  }
  // The first id found names the entity: a subject with both card_id and execution_id is a "card".
  // For {"approval_id": "a1", "status": "approved"} the payload gets both members, entity_type
  // "approval", entity_id "a1", and the whole subject under changes.
  for (const auto& [key, type] :
       {std::pair{"card_id", "card"}, {"approval_id", "approval"}, {"execution_id", "execution"}}) {
    if (subject.contains(key) && subject[key].is_string()) {
      payload["entity_type"] = type;
      payload["entity_id"] = subject[key];
      break;
    }
  }
  payload["changes"] = subject;
  return payload;
}

}  // namespace

EventStream::EventStream(Store& store) : store_(store) {}

EventStream::~EventStream() { stop(); }

bool EventStream::isStreamPath(std::string_view path) {
  auto parts = splitPath(path);
  return parts.size() == 4 && parts[0] == "ws" && parts[1] == "workspaces" && !parts[2].empty() &&
         parts[3] == "events";
}

// The path must have passed isStreamPath, since its third part is taken unchecked. Every refusal
// that needs an answer comes before the takeover, while the library can still write to the client.
std::optional<Reply> EventStream::serve(const httplib::Request& req) {
  if (req.method != "GET") return errorReply(405, "method not allowed");
  Call call{req, {{"ws", std::string(splitPath(req.path)[2])}}};
  auto caller = store_.read([&](const State& s) -> std::expected<Caller, Reply> {
    auto scope = resolve(s, call);
    if (!scope) return std::unexpected(scope.error());
    return scope->caller;
  });
  if (!caller) return caller.error();
  auto upgrade = req.get_header_value("Upgrade");
  if (!beast::iequals(upgrade, "websocket")) {
    return errorReply(400, "the event stream needs a websocket upgrade");
  }
  auto fd = takeOverConnection(req);
  if (!fd) return errorReply(500, "sandbox could not take the connection over");
  // A caller without an agent gets an empty agent id, whose heartbeats are counted on the session
  // but not in the store.
  auto session =
      std::make_shared<StreamSession>(*this, *fd, caller->agent_id.value_or(""), caller->user_id);
  {
    std::lock_guard lock(mu_);
    // Tested under the same lock that lists the session: either stop() finds the session in open_,
    // or this call sees stopped_ and closes the connection by destroying the session.
    if (stopped_) return std::nullopt;
    ++accepted_;
    open_.push_back(session);
  }
  // Runs without the lock, because it lasts as long as the connection and publish needs the lock
  // meanwhile.
  session->run(req);
  std::lock_guard lock(mu_);
  std::erase(open_, session);
  return std::nullopt;
}

std::optional<json> EventStream::eventOf(const Change& change) {
  std::string type = change.kind;
  if (type.starts_with("board_loop.")) type = "board.loop_updated";
  if (type == "agent.heartbeat") return std::nullopt;  // not an event the platform pushes
  return json{{"event", type}, {"payload", payloadOf(change.subject)}};
}

// An event_id or timestamp already in the event is kept. The result counts the sessions the text
// was queued for, not confirmed deliveries.
size_t EventStream::publish(const json& event) {
  json out = event;
  {
    // Released before sessions() below, which locks the same non-recursive mutex.
    std::lock_guard lock(mu_);
    if (!out.contains("event_id")) out["event_id"] = "ev-" + std::to_string(nextEventID_++);
  }
  if (!out.contains("timestamp")) out["timestamp"] = nowTimestamp();
  auto all = sessions();
  std::string text = dumpJson(out);
  for (const auto& s : all) s->send(text);
  return all.size();
}

// Asks the sessions to end but does not wait: the serve calls return on their own threads and use
// this object until then.
void EventStream::stop() {
  std::vector<std::shared_ptr<StreamSession>> all;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    all = open_;
  }
  for (const auto& s : all) s->drop();
}

EventStream::Settings EventStream::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

// The copied pointers keep the sessions alive while the caller works on them without the lock.
std::vector<std::shared_ptr<StreamSession>> EventStream::sessions() const {
  std::lock_guard lock(mu_);
  return open_;
}

// Updates the agent without recording a change, so no event follows. A heartbeat without an object
// payload raises the count and leaves the last health report as it was.
void EventStream::heartbeat(const std::string& agentID, const json& payload) {
  if (agentID.empty()) return;
  (void)store_.change([&](State& s, Changes&) {
    auto it = s.identity.agents.find(agentID);
    if (it == s.identity.agents.end()) return false;
    it->second.last_seen_at = nowTimestamp();
    ++it->second.heartbeat_count;
    if (payload.is_object()) it->second.last_health_report = payload;
    return true;
  });
}

json EventStream::stateJson() const {
  json connections = json::array();
  // Gathered before the lock is taken, since sessions() takes it too. accepted counts connections
  // since the start, so it can exceed the number listed.
  for (const auto& s : sessions()) connections.push_back(s->stateJson());
  std::lock_guard lock(mu_);
  return {{"connections", connections},
          {"accepted", accepted_},
          {"ping_interval_ms", settings_.ping_interval_ms},
          {"unresponsive", settings_.unresponsive}};
}

Reply EventStream::configure(const Call& call) {
  json body = json::parse(call.req.body, nullptr, false);
  if (!body.is_object()) return errorReply(400, "the body must be a JSON object");
  FieldReader r(body, "stream");
  bool drop = false;
  // Starts from the current settings, so members the body leaves out keep their values, and a
  // refused body changes nothing.
  Settings next = settings();
  r.read("drop", drop);
  r.read("unresponsive", next.unresponsive);
  r.read("ping_interval_ms", next.ping_interval_ms);
  if (auto st = r.finish(); !st) return errorReply(400, st.error().message());
  if (next.ping_interval_ms <= 0) return errorReply(422, "ping_interval_ms must be positive");
  {
    std::lock_guard lock(mu_);
    settings_ = next;
  }
  // Comes after the settings are stored, so a client that reconnects at once meets the new ones.
  // The drops are merely posted, so the reply may still list those connections.
  if (drop) {
    for (const auto& s : sessions()) s->drop();
  }
  return jsonReply(200, stateJson());
}

Reply EventStream::emit(const Call& call) {
  json body = json::parse(call.req.body, nullptr, false);
  if (!body.is_object() || !body.contains("event") || !body["event"].is_string()) {
    return errorReply(400, R"(the body must be an event: {"event": "...", "payload": {...}})");
  }
  return jsonReply(200, {{"delivered", publish(body)}});
}

void EventStream::addControlRoutes(Router& control) {
  control.add("GET", "/_sandbox/stream",
              [this](const Call&) { return jsonReply(200, stateJson()); });
  control.add("POST", "/_sandbox/stream", [this](const Call& c) { return configure(c); });
  control.add("POST", "/_sandbox/stream/events", [this](const Call& c) { return emit(c); });
}

}  // namespace harbinet::sandbox
