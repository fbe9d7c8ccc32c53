// The HTTP side of the sandbox: every call goes through one dispatcher that records it,
// applies an armed fault, routes it and turns anything thrown into a 500 answer, so that
// no input can bring the process down.
//
//   Server server(store, {.quiet = true});
//   auto url = server.bind("127.0.0.1", 0);   // "http://127.0.0.1:43121"
//   std::thread t([&] { server.run(); });
//   ...; server.stop(); t.join();
#pragma once

#include <cstddef>
#include <string>

#include <httplib.h>

#include "base/context.h"
#include "base/error.h"
#include "sandbox/event_stream.h"
#include "sandbox/faults.h"
#include "sandbox/request_log.h"
#include "sandbox/router.h"
#include "sandbox/store.h"

namespace harbinet::sandbox {

struct ServerOptions {
  bool quiet = false;        // no line per call on standard error
  bool openControl = false;  // serve /_sandbox/ to callers that are not on this machine
  size_t maxBodyBytes = size_t{8} << 20;
};

class Server {
 public:
  Server(Store& store, ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket; port 0 takes a free port. The result is the base URL.
  [[nodiscard]] base::Result<std::string> bind(const std::string& host, int port);
  // Serves until stop(). False when serving ended for another reason.
  bool run();
  // Stops accepting, cuts injected delays short and lets calls in progress finish.
  void stop();

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res);
  // The answer to a platform call; nothing when the connection was reset instead.
  std::optional<Reply> platformCall(const httplib::Request& req);
  Reply controlCall(const httplib::Request& req);
  Reply faultReply(const Fault& fault, const httplib::Request& req, bool& reset);
  void logLine(const httplib::Request& req, const std::string& outcome) const;

  Store& store_;
  ServerOptions options_;
  httplib::Server http_;
  RequestLog log_;
  Faults faults_;
  Router api_;
  Router control_;
  EventStream stream_;
  base::ContextWithCancel life_;
};

}  // namespace harbinet::sandbox
