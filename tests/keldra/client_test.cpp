/*
 * Drives the client over HTTP against FakePlatform: a test sets the reply for a method and path
 * with on(), makes a call, then checks the result and the requests recorded in seen(). Failures
 * are judged by the start of their message and by the typed cause found inside them, such as
 * APIError for an HTTP status or ErrDeadlineExceeded for a time-out. The agent record is the state
 * that calls share: set_agent, Init and Heartbeat can replace it, and agent() hands out a pointer
 * to the current one. Heartbeat sends nothing without an agent, so tests that want one on the wire
 * install an agent first.
 */
#include "keldra/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "fake_platform.h"

namespace harbinet::keldra {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatform;
using testing::Reply;
using testing::Seen;

constexpr const char* kKey = "kel_test_key";
// The null budget and the limit of 6 are read back in the Init test, one as an absent value and
// one as a number.
constexpr const char* kAgentJSON =
    R"({"id":"a1","name":"Builder","is_active":true,"budget_usd":null,"max_requests_per_minute":6})";

base::Context bg() { return base::Context::background(); }

// A loopback port that nothing listens on: bound without listening, then closed.
int closedPort() {
  // sin_port stays zero, which lets the kernel pick a free port; getsockname then tells which one,
  // in network byte order. If either call fails the result is 0.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// The names of the headers a request arrived with, in lower case.
std::set<std::string> headerNames(const Seen& s) {
  // Header names are case-insensitive in HTTP, so they are folded before comparing; a set also
  // makes their order irrelevant.
  std::set<std::string> names;
  for (const auto& [name, value] : s.headers) names.insert(base::to_lower(name));
  return names;
}

class ClientTest : public ::testing::Test {
 protected:
  // Declared ahead of client, whose initialiser calls platform.url(); members are built in
  // declaration order.
  FakePlatform platform;
  Client client{platform.url(), kKey};

  // Installs an agent without any request. Only the id and the active flag are set, so the name
  // stays empty, which the heartbeat test uses to tell the old record from the new one.
  void giveAgent(std::string id = "a1") {
    auto a = std::make_shared<AgentConfig>();
    a->id = std::move(id);
    a->is_active = true;
    client.set_agent(std::move(a));
  }
};

TEST_F(ClientTest, IdentityOperationsSendTheDocumentedRequests) {
  platform.on("GET /api/me", Reply{200, R"({"id":"u1","email":"e@x"})"});
  platform.on("GET /api/agents/me", Reply{200, kAgentJSON});
  platform.on("GET /api/agents/me/config", Reply{200, R"({"agent_id":"a1"})"});
  platform.on("POST /api/agents/me/heartbeat", Reply{200, kAgentJSON});
  giveAgent();

  HealthReport report{.version = "1.2.3", .status = "idle", .health_port = 8081};
  // Makes the list present but empty. config_errors is left unset on purpose: the end of the test
  // expects [] for the one and null for the other.
  report.blocked_cards.emplace();

  struct Case {
    const char* name;
    std::function<base::Status()> call;
    const char* method;
    const char* target;
    std::optional<std::string> body;  // nullopt: no body and no content type
  };
  // Drops the value and keeps the error, so calls with different result types fit into one table.
  auto status = [](auto r) -> base::Status {
    if (!r) return base::fail(r.error());
    return {};
  };
  // The slug goes into the query escaped: the space of "my ws/é" becomes +, the slash %2F and é
  // its two UTF-8 bytes, %C3%A9. An empty slug leaves out the query altogether.
  const Case cases[] = {
      {"GetMe", [&] { return status(client.GetMe(bg())); }, "GET", "/api/me", std::nullopt},
      {"GetAgentConfig", [&] { return status(client.GetAgentConfig(bg())); }, "GET",
       "/api/agents/me", std::nullopt},
      {"GetPlatformConfig without slug", [&] { return status(client.GetPlatformConfig(bg(), "")); },
       "GET", "/api/agents/me/config", std::nullopt},
      {"GetPlatformConfig with slug",
       [&] { return status(client.GetPlatformConfig(bg(), "my ws/é")); }, "GET",
       "/api/agents/me/config?workspace_slug=my+ws%2F%C3%A9", std::nullopt},
      {"Heartbeat with report", [&] { return client.Heartbeat(bg(), &report); }, "POST",
       "/api/agents/me/heartbeat", base::json::encode(report)},
      {"Heartbeat without report", [&] { return client.Heartbeat(bg()); }, "POST",
       "/api/agents/me/heartbeat", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared with the count after the call, this shows that each operation makes exactly one
    // request.
    const size_t before = platform.seen().size();
    base::Status st = c.call();
    ASSERT_TRUE(st) << st.error().message();
    auto seen = platform.seen();
    ASSERT_EQ(seen.size(), before + 1);
    const Seen& s = seen.back();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.target, c.target);
    EXPECT_EQ(s.header("Authorization"), std::string("Bearer ") + kKey);
    // Beside the bearer key and the content type, only what HTTP itself needs: the host,
    // and the length of a body (zero for a POST without one). No user agent, no Accept.
    std::set<std::string> want = {"authorization", "host"};
    if (c.body) {
      EXPECT_EQ(s.body, *c.body);
      EXPECT_EQ(s.header("Content-Type"), "application/json");
      want.insert({"content-type", "content-length"});
    } else {
      EXPECT_EQ(s.body, "");
      EXPECT_EQ(s.header("Content-Type"), std::nullopt);
      if (s.method == "POST") {
        EXPECT_EQ(s.header("Content-Length"), "0");
        want.insert("content-length");
      }
    }
    // Compares the whole set, so an extra header fails the test just as a missing one does.
    EXPECT_EQ(headerNames(s), want);
  }
  // The report went out with the port and an empty (not absent) blocked-card list.
  const std::string sent = platform.seen()[4].body;
  EXPECT_NE(sent.find(R"("health_port":8081)"), std::string::npos);
  EXPECT_NE(sent.find(R"("blocked_cards":[])"), std::string::npos);
  EXPECT_NE(sent.find(R"("config_errors":null)"), std::string::npos);
}

TEST_F(ClientTest, AnswersByStatus) {
  const std::string html =
      "<html><body><h1>500 Internal Server Error</h1>\n<p>nginx</p></body></html>";
  struct Case {
    Reply reply;
    int apiStatus;          // 0: no APIError
    const char* errPrefix;  // empty: success
  };
  // The border lies at 400: even 399 is decoded as a success. An empty body below 400 gets as far
  // as the decoder and fails there, 204 included, so that error holds no APIError. From 400 on the
  // body is not decoded, whatever its type, and goes into the error as it came.
  const Case cases[] = {
      {{200, R"({"id":"u1"})"}, 0, ""},
      {{201, R"({"id":"u1"})"}, 0, ""},
      {{399, R"({"id":"u1"})"}, 0, ""},
      {{204, ""}, 0, "decoding response: "},
      {{200, ""}, 0, "decoding response: "},
      {{200, "{\"id\":"}, 0, "decoding response: "},
      {{400, R"({"error":"bad"})"}, 400, "keldra API error (HTTP 400): {\"error\":\"bad\"}"},
      {{401, R"({"error":"invalid api key"})"}, 401, "keldra API error (HTTP 401): "},
      {{404, "not found"}, 404, "keldra API error (HTTP 404): not found"},
      {{422, R"({"detail":[1,2]})"}, 422, "keldra API error (HTTP 422): "},
      {{429, ""}, 429, "keldra API error (HTTP 429): "},
      {{500, html, "text/html"}, 500, "keldra API error (HTTP 500): <html>"},
      {{503, "", "text/plain"}, 503, "keldra API error (HTTP 503): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.status);
    // Setting the route again replaces the reply from the pass before.
    platform.on("GET /api/me", c.reply);
    auto me = client.GetMe(bg());
    if (*c.errPrefix == '\0') {
      ASSERT_TRUE(me) << me.error().message();
      EXPECT_EQ(me->id, "u1");
      continue;
    }
    ASSERT_FALSE(me);
    EXPECT_TRUE(me.error().message().starts_with(c.errPrefix)) << me.error().message();
    const auto* api = base::as<APIError>(me.error());
    if (c.apiStatus == 0) {
      EXPECT_EQ(api, nullptr);
      continue;
    }
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->StatusCode, c.apiStatus);
    EXPECT_EQ(api->Body, c.reply.body);  // the whole body, unparsed
    // The prefix check above lets a case give just the start; this one pins the full text. For 429
    // with an empty body the message ends right after the colon and space.
    EXPECT_EQ(me.error().message(),
              "keldra API error (HTTP " + std::to_string(c.apiStatus) + "): " + c.reply.body);
  }
}

TEST_F(ClientTest, EmptyBodyOnGetMeIsADecodingError) {
  platform.on("GET /api/me", Reply{200, ""});
  auto me = client.GetMe(bg());
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().message(), "decoding response: unexpected end of JSON input");
  // The typed cause can still be found under the "decoding response: " prefix.
  EXPECT_NE(base::as<base::json::SyntaxError>(me.error()), nullptr);
}

TEST_F(ClientTest, GetAgentConfigTreats404AsNoAgent) {
  platform.on("GET /api/agents/me", Reply{404, R"({"error":"not an agent"})"});
  auto none = client.GetAgentConfig(bg());
  ASSERT_TRUE(none) << none.error().message();
  // Two levels: the result is a success, and the value inside it is empty.
  EXPECT_FALSE(*none);

  // Only 404 means "no agent"; another refusal such as 403 has to come out as an error, or a
  // rejected key would look like a user key.
  platform.on("GET /api/agents/me", Reply{403, "forbidden"});
  auto denied = client.GetAgentConfig(bg());
  ASSERT_FALSE(denied);
  ASSERT_NE(base::as<APIError>(denied.error()), nullptr);
  EXPECT_EQ(base::as<APIError>(denied.error())->StatusCode, 403);

  // Valid JSON, but the id is a number where text is needed.
  platform.on("GET /api/agents/me", Reply{200, R"({"id":7})"});
  auto bad = client.GetAgentConfig(bg());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("decoding response: ")) << bad.error().message();
}

