// The local health endpoint: a liveness route for process supervisors and a route that asks
// the work loop to poll at once.
//
//   GET|HEAD /healthz  200 {"status":"idle","uptime_seconds":42}
//                      503 while the status is "draining" or "shutting_down"
//   POST /pollnow      200 {"status":"triggered"}, 409 {"status":"busy"} when a poll is
//                      already pending, 501 {"status":"not_available"} without a trigger
//
//   auto server = daemon::StartHealthServer(rootCtx, 8080, "127.0.0.1",
//                                           daemon::CollectorProvider(collector),
//                                           daemon::TriggerOn(loop.TriggerPoll));
//   if (!server) { log::error("failed to start health server", {{"error", server.error()}}); ... }
//   log::info("health server started", {{"addr", (*server)->Addr()}});
//
// The server stops when the context ends, or when its handle is destroyed: it stops
// accepting, gives requests in flight up to 5 seconds, and then leaves whatever is still
// open behind (those connections touch neither the provider nor the trigger any more).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/wakeup.h"
#include "keldra/health_report.h"

namespace harbinet::health {
class Collector;
}

namespace harbinet::daemon {

// What /healthz reports.
class HealthProvider {
 public:
  virtual ~HealthProvider() = default;
  virtual std::string HealthStatus() const = 0;
  virtual int64_t UptimeSeconds() const = 0;
};

// Optional: a provider that also implements this adds its non-empty list of blocked cards
// to the /healthz body.
class CircuitBreakerProvider {
 public:
  virtual ~CircuitBreakerProvider() = default;
  virtual std::vector<keldra::BlockedCardInfo> BlockedCardDetails() const = 0;
};

// The health collector as the server's provider (it reports no blocked cards here; they go
// out with the heartbeat instead).
std::shared_ptr<const HealthProvider> CollectorProvider(
    std::shared_ptr<const health::Collector> collector);

// Asks the work loop for a poll cycle without waiting. True when the request was queued,
// false when one is pending already (the route then answers "busy").
using PollTrigger = std::function<bool()>;

// A trigger that puts a wake-up on the loop's one-slot queue. The queue must outlive the
// server's handle.
PollTrigger TriggerOn(base::Wakeup& queue);

class HealthServer;

// Opens the listener on bindHost:port ("127.0.0.1" when bindHost is empty; an IPv6 literal
// such as "::1" is bracketed; port 0 picks a free port) and serves in the background until
// ctx ends. Returns once the listener is open, or "health server listen: <cause>". A bind
// address other than loopback is logged as a warning, since /pollnow has no authentication.
// The provider is required; an empty trigger makes /pollnow answer 501.
[[nodiscard]] base::Result<std::unique_ptr<HealthServer>> StartHealthServer(
    const base::Context& ctx, int port, std::string_view bindHost,
    std::shared_ptr<const HealthProvider> provider, PollTrigger trigger);

class HealthServer {
 public:
  // Made by StartHealthServer only (State is private to it).
  struct State;
  HealthServer(std::shared_ptr<State> state, const base::Context& ctx);
  // Shuts the server down (as the end of its context does) and waits for that to finish.
  ~HealthServer();
  HealthServer(const HealthServer&) = delete;
  HealthServer& operator=(const HealthServer&) = delete;

  // The address the server listens on, as host:port ("[::1]:41234" for IPv6); with port 0
  // it shows the port the system picked.
  const std::string& Addr() const;

  // Blocks until the server has shut down after its context ended: every request in flight
  // finished, or the 5-second grace ran out.
  void Wait();

 private:
  std::shared_ptr<State> state_;
  base::CancelFunc stop_;
  std::jthread watcher_;
};

}  // namespace harbinet::daemon
