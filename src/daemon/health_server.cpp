// The health server on cpp-httplib: the two routes, the listener, and a shutdown bounded in
// time. Every response closes its connection, so no idle keep-alive connection can hold the
// shutdown up, and a request body that is not read cannot be taken for the next request.
#include "daemon/health_server.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/json.h"
#include "base/os_error.h"
#include "daemon/listen_address.h"
#include "health/collector.h"
#include "telemetry/logger.h"

namespace harbinet::daemon {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kShutdownGrace = 5s;
// Requests are tiny and answered at once; a few workers are plenty.
constexpr size_t kWorkers = 4;
// /pollnow ignores its body; a large one is refused before it is read into memory.
constexpr size_t kMaxBody = 64 * 1024;

struct HealthzBody {
  std::vector<keldra::BlockedCardInfo> blocked_cards{};
  std::string status{};
  int64_t uptime_seconds = 0;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(
        field(&HealthzBody::blocked_cards, "blocked_cards", base::json::omitempty),
        field(&HealthzBody::status, "status"),
        field(&HealthzBody::uptime_seconds, "uptime_seconds"));
  }
};

struct StatusBody {
  std::string status{};

  static constexpr auto json_fields() {
    return base::json::fields(base::json::field(&StatusBody::status, "status"));
  }
};

struct Reply {
  int status = 200;
  std::string body{};
  std::string contentType = "application/json";
  std::string allow{};  // set on 405
};

template <class T>
Reply jsonReply(int status, const T& body) {
  return Reply{.status = status, .body = base::json::encode(body) + "\n"};
}

Reply plainReply(int status, std::string body, std::string allow = {}) {
  return Reply{.status = status,
               .body = std::move(body),
               .contentType = "text/plain; charset=utf-8",
               .allow = std::move(allow)};
}

bool routerReadsBody(const httplib::Request& req) {
  const std::string& m = req.method;
  const bool length = req.has_header("Content-Length");
  if (m == "POST" || m == "PUT" || m == "PATCH") {
    return length || req.has_header("Transfer-Encoding");
  }
  return m == "DELETE" && length;
}

class CollectorHealth final : public HealthProvider {
 public:
  explicit CollectorHealth(std::shared_ptr<const health::Collector> c) : c_(std::move(c)) {}
  std::string HealthStatus() const override { return c_->HealthStatus(); }
  int64_t UptimeSeconds() const override { return c_->UptimeSeconds(); }

 private:
  std::shared_ptr<const health::Collector> c_;
};

}  // namespace

struct HealthServer::State {
  httplib::Server http;
  std::string addr;
  int listenFd = -1;
  const std::shared_ptr<const HealthProvider> provider;

  std::mutex mu;
  std::condition_variable_any cv;
  bool serving = false;     // the accept loop runs, so a stop takes effect
  bool listenDone = false;  // the accept loop and every connection ended
  bool stopping = false;    // the end of serving was asked for: no error
  bool shutDown = false;

  // The trigger is dropped when the shutdown ends, so a connection left behind can never
  // reach a queue its owner has destroyed.
  std::mutex triggerMu;
  PollTrigger trigger;

  State(std::shared_ptr<const HealthProvider> p, PollTrigger t)
      : provider(std::move(p)), trigger(std::move(t)) {}

  Reply route(const std::string& method, const std::string& path);
  Reply healthz();
  Reply pollnow();
  void respond(const httplib::Request& req, httplib::Response& res);
  void serve();
  void shutdown();
};

Reply HealthServer::State::route(const std::string& method, const std::string& path) {
  if (path == "/healthz") {
    if (method == "GET" || method == "HEAD") return healthz();
    return plainReply(405, "Method Not Allowed\n", "GET, HEAD");
  }
  if (path == "/pollnow") {
    if (method == "POST") return pollnow();
    return plainReply(405, "Method Not Allowed\n", "POST");
  }
  return plainReply(404, "404 page not found\n");
}

Reply HealthServer::State::healthz() {
  HealthzBody body{.status = provider->HealthStatus(), .uptime_seconds = provider->UptimeSeconds()};
  if (const auto* breaker = dynamic_cast<const CircuitBreakerProvider*>(provider.get())) {
    body.blocked_cards = breaker->BlockedCardDetails();
  }
  const bool unavailable =
      body.status == health::kStatusDraining || body.status == health::kStatusShuttingDown;
  return jsonReply(unavailable ? 503 : 200, body);
}

Reply HealthServer::State::pollnow() {
  std::lock_guard lock(triggerMu);
  if (!trigger) return jsonReply(501, StatusBody{"not_available"});
  if (trigger()) return jsonReply(200, StatusBody{"triggered"});
  return jsonReply(409, StatusBody{"busy"});
}

void HealthServer::State::respond(const httplib::Request& req, httplib::Response& res) {
  Reply r = route(req.method, req.path);
  res.status = r.status;
  if (!r.allow.empty()) res.set_header("Allow", r.allow);
  if (r.contentType != "application/json") res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(r.body, r.contentType.c_str());
}