TEST_F(ClientTest, GetPlatformConfigDecodingFailure) {
  // A string stands where the configuration expects another kind of value. This call has its own
  // prefix, "decoding config response: ", unlike the other reads.
  platform.on("GET /api/agents/me/config", Reply{200, R"({"team_roles":"implement"})"});
  auto cfg = client.GetPlatformConfig(bg(), "ws");
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().message().starts_with("decoding config response: "))
      << cfg.error().message();
  EXPECT_NE(base::as<base::json::TypeError>(cfg.error()), nullptr);
}

TEST_F(ClientTest, InitResolvesUserAndAgent) {
  struct Case {
    const char* name;
    Reply me;
    Reply agent;
    const char* errPrefix;  // empty: success
    int apiStatus;
    bool wantAgent;
  };
  // Init needs the identity first and the agent second, and the prefix tells which step failed. In
  // the two identity cases the agent route would answer well, yet no agent may be stored. "[]" is
  // valid JSON but no user record, so it fails in decoding, with no HTTP status to report.
  const Case cases[] = {
      {"agent key", {200, R"({"id":"u1"})"}, {200, kAgentJSON}, "", 0, true},
      {"user key", {200, R"({"id":"u1"})"}, {404, "not found"}, "", 0, false},
      {"agent lookup unauthorised",
       {200, R"({"id":"u1"})"},
       {401, R"({"error":"unauthorized"})"},
       "resolving agent config: keldra API error (HTTP 401): ",
       401,
       false},
      {"identity unauthorised",
       {401, "bad key"},
       {200, kAgentJSON},
       "resolving identity: keldra API error (HTTP 401): bad key",
       401,
       false},
      {"identity undecodable",
       {200, "[]"},
       {200, kAgentJSON},
       "resolving identity: decoding response: ",
       0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case, so that no user or agent left by an earlier one can satisfy the
    // checks.
    Client fresh(platform.url(), kKey);
    platform.on("GET /api/me", c.me);
    platform.on("GET /api/agents/me", c.agent);
    base::Status st = fresh.Init(bg());
    if (*c.errPrefix == '\0') {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(fresh.user_id(), "u1");
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(c.errPrefix)) << st.error().message();
      const auto* api = base::as<APIError>(st.error());
      // 0 stands for an error without an APIError inside.
      EXPECT_EQ(api ? api->StatusCode : 0, c.apiStatus);
    }
    auto agent = fresh.agent();
    ASSERT_EQ(agent != nullptr, c.wantAgent);
    if (agent) {
      EXPECT_EQ(agent->id, "a1");
      EXPECT_EQ(agent->max_requests_per_minute, 6);
      EXPECT_FALSE(agent->budget_usd);
    }
  }
}

