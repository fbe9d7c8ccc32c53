// Dispatch of every call: request log, faults, routing, and the answer on the wire.
#include "sandbox/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include "sandbox/api_routes.h"
#include "sandbox/connection_abort.h"
#include "sandbox/control.h"

namespace harbinet::sandbox {

namespace {

// Enough workers that slow (delayed) calls and kept-alive connections do not starve
// the others; each kept-alive connection holds a worker until it goes idle.
constexpr size_t kWorkers = 32;
constexpr time_t kKeepAliveSeconds = 2;

// Set by the dispatcher when it answers an error status with an empty body on purpose
// (an injected fault); the error handler then leaves the body empty.
thread_local bool tKeepEmptyBody = false;

bool isControlPath(std::string_view path) {
  return path == "/_sandbox" || path.starts_with("/_sandbox/");
}

bool isLoopback(std::string_view addr) {
  return addr.starts_with("127.") || addr == "::1" || addr.starts_with("::ffff:127.");
}

// Control characters of a hostile target stay out of the terminal.
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(std::min<size_t>(s.size(), 200));
  for (char c : s.substr(0, 200)) out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  if (s.size() > 200) out += "...";
  return out;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return status >= 500 ? "Internal Server Error" : "Error";
  }
}

Reply internalError(std::string_view what) {
  std::fprintf(stderr, "keldra-sandbox: internal error: %s\n", printable(what).c_str());
  return errorReply(500, "sandbox internal error: " + std::string(what));
}

}  // namespace

Server::Server(Store& store, ServerOptions options)
    : store_(store),
      options_(options),
      stream_(store),
      life_(base::with_cancel(base::Context::background())) {
  addPlatformRoutes(api_, store_);
  store_.onChange([this](const Change& c) {
    if (auto event = EventStream::eventOf(c)) stream_.publish(*event);
  });
  if (!options_.quiet) {
    store_.onChange([](const Change& c) {
      std::fprintf(stderr, "keldra-sandbox:   %s %s\n", c.kind.c_str(),
                   printable(dumpJson(c.subject)).c_str());
    });
  }
  addControlRoutes(control_, store_, log_, faults_);
  stream_.addControlRoutes(control_);

  // The library takes ownership of the queue it is handed.
  http_.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  http_.set_keep_alive_timeout(kKeepAliveSeconds);
  http_.set_payload_max_length(options_.maxBodyBytes);
  // The library's default also sets SO_REUSEPORT, with which a second sandbox could bind a
  // port that one is serving on and quietly take half of its calls.
  http_.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  // One catch-all route per method: the sandbox routes by itself.
  const std::string any = "[\\s\\S]*";
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    dispatch(req, res);
  };
  http_.Get(any, handler);
  http_.Post(any, handler);
  http_.Put(any, handler);
  http_.Patch(any, handler);
  http_.Delete(any, handler);
  http_.Options(any, handler);

  // Errors the library answers by itself (bad request line, body too large, ...) get the
  // platform's JSON error shape too.
  http_.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        bool keepEmpty = std::exchange(tKeepEmptyBody, false);
        if (!res.body.empty() || keepEmpty) return httplib::Server::HandlerResponse::Unhandled;
        Reply r = errorReply(res.status, reasonPhrase(res.status));
        res.set_content(r.body, r.content_type);
        return httplib::Server::HandlerResponse::Handled;
      }));
}

base::Result<std::string> Server::bind(const std::string& host, int port) {
  errno = 0;
  int bound = port;
  if (port == 0) {
    bound = http_.bind_to_any_port(host);
  } else if (!http_.bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound <= 0) {
    int err = errno;
    return base::fail("cannot listen on " + host + ":" + std::to_string(port) +
                      (err != 0 ? ": " + std::string(std::strerror(err)) : ""));
  }
  bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(bound);
}

bool Server::run() { return http_.listen_after_bind(); }

void Server::stop() {
  life_.cancel();
  stream_.stop();
  http_.stop();
}

void Server::dispatch(const httplib::Request& req, httplib::Response& res) {
  std::optional<Reply> reply;
  try {
    if (isControlPath(req.path)) {
      reply = controlCall(req);
    } else {
      reply = platformCall(req);
    }
  } catch (const std::exception& e) {
    reply = internalError(e.what());
  } catch (...) {
    reply = internalError("unknown exception");
  }
  if (!reply) {
    // The connection is gone; whatever is written now fails.
    res.status = 500;
    tKeepEmptyBody = true;
    return;
  }
  res.status = reply->status;
  for (const auto& [name, value] : reply->headers) res.set_header(name, value);
  if (!reply->body.empty()) {
    res.set_content(reply->body, reply->content_type);
  } else if (reply->status >= 400) {
    tKeepEmptyBody = true;
  }
}

Reply Server::controlCall(const httplib::Request& req) {
  Reply reply;
  if (!options_.openControl && !isLoopback(req.remote_addr)) {
    reply = errorReply(403,
                       "the control surface answers callers on this machine only "
                       "(start with --open-control to change that)");
  } else {
    reply = control_.route(req);
  }
  logLine(req, std::to_string(reply.status));
  return reply;
}

std::optional<Reply> Server::platformCall(const httplib::Request& req) {
  uint64_t seq = log_.record(req);
  std::optional<Fault> fault = faults_.take(req.method, req.path);
  std::string faultName = fault ? std::string(faultActionName(fault->action)) : "";
  if (fault && fault->delay_ms > 0) {
    // Cut short when the sandbox stops; the call is then answered at once.
    (void)life_.ctx.sleep(std::chrono::milliseconds(fault->delay_ms));
  }
  Reply reply;
  bool reset = false;
  try {
    if (fault && fault->action != FaultAction::Delay) {
      reply = faultReply(*fault, req, reset);
    } else if (EventStream::isStreamPath(req.path)) {
      // Served here to its end; nothing is left to answer once the connection upgraded.
      auto refused = stream_.serve(req);
      if (!refused) {
        log_.complete(seq, 101, faultName);
        logLine(req, "101 (stream closed)");
        return std::nullopt;
      }
      reply = std::move(*refused);
    } else {
      reply = api_.route(req);
    }
  } catch (const std::exception& e) {
    reply = internalError(e.what());
  }
  if (reset) {
    log_.complete(seq, std::nullopt, faultName);
    logLine(req, "reset");
    return std::nullopt;
  }
  log_.complete(seq, reply.status, faultName);
  logLine(req, std::to_string(reply.status) + (fault ? " (fault: " + faultName + ")" : ""));
  return reply;
}

Reply Server::faultReply(const Fault& fault, const httplib::Request& req, bool& reset) {
  switch (fault.action) {
    case FaultAction::Reset:
      if (abortConnection(req)) {
        reset = true;
        return {};
      }
      return errorReply(500, "sandbox could not reset the connection as the fault asked");
    case FaultAction::Respond:
    case FaultAction::MalformedJson:
      return Reply{.status = fault.status,
                   .body = fault.body,
                   .content_type = fault.content_type,
                   .headers = {}};
    case FaultAction::Delay:
      break;
  }
  return api_.route(req);
}

void Server::logLine(const httplib::Request& req, const std::string& outcome) const {
  if (options_.quiet) return;
  std::fprintf(stderr, "keldra-sandbox: %s %s -> %s\n", printable(req.method).c_str(),
               printable(req.target).c_str(), outcome.c_str());
}

}  // namespace harbinet::sandbox