void HealthServer::State::serve() {
  errno = 0;
  const bool ok = http.listen_after_bind();
  const int err = errno;
  std::lock_guard lock(mu);
  if (!ok && !stopping) {
    base::Error cause =
        err != 0 ? base::os_error("accept", "", err) : base::Error("serving ended unexpectedly");
    log::error("health server error", {{"error", cause}, {"addr", addr}});
  }
  listenDone = true;
  cv.notify_all();
}

void HealthServer::State::shutdown() {
  std::unique_lock lock(mu);
  // A stop before the accept loop has started would be lost.
  cv.wait(lock, [&] { return serving || listenDone; });
  if (!listenDone) {
    stopping = true;
    lock.unlock();
    http.stop();
    lock.lock();
  }
  const bool finished = cv.wait_for(lock, kShutdownGrace, [&] { return listenDone; });
  lock.unlock();
  if (!finished) {
    log::warn("health server shutdown timed out, leaving connections open",
              {{"addr", addr}, {"timeout", kShutdownGrace}});
  }
  {
    std::lock_guard guard(triggerMu);
    trigger = nullptr;
  }
  lock.lock();
  shutDown = true;
  cv.notify_all();
}

HealthServer::HealthServer(std::shared_ptr<State> state, const base::Context& ctx)
    : state_(std::move(state)) {
  auto [stopCtx, stop] = base::with_cancel(ctx);
  stop_ = stop;
  watcher_ = std::jthread([st = state_, stopCtx] {
    {
      std::unique_lock lock(st->mu);
      stopCtx.wait(st->cv, lock, [&] { return st->listenDone; });
    }
    st->shutdown();
  });
}

HealthServer::~HealthServer() {
  stop_();
  Wait();
}

const std::string& HealthServer::Addr() const { return state_->addr; }

void HealthServer::Wait() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->shutDown; });
}

std::shared_ptr<const HealthProvider> CollectorProvider(
    std::shared_ptr<const health::Collector> collector) {
  return std::make_shared<CollectorHealth>(std::move(collector));
}

PollTrigger TriggerOn(base::Wakeup& queue) {
  return [&queue] { return queue.notify(); };
}

base::Result<std::unique_ptr<HealthServer>> StartHealthServer(
    const base::Context& ctx, int port, std::string_view bindHost,
    std::shared_ptr<const HealthProvider> provider, PollTrigger trigger) {
  const std::string host = bindHost.empty() ? "127.0.0.1" : std::string(bindHost);
  auto st = std::make_shared<HealthServer::State>(std::move(provider), std::move(trigger));
  HealthServer::State* raw = st.get();
  httplib::Server& http = st->http;

  // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which would let a
  // second runner share the port instead of failing to start.
  http.set_socket_options([raw](int fd) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    raw->listenFd = fd;
  });
  http.set_keep_alive_max_count(1);
  http.set_payload_max_length(kMaxBody);
  http.new_task_queue = [raw] {
    {
      std::lock_guard lock(raw->mu);
      raw->serving = true;
      raw->cv.notify_all();
    }
    return new httplib::ThreadPool(kWorkers);
  };
  const auto handle = [raw](const httplib::Request& req, httplib::Response& res) {
    raw->respond(req, res);
  };
  // A request whose body the router reads goes through the router, so that the body is
  // consumed. Everything else is answered before routing: a POST without Content-Length
  // (as `curl -X POST` sends it) has an empty body, but the router would refuse it with 400.
  http.Post(".*", handle).Put(".*", handle).Patch(".*", handle).Delete(".*", handle);
  http.set_pre_routing_handler([raw](const httplib::Request& req, httplib::Response& res) {
    if (routerReadsBody(req)) return httplib::Server::HandlerResponse::Unhandled;
    raw->respond(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });

  const std::string addr = JoinHostPort(host, port);
  if (auto ok = CheckListenTarget(host, port); !ok) {
    return base::fail(base::wrap("health server listen", ok.error()));
  }
  // The library reports only success; the cause is left in errno.
  errno = 0;
  if (!http.bind_to_port(host, port)) {
    return base::fail(base::wrap("health server listen", ListenError(addr, errno)));
  }
  auto bound = DescribeListener(st->listenFd);
  if (!bound) {
    ::close(st->listenFd);  // bound but never served: stop() would not close it
    return base::fail(base::wrap("health server listen", bound.error()));
  }
  st->addr = bound->addr;
  if (!bound->loopback) {
    log::warn("health server listens beyond loopback; /pollnow has no authentication",
              {{"addr", st->addr}});
  }

  // Serving owns the state too: a connection still open when the shutdown gives up keeps
  // the server object alive until it ends.
  std::thread([st] { st->serve(); }).detach();
  return std::make_unique<HealthServer>(st, ctx);
}

}  // namespace harbinet::daemon