TEST_F(ClientTest, InitReplacesAnEarlierAgentWithNoneForAUserKey) {
  // An agent is already in place. The 404 must clear it and not just leave it alone, or heartbeats
  // would go on for an agent that this key does not have.
  giveAgent("old");
  platform.on("GET /api/me", Reply{200, R"({"id":"u2"})"});
  platform.on("GET /api/agents/me", Reply{404, ""});
  ASSERT_TRUE(client.Init(bg()));
  EXPECT_EQ(client.agent(), nullptr);
  EXPECT_EQ(client.user_id(), "u2");
}

// No agent was installed and no route is set. Both forms of the call still succeed, because they
// return before anything is sent.
TEST_F(ClientTest, HeartbeatWithoutAgentSendsNothing) {
  HealthReport report{.status = "idle"};
  ASSERT_TRUE(client.Heartbeat(bg(), &report));
  ASSERT_TRUE(client.Heartbeat(bg()));
  EXPECT_TRUE(platform.seen().empty());
}

TEST_F(ClientTest, HeartbeatAnswerReplacesTheAgentOnlyWhenItIsAnAgent) {
  struct Case {
    const char* name;
    Reply reply;
    const char* errPrefix;  // empty: success, the agent is replaced
  };
  // "{}" and null parse without trouble, so the check for an id is what keeps them from replacing
  // a good record with a blank one. An answer that says is_active is false but has an id is
  // accepted, as that is how a deactivation arrives.
  const Case cases[] = {
      {"deactivated", {200, R"({"id":"a1","name":"renamed","is_active":false})"}, ""},
      {"empty object", {200, "{}"}, "decoding heartbeat response: answer carries no agent id"},
      {"null", {200, "null"}, "decoding heartbeat response: answer carries no agent id"},
      {"blank id",
       {200, R"({"id":"","is_active":false})"},
       "decoding heartbeat response: answer carries no agent id"},
      {"malformed", {200, R"({"id":"a1",)"}, "decoding heartbeat response: "},
      {"wrong kind", {200, R"({"id":"a1","is_active":"no"})"}, "decoding heartbeat response: "},
      {"server error",
       {500, "<html>down</html>", "text/html"},
       "keldra API error (HTTP 500): <html>down</html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Installed anew on each pass, since the first case replaces the agent with a deactivated one.
    giveAgent("a1");
    // Holds on to the old record, so the checks below can tell a replaced pointer from a record
    // changed in place.
    auto before = client.agent();
    platform.on("POST /api/agents/me/heartbeat", c.reply);
    base::Status st = client.Heartbeat(bg());
    if (*c.errPrefix == '\0') {
      ASSERT_TRUE(st) << st.error().message();
      auto after = client.agent();
      ASSERT_NE(after, nullptr);
      EXPECT_EQ(after->name, "renamed");
      EXPECT_FALSE(after->is_active);
      EXPECT_EQ(before->name, "");  // the old snapshot is untouched
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.errPrefix)) << st.error().message();
    EXPECT_EQ(client.agent(), before);  // the same record, not a copy
    EXPECT_TRUE(client.agent()->is_active);
  }
}

