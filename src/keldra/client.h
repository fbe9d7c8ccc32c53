// The client of the Keldra platform's REST interface: one shared object per process that
// knows the base URL and the agent key, builds and sends every request, turns statuses of
// 400 and more into APIError, and keeps the identity behind the key (user and agent).
//
//   keldra::Client client(cfg.api_url, cfg.api_key);  // 15 s per request
//   if (auto st = client.Init(ctx); !st) return st;   // who am I, which agent
//   auto agent = client.agent();                      // a snapshot; may be null
//   if (agent && !agent->is_active) ...
//   auto st = client.Heartbeat(ctx, &report);         // replaces the agent record
//
// Identifiers go into paths as they are; query values are escaped (base::query_escape).
// Every request carries "Authorization: Bearer <key>"; "Content-Type: application/json"
// only when it has a body. There are no retries and no caching: each call is one request,
// bounded by the caller's context and the client's time-out.
//
// One Client is shared by every task. Requests may run at once; the agent record is
// replaced whole by Heartbeat, so readers take a snapshot with agent() and never read
// fields across a replacement.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "keldra/api_error.h"
#include "keldra/records.h"
#include "keldra/url.h"

namespace harbinet::keldra {

// The overall limit of one request (connection, headers and body together).
inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(15);

// Fails when rawURL does not parse ("parsing request URL: %w") or when its path has an
// empty segment: a blank identifier would otherwise shorten the path and address another
// resource. One trailing slash is allowed.
[[nodiscard]] base::Status refuseEmptyPathSegment(std::string_view rawURL);

// An APIError for a status of 400 or more; success otherwise.
[[nodiscard]] base::Status checkStatus(const base::HttpResponse& res);

class Client {
 public:
  // baseURL is used verbatim: a request URL is baseURL followed by a path that starts with
  // "/api/". http sets the transport's per-request time-out.
  Client(std::string baseURL, std::string apiKey,
         base::HttpClientOptions http = {.timeout = kRequestTimeout});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& base_url() const { return baseURL_; }
  // The user behind the key, as Init found it; empty before.
  std::string user_id() const;
  // The agent behind the key: set by Init, replaced by each successful Heartbeat; null when
  // the key belongs to a plain user (or before Init).
  std::shared_ptr<const AgentConfig> agent() const;
  void set_agent(std::shared_ptr<const AgentConfig> agent);

  // --- Identity and configuration ---

  // GET /api/me.
  [[nodiscard]] base::Result<User> GetMe(const base::Context& ctx) const;
  // GET /api/agents/me; nullopt when the platform answers 404 (the key is a user's).
  [[nodiscard]] base::Result<std::optional<AgentConfig>> GetAgentConfig(
      const base::Context& ctx) const;
  // GET /api/agents/me/config, with ?workspace_slug=<escaped> when the slug is non-empty.
  [[nodiscard]] base::Result<PlatformConfig> GetPlatformConfig(
      const base::Context& ctx, std::string_view workspaceSlug) const;
  // POST /api/agents/me/heartbeat with the report as body (no body without one), then
  // replaces the agent record with the answer. Does nothing without an agent: plain users
  // send no heartbeats. An answer without an agent id is refused and the record kept, so
  // that one malformed answer cannot read as a deactivation.
  [[nodiscard]] base::Status Heartbeat(const base::Context& ctx,
                                       const HealthReport* report = nullptr);
  // GetMe, then GetAgentConfig; sets user_id() and agent().
  [[nodiscard]] base::Status Init(const base::Context& ctx);

  // --- Request helpers, for the operations ---

  // A request to url with the bearer header, and with body and JSON content type when a
  // body is given. Fails with the guard's error.
  [[nodiscard]] base::Result<base::HttpRequest> newRequest(
      std::string_view method, std::string url, std::optional<std::string> body = {}) const;
  // Sends a request as it is; transport errors come back unwrapped.
  [[nodiscard]] base::Result<base::HttpResponse> send(const base::Context& ctx,
                                                      const base::HttpRequest& req) const;
  // newRequest, then send ("HTTP request failed: %w", or "reading response body: %w" when
  // the answer broke off after its headers). Any status is a response here.
  [[nodiscard]] base::Result<base::HttpResponse> roundTrip(
      const base::Context& ctx, std::string_view method, std::string url,
      std::optional<std::string> body = {}) const;
  // roundTrip and checkStatus: the body of a successful answer.
  [[nodiscard]] base::Result<std::string> exchange(const base::Context& ctx,
                                                   std::string_view method, std::string url,
                                                   std::optional<std::string> body = {}) const;

  // Sends a request without or with a JSON payload and discards the answer's body. A loose
  // key/value payload goes out with its keys in ascending order, a record in field order.
  [[nodiscard]] base::Status jsonRequest(const base::Context& ctx, std::string_view method,
                                         std::string url) const;
  [[nodiscard]] base::Status jsonRequest(const base::Context& ctx, std::string_view method,
                                         std::string url, const base::json::Value& payload) const;
  template <base::json::Encodable P>
  [[nodiscard]] base::Status jsonRequest(const base::Context& ctx, std::string_view method,
                                         std::string url, const P& payload) const {
    auto body = exchange(ctx, method, std::move(url), base::json::encode(payload));
    if (!body) return base::fail(body.error());
    return {};
  }

  // As jsonRequest, then decodes the answer into out (members the body lacks keep their
  // values). A decoding error is returned as it is, not wrapped.
  template <base::json::Decodable Out>
  [[nodiscard]] base::Status jsonRequestDecode(const base::Context& ctx, std::string_view method,
                                               std::string url, Out& out) const {
    return decodeAnswer(exchange(ctx, method, std::move(url)), out);
  }
  template <base::json::Encodable P, base::json::Decodable Out>
  [[nodiscard]] base::Status jsonRequestDecode(const base::Context& ctx, std::string_view method,
                                               std::string url, const P& payload, Out& out) const {
    return decodeAnswer(exchange(ctx, method, std::move(url), base::json::encode(payload)), out);
  }

 private:
  template <class Out>
  static base::Status decodeAnswer(base::Result<std::string> body, Out& out) {
    if (!body) return base::fail(body.error());
    return base::json::decode_into(*body, out);
  }

  const std::string baseURL_;
  const std::string apiKey_;
  base::HttpClient http_;

  mutable std::mutex mu_;  // guards userID_ and agent_
  std::string userID_;
  std::shared_ptr<const AgentConfig> agent_;
};

// GET url and decode the answer into a fresh T; decoding failure: "decoding response: %w".
template <base::json::Decodable T>
[[nodiscard]] base::Result<T> jsonGet(const base::Context& ctx, const Client& client,
                                      std::string url) {
  auto body = client.exchange(ctx, "GET", std::move(url));
  if (!body) return base::fail(body.error());
  auto value = base::json::decode<T>(*body);
  if (!value) return base::fail(base::wrap("decoding response", value.error()));
  return value;
}

}  // namespace harbinet::keldra
