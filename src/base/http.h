// An HTTP client for the platform's and forges' REST interfaces: one request in, one whole
// response out, bounded by a Context and an optional overall time-out.
//
//   base::HttpClient client({.timeout = 15s});
//   base::HttpRequest req("POST", base_url + "/api/agents/me/heartbeat",
//                         {{"Authorization", "Bearer " + key},
//                          {"Content-Type", "application/json"}},
//                         report.dump());
//   base::Result<base::HttpResponse> res = client.send(ctx, req);
//   if (!res) return base::fail(base::wrap("HTTP request failed", res.error()));
//   if (res->status >= 400) ...               // every status is a response here
//   auto type = res->header("content-type");  // any case
//
// Only transport problems are errors: no connection, DNS, TLS, a time-out (reachable as
// ErrDeadlineExceeded) or the context ending (its own error). Their texts read
// `Get "https://host/path": cause`, with the query and any password left out and never a
// request header, so a bearer token cannot leak into a log. A failure after the final
// response's status and headers arrived, while its body was read, also carries
// ErrResponseBody, for callers that report the two phases apart.
//
// The request carries the caller's headers and what HTTP needs (Host, Content-Length);
// the library adds none of its own (no User-Agent, Accept or Expect, no form content type).
//
// Redirects are followed (at most 10) to http and https only; an Authorization header is
// not carried to another host or port. TLS peers are always verified. One HttpClient may be
// shared by any number of threads; it keeps a few idle connections for reuse.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace harbinet::base {

// In the chain of a send error when the transfer broke off while the body was read.
extern const Error ErrResponseBody;

struct HttpHeader {
  std::string name;
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

struct HttpRequest {
  HttpRequest() = default;
  HttpRequest(std::string method, std::string url, HttpHeaders headers = {}, std::string body = {})
      : method(std::move(method)),
        url(std::move(url)),
        headers(std::move(headers)),
        body(std::move(body)) {}

  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // sent in this order
  std::string body;     // bytes; empty sends none (POST, PUT and PATCH send a zero length)
  // Overall limit for this request (connection, redirects, headers and body together);
  // replaces the client's default when set.
  std::optional<Duration> timeout;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final response, after redirects, in arrival order
  std::string body;

  // The value of the first header called `name` in any case; nothing when there is none.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpClientOptions {
  // Default overall limit per request; zero means none (the context alone bounds it).
  Duration timeout = Duration::zero();
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends req and reads the whole response. Returns when the response is complete, the
  // transfer fails, the time-out passes or ctx ends, whichever comes first.
  [[nodiscard]] Result<HttpResponse> send(const Context& ctx, const HttpRequest& req) const;

 private:
  struct Pool;
  HttpClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace harbinet::base