TEST_F(ClientTest, RequestHelpers) {
  platform.on("PATCH /api/x", Reply{200, R"({"id":"e1","status":"done"})"});
  platform.on("DELETE /api/x", Reply{204, ""});

  // A loose payload goes out with sorted keys; a record in field order.
  base::json::Value loose = {
      {"status", "completed"}, {"output_summary", "ok"}, {"a", {{"z", 1}, {"b", 2}}}};
  ASSERT_TRUE(client.jsonRequest(bg(), "PATCH", platform.url() + "/api/x", loose));
  ASSERT_TRUE(client.jsonRequest(bg(), "PATCH", platform.url() + "/api/x",
                                 NextAssignmentRequest{.role_override = "r", .board_id = "b"}));
  ASSERT_TRUE(client.jsonRequest(bg(), "DELETE", platform.url() + "/api/x"));
  // Starts with a value in a field that the answer does not mention.
  Execution out{.agent_id = "kept"};
  ASSERT_TRUE(client.jsonRequestDecode(bg(), "PATCH", platform.url() + "/api/x",
                                       base::json::Value::object(), out));
  EXPECT_EQ(out.id, "e1");
  EXPECT_EQ(out.agent_id, "kept");  // members the answer lacks keep their values

  auto seen = platform.seen();
  ASSERT_EQ(seen.size(), 4u);
  // Sorted at every level: a comes first, and inside it b goes ahead of z, although the payload
  // was written the other way round.
  EXPECT_EQ(seen[0].body, R"({"a":{"b":2,"z":1},"output_summary":"ok","status":"completed"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // role_override comes before board_id, which sorting by key would have reversed.
  EXPECT_EQ(seen[1].body, R"({"role_override":"r","board_id":"b"})");
  EXPECT_EQ(seen[2].method, "DELETE");
  // Without a payload there is no content type; the empty object sent by the fourth request is a
  // payload and arrives as {}.
  EXPECT_EQ(seen[2].header("Content-Type"), std::nullopt);
  EXPECT_EQ(seen[3].body, "{}");
  for (const Seen& s : seen) EXPECT_EQ(s.header("Authorization"), std::string("Bearer ") + kKey);

  // jsonRequestDecode hands the decoding error back as it is; jsonGet wraps it.
  platform.on("GET /api/y", Reply{200, "[1]"});
  // The answer is a list, which cannot fill an Execution. Both calls below meet the same decoding
  // error and differ only in the prefix.
  Execution e;
  base::Status raw = client.jsonRequestDecode(bg(), "GET", platform.url() + "/api/y", e);
  ASSERT_FALSE(raw);
  EXPECT_TRUE(raw.error().message().starts_with("json: ")) << raw.error().message();
  auto wrapped = jsonGet<Execution>(bg(), client, platform.url() + "/api/y");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message(), "decoding response: " + raw.error().message());
  // The same answer decodes well into a list, so the failures above came from the target type and
  // not from the reply.
  auto list = jsonGet<std::vector<int>>(bg(), client, platform.url() + "/api/y");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(*list, std::vector<int>{1});
}

