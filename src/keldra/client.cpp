// Request building and answer handling shared by every platform operation, and the
// identity operations that start-up and the heartbeat use.
#include "keldra/client.h"

#include <utility>
#include <vector>

#include "base/text.h"
#include "base/url.h"

namespace harbinet::keldra {

// Splits the path at each slash and looks for an empty piece. "/api/workspaces//boards" gives "",
// "api", "workspaces", "", "boards", and the empty piece at index 3 refuses it. The pieces are
// views into u->path, so u has to outlive them. The query takes no part in the check.
base::Status refuseEmptyPathSegment(std::string_view rawURL) {
  auto u = base::parse_url(rawURL);
  if (!u) return base::fail(base::wrap("parsing request URL", u.error()));
  std::vector<std::string_view> pieces;
  for (std::string_view rest = u->path;;) {
    const size_t slash = rest.find('/');
    // Without a further slash, substr(0, npos) takes the whole remainder, so the last piece is
    // stored before the loop ends and pieces holds at least one entry for back() below.
    pieces.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Only one piece is dropped: "/api/me/" passes, while "/api/me//" still has an empty piece at
  // the end and is refused. An empty path leaves no pieces and passes.
  if (pieces.back().empty()) pieces.pop_back();  // one trailing slash is fine
  // The first piece is what comes before the leading slash, empty by nature.
  for (size_t i = 1; i < pieces.size(); ++i) {
    if (pieces[i].empty()) {
      return base::fail("refusing request: URL path " + base::quote(u->path) +
                        " contains an empty segment (a caller-supplied ID is likely blank)");
    }
  }
  return {};
}

// The limit is 400 alone: a 204 or a 304 that gets this far counts as success, so a caller that
// gives such a status its own meaning has to look at it itself.
base::Status checkStatus(const base::HttpResponse& res) {
  if (res.status >= 400) return base::fail(NewAPIError(res.status, res.body));
  return {};
}

Client::Client(std::string baseURL, std::string apiKey, base::HttpClientOptions http)
    : baseURL_(std::move(baseURL)), apiKey_(std::move(apiKey)), http_(http) {}

// Returns a copy because Init may write userID_ from another thread; a reference would be read
// after the lock is gone.
std::string Client::user_id() const {
  std::lock_guard lock(mu_);
  return userID_;
}

// Copies the pointer, not the record. A snapshot taken before set_agent keeps the old record alive
// and unchanged for as long as its holder needs it.
std::shared_ptr<const AgentConfig> Client::agent() const {
  std::lock_guard lock(mu_);
  return agent_;
}

void Client::set_agent(std::shared_ptr<const AgentConfig> agent) {
  std::lock_guard lock(mu_);
  agent_ = std::move(agent);
}

base::Result<std::string> Client::url(std::string_view op, std::string_view pattern,
                                      std::initializer_list<PathID> ids, const Query& query) const {
  return endpoint(baseURL_, op, pattern, ids, query);
}

base::Result<base::HttpRequest> Client::newRequest(std::string_view method, std::string url,
                                                   std::optional<std::string> body) const {
  if (auto st = refuseEmptyPathSegment(url); !st) return base::fail(st.error());
  // The guard hands back only a status, so the URL is parsed again here for its scheme and
  // authority.
  auto u = base::parse_url(url);
  if (!u) return base::fail(base::wrap("parsing request URL", u.error()));
  // A transport guesses plain http for a URL without a scheme; the key must never travel
  // to a guessed address.
  if ((u->scheme != "http" && u->scheme != "https") || !u->has_authority) {
    return base::fail("refusing request: URL " + base::quote(url) +
                      " is not an absolute http or https URL");
  }
  // The transport gets the URL as read here, so both agree on every part of it.
  base::HttpRequest req(std::string(method), u->string(), {{"Authorization", "Bearer " + apiKey_}});
  // Presence decides, not length: an empty string that was passed as body still gets the content
  // type, while nullopt sends neither.
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(*body);
  }
  return req;
}

base::Result<base::HttpResponse> Client::send(const base::Context& ctx,
                                              const base::HttpRequest& req) const {
  return http_.send(ctx, req);
}

base::Result<base::HttpResponse> Client::roundTrip(const base::Context& ctx,
                                                   std::string_view method, std::string url,
                                                   std::optional<std::string> body) const {
  auto req = newRequest(method, std::move(url), std::move(body));
  // Passed on unwrapped, so that a refused URL does not read as "HTTP request failed" when nothing
  // was sent.
  if (!req) return base::fail(req.error());
  auto res = send(ctx, *req);
  if (!res) {
    // The transport reads the body before it answers; a break after the headers is a
    // failure to read the body, not to send the request.
    const bool reading = base::is(res.error(), base::ErrResponseBody);
    return base::fail(
        base::wrap(reading ? "reading response body" : "HTTP request failed", res.error()));
  }
  return res;
}

// Takes url as a Result so that an operation can pass the outcome of url() straight in; its
// failure and newRequest's then get the same building text. The status is left unchecked, so the
// caller has to handle 400 and above.
base::Result<base::HttpResponse> Client::getWith(const base::Context& ctx,
                                                 base::Result<std::string> url,
                                                 const OwnTexts& texts) const {
  if (!url) return base::fail(base::wrap(texts.building, url.error()));
  auto req = newRequest("GET", std::move(*url));
  if (!req) return base::fail(base::wrap(texts.building, req.error()));
  auto res = send(ctx, *req);
  if (!res) {
    const bool reading = base::is(res.error(), base::ErrResponseBody);
    return base::fail(base::wrap(reading ? texts.reading : texts.fetching, res.error()));
  }
  return res;
}

base::Result<std::string> Client::exchange(const base::Context& ctx, std::string_view method,
                                           std::string url, std::optional<std::string> body) const {
  auto res = roundTrip(ctx, method, std::move(url), std::move(body));
  if (!res) return base::fail(res.error());
  // Checked before the body is handed out, so callers that decode it never take an error answer
  // for a record.
  if (auto st = checkStatus(*res); !st) return base::fail(st.error());
  return std::move(res->body);
}

base::Status Client::jsonRequest(const base::Context& ctx, std::string_view method,
                                 std::string url) const {
  auto body = exchange(ctx, method, std::move(url));
  if (!body) return base::fail(body.error());
  return {};
}

// The payload is encoded up front and passed as a body, so this form sends the JSON content type,
// unlike the one without a payload.
base::Status Client::jsonRequest(const base::Context& ctx, std::string_view method, std::string url,
                                 const base::json::Value& payload) const {
  auto body = exchange(ctx, method, std::move(url), base::json::encode(payload));
  if (!body) return base::fail(body.error());
  return {};
}

base::Result<User> Client::GetMe(const base::Context& ctx) const {
  return jsonGet<User>(ctx, *this, baseURL_ + "/api/me");
}

base::Result<std::optional<AgentConfig>> Client::GetAgentConfig(const base::Context& ctx) const {
  // Uses roundTrip because exchange would already have turned the 404 into an error.
  auto res = roundTrip(ctx, "GET", baseURL_ + "/api/agents/me");
  if (!res) return base::fail(res.error());
  // Has to come before checkStatus, which fails on 404 too. Here it means success without an
  // agent, and Init relies on telling that apart from a failure.
  if (res->status == 404) return std::optional<AgentConfig>();
  if (auto st = checkStatus(*res); !st) return base::fail(st.error());
  auto agent = base::json::decode<AgentConfig>(res->body);
  if (!agent) return base::fail(base::wrap("decoding response", agent.error()));
  return std::optional<AgentConfig>(std::move(*agent));
}

base::Result<PlatformConfig> Client::GetPlatformConfig(const base::Context& ctx,
                                                       std::string_view workspaceSlug) const {
  std::string url = baseURL_ + "/api/agents/me/config";
  // Escaping keeps the slug a single value: a raw "a&b" would end the value at "a" and start a
  // second parameter.
  if (!workspaceSlug.empty()) url += "?workspace_slug=" + base::query_escape(workspaceSlug);
  auto body = exchange(ctx, "GET", std::move(url));
  if (!body) return base::fail(body.error());
  auto cfg = base::json::decode<PlatformConfig>(*body);
  if (!cfg) return base::fail(base::wrap("decoding config response", cfg.error()));
  return cfg;
}

base::Status Client::Heartbeat(const base::Context& ctx, const HealthReport* report) {
  // Also the case before Init has run: the call succeeds without sending anything, so success
  // alone does not prove that the platform was reached.
  if (!agent()) return {};
  std::optional<std::string> body;
  if (report != nullptr) body = base::json::encode(*report);
  auto answer = exchange(ctx, "POST", baseURL_ + "/api/agents/me/heartbeat", std::move(body));
  if (!answer) return base::fail(answer.error());
  auto next = base::json::decode<AgentConfig>(*answer);
  if (!next) return base::fail(base::wrap("decoding heartbeat response", next.error()));
  // Whatever decodes is not yet an agent: "{}" or "null" would otherwise replace the record
  // with an inactive one and stop the runner.
  if (next->id.empty()) {
    return base::fail("decoding heartbeat response: answer carries no agent id");
  }
  // The last step on purpose: every failure above returns with the previous record still in place.
  // The lock is taken only for this swap, not during the request, so agent() does not wait on the
  // network.
  set_agent(std::make_shared<const AgentConfig>(std::move(*next)));
  return {};
}

// Two requests in a fixed order. If the second fails, the user id from the first is already stored
// while the agent record stays as it was.
base::Status Client::Init(const base::Context& ctx) {
  auto me = GetMe(ctx);
  if (!me) return base::fail(base::wrap("resolving identity", me.error()));
  {
    // The block ends the lock before the next request and before set_agent, which locks the same
    // non-recursive mutex and would otherwise deadlock.
    std::lock_guard lock(mu_);
    userID_ = me->id;
  }
  auto agent = GetAgentConfig(ctx);
  if (!agent) return base::fail(base::wrap("resolving agent config", agent.error()));
  // The outer result is known to be good here, so *agent tests the optional inside it. A plain
  // user's key stores null, which clears any earlier agent and turns Heartbeat into a no-op.
  set_agent(*agent ? std::make_shared<const AgentConfig>(std::move(**agent)) : nullptr);
  return {};
}

}  // namespace harbinet::keldra