TEST_F(ClientTest, IdentifiersGoIntoPathsUnescaped) {
  // What a caller puts into a path reaches the platform byte for byte.
  platform.on("GET /api/cards/a+b", Reply{200, "{}"});
  ASSERT_TRUE(client.jsonRequest(bg(), "GET", platform.url() + "/api/cards/a+b"));
  // The + is neither turned into %2B nor read as a space, in contrast to the slug, which is
  // escaped because it goes into the query.
  EXPECT_EQ(platform.seen().back().target, "/api/cards/a+b");
}

TEST_F(ClientTest, EmptySegmentGuardStopsRequestsBeforeTheNetwork) {
  platform.on("GET /api/me", Reply{200, R"({"id":"u1"})"});
  platform.on("POST /api/workspaces/ws/boards/b/cards/", Reply{200, "{}"});

  // The base URL now ends in a slash and each path begins with one, so "/" and "/api/me" make
  // "//api/me", with an empty segment between the slashes.
  Client slash(platform.url() + "/", kKey);
  auto me = slash.GetMe(bg());
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().message(),
            "refusing request: URL path \"//api/me\" contains an empty segment (a "
            "caller-supplied ID is likely blank)");
  // Without an agent Heartbeat would return success before it built a request, and the guard would
  // not be reached.
  auto slashAgent = std::make_shared<AgentConfig>();
  slashAgent->id = "a1";
  slash.set_agent(slashAgent);
  // A success turns into an empty string, which cannot start with the wanted text, so a call that
  // gets through fails the check.
  auto errorOf = [](auto r) { return r ? std::string() : r.error().message(); };
  const std::string refused = "refusing request: URL path ";
  // The calls run while the array is being filled; the loop only compares. The quoted path ends
  // before the query, which is why the slug "ws" is not in the second message. Init adds its own
  // prefix in front.
  const std::pair<std::string, std::string> calls[] = {
      {errorOf(slash.GetAgentConfig(bg())), refused + "\"//api/agents/me\""},
      {errorOf(slash.GetPlatformConfig(bg(), "ws")), refused + "\"//api/agents/me/config\""},
      {errorOf(slash.Heartbeat(bg())), refused + "\"//api/agents/me/heartbeat\""},
      {errorOf(slash.Init(bg())), "resolving identity: " + refused + "\"//api/me\""},
  };
  for (const auto& [got, want] : calls) EXPECT_TRUE(got.starts_with(want)) << got;

  // A blank id in the middle makes ".../cards//claim". Unrefused, the request would go to a path
  // other than the one meant.
  const std::string blankCard = "";
  base::Status st = client.jsonRequest(
      bg(), "POST", platform.url() + "/api/workspaces/ws/boards/b/cards/" + blankCard + "/claim",
      base::json::Value{{"agent_id", "a1"}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("refusing request: ")) << st.error().message();
  // Covers all the refused calls above: not one of them reached the platform.
  EXPECT_TRUE(platform.seen().empty());

  // One trailing slash passes.
  ASSERT_TRUE(client.jsonRequest(bg(), "POST",
                                 platform.url() + "/api/workspaces/ws/boards/b/cards/",
                                 base::json::Value::object()));
  // Counts from zero, so this is the request with the trailing slash and nothing else.
  EXPECT_EQ(platform.seen().size(), 1u);
}

TEST_F(ClientTest, TransportFailuresAreWrapped) {
  // The port was released a moment ago, so the connection is refused and no HTTP exchange takes
  // place.
  Client nowhere("http://127.0.0.1:" + std::to_string(closedPort()), kKey);
  auto me = nowhere.GetMe(bg());
  ASSERT_FALSE(me);
  EXPECT_TRUE(me.error().message().starts_with("HTTP request failed: Get \"http://127.0.0.1:"))
      << me.error().message();
  // The message names the URL but must not contain the key, since error texts may end up in logs
  // or reports.
  EXPECT_EQ(me.error().message().find(kKey), std::string::npos);
}

TEST_F(ClientTest, BodyCutOffAfterTheHeadersIsAReadFailure) {
  giveAgent();
  const std::string agentBody = kAgentJSON;
  struct Case {
    const char* name;
    const char* route;
    Reply reply;
    std::function<base::Status(Client&)> call;
    const char* errPrefix;
    bool deadline;  // the cause is the time-out
  };
  auto status = [](auto r) -> base::Status {
    if (!r) return base::fail(r.error());
    return {};
  };
  // In these cases the headers arrive and the body does not arrive whole. The 500 shows the order
  // of steps: the body is read before the status is looked at, so a broken body hides the status.
  // The last case stalls instead of breaking off, and only the client's time-out can end it.
  const Case cases[] = {
      {"GetMe, 200",
       "GET /api/me",
       {200, R"({"id":"u1","email":"e@x"})"},
       [&](Client& c) { return status(c.GetMe(bg())); },
       "reading response body: ",
       false},
      {"GetPlatformConfig, 500 (read before the status counts)",
       "GET /api/agents/me/config",
       {500, "<html>internal server error</html>", "text/html"},
       [&](Client& c) { return status(c.GetPlatformConfig(bg(), "ws")); },
       "reading response body: ",
       false},
      {"Heartbeat, 200",
       "POST /api/agents/me/heartbeat",
       {200, agentBody},
       [&](Client& c) { return c.Heartbeat(bg()); },
       "reading response body: ",
       false},
      {"GetAgentConfig, stalled into the time-out",
       "GET /api/agents/me",
       {200, agentBody},
       [&](Client& c) { return status(c.GetAgentConfig(bg())); },
       "reading response body: ",
       true},
  };
  // The short time-out keeps the stalled case quick; the other three end when the connection is
  // cut.
  Client impatient(platform.url(), kKey, {.timeout = 300ms});
  // Heartbeat needs an agent to send anything, and the check at the end of the loop needs a record
  // to compare with.
  impatient.set_agent(client.agent());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = c.reply;
    reply.bodyBreak = c.deadline ? testing::BodyBreak::kStall : testing::BodyBreak::kCut;
    platform.on(c.route, reply);
    auto before = impatient.agent();
    base::Status st = c.call(impatient);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.errPrefix)) << st.error().message();
    // Holds for the 500 as well, since a status without its full body is reported as a read
    // failure.
    EXPECT_EQ(base::as<APIError>(st.error()), nullptr);
    EXPECT_EQ(base::is(st.error(), base::ErrDeadlineExceeded), c.deadline);
    // The same pointer, so a heartbeat answer that was cut short has not replaced the agent.
    EXPECT_EQ(impatient.agent(), before);
  }
}

TEST_F(ClientTest, TimeOutEndsAHangingRequest) {
  // The whole reply is held back, headers included, so the failure reads "HTTP request failed" and
  // not "reading response body" as in the test before.
  platform.on("GET /api/me", Reply{.body = R"({"id":"u1"})", .hold = true});
  Client impatient(platform.url(), kKey, {.timeout = 200ms});
  auto me = impatient.GetMe(bg());
  ASSERT_FALSE(me);
  EXPECT_TRUE(me.error().message().starts_with("HTTP request failed: ")) << me.error().message();
  EXPECT_TRUE(base::is(me.error(), base::ErrDeadlineExceeded)) << me.error().message();
}

TEST_F(ClientTest, CancellationEndsAHangingRequest) {
  platform.on("POST /api/agents/me/heartbeat", Reply{.body = kAgentJSON, .hold = true});
  giveAgent();
  auto before = client.agent();
  auto [ctx, cancel] = base::with_cancel(bg());
  std::thread canceller([&, cancel = cancel] {
    // Waits until the platform holds the request, so the cancellation meets a call in flight and
    // not one that has yet to start.
    if (platform.waitForHeld()) cancel();
  });
  base::Status st = client.Heartbeat(ctx);
  // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("HTTP request failed: ")) << st.error().message();
  EXPECT_TRUE(base::is(st.error(), base::ErrCanceled));
  EXPECT_EQ(client.agent(), before);
}

TEST_F(ClientTest, ConcurrentHeartbeatsAndReaders) {
  // Each answer is a consistent record: name and description both carry the id's number.
  std::atomic<int> n{0};
  // The counter is atomic because the two beaters can have requests open together. The third
  // request, for example, is answered with id a3, name-3, description 3 and workspace ws-3.
  platform.on("POST /api/agents/me/heartbeat", [&](const Seen&) {
    const std::string k = std::to_string(++n);
    return Reply{200, R"({"id":"a)" + k + R"(","name":"name-)" + k + R"(","description":")" + k +
                          R"(","allowed_workspaces":["ws-)" + k + R"("],"is_active":true})"};
  });
  giveAgent("a0");
  // Copies the record, completes the copy and then installs it, so the first one a reader sees
  // already agrees with itself, under number 0. A shared record is not edited in place.
  auto first = std::make_shared<AgentConfig>(*client.agent());
  first->name = "name-0";
  first->description = "0";
  first->allowed_workspaces = {"ws-0"};
  client.set_agent(first);

  // Split over two beaters, 20 each. It has to stay even, or the division loses one and the
  // request count at the end no longer matches.
  constexpr int kBeats = 40;
  std::atomic<bool> done{false};
  std::atomic<int> inconsistent{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        // One pointer is taken for the whole round. Calling agent() again for each field could mix
        // two records and report a mismatch that is none.
        auto a = client.agent();
        // Cuts off the leading "a", so "a12" gives "12", which the other three fields have to
        // repeat.
        const std::string k = a->id.substr(1);
        if (a->name != "name-" + k || a->description != k || a->allowed_workspaces.size() != 1 ||
            a->allowed_workspaces[0] != "ws-" + k) {
          ++inconsistent;
        }
        ++reads;
      }
    });
  }
  std::vector<std::thread> beaters;
  std::atomic<int> failures{0};
  for (int i = 0; i < 2; ++i) {
    beaters.emplace_back([&] {
      for (int j = 0; j < kBeats / 2; ++j) {
        if (!client.Heartbeat(bg())) ++failures;
      }
    });
  }
  // The order matters: the readers run until done is set, and done may be set only after the last
  // heartbeat. Joining the readers first would wait forever.
  for (auto& t : beaters) t.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(inconsistent, 0);
  // Without a single read the check for inconsistent records would pass while proving nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(platform.seen().size(), static_cast<size_t>(kBeats));
  // Which heartbeat finishes last is not fixed, so the check is just that the first record has
  // been replaced.
  EXPECT_NE(client.agent()->id, "a0");
}

}  // namespace
}  // namespace harbinet::keldra
