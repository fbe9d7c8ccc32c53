// The identity operations against keldra-sandbox, a running emulation of the platform:
// what the client sends as the platform receives it, and how it reads the platform's
// answers and injected faults.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "keldra/client.h"
#include "testing/sandbox.h"

namespace harbinet::keldra {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Both keys are written out again inside kSeed, because a raw literal cannot refer to a constant.
// Change them in both places, or the sandbox will not know the key and Init fails with a 401.
constexpr const char* kAgentKey = "kld_agent_builder_0123456789";
constexpr const char* kUserKey = "kld_user_ada_0123456789";

// The state that each test's sandbox starts from. The workspaces differ on purpose: demo has a
// pipeline with two stages, bare has no configuration, and "my ws" needs its space encoded in a
// query. The agent starts with a null budget, so that a later change to 5 can be seen.
constexpr const char* kSeed = R"({
  "users": [{"id": "user-ada", "email": "ada@example.com", "api_keys": ["kld_user_ada_0123456789"]}],
  "workspaces": [
    {"id": "ws-demo", "slug": "demo", "workspace_config": {
      "max_rework_attempts": 3,
      "pipeline_config": {"version": 1, "stages": [
        {"role": "implement", "llm": {"enabled": true, "stage": "implement"}},
        {"role": "research", "llm": {"enabled": true, "stage": "research"}}]}}},
    {"id": "ws-bare", "slug": "bare"},
    {"id": "ws-space", "slug": "my ws"}
  ],
  "agents": [{"id": "agent-builder", "api_key": "kld_agent_builder_0123456789",
              "name": "Builder", "budget_usd": null, "max_requests_per_minute": 6,
              "team_roles": ["implement", "research"],
              "team_membership": {"team_id": "t1", "team_name": "Core", "role": "implement"}}]
})";

base::Context bg() { return base::Context::background(); }

// Compares names in lower case on both sides, since HTTP header names ignore case. The first match
// wins; nullopt means that the header was not sent, which the tests also use to demand its
// absence.
std::optional<std::string> headerOf(const json& entry, std::string_view name) {
  for (const auto& [k, v] : entry["headers"].items()) {
    if (base::to_lower(k) == base::to_lower(name)) return v.get<std::string>();
  }
  return std::nullopt;
}

// The names of the headers a logged request arrived with, in lower case.
std::set<std::string> headerNamesOf(const json& entry) {
  // Comparing whole sets catches an unexpected extra header as well as a missing one. A set holds
  // no duplicates, so a header sent twice counts once.
  std::set<std::string> names;
  for (const auto& [k, v] : entry["headers"].items()) names.insert(base::to_lower(k));
  return names;
}

// Gives each test its own freshly seeded sandbox and a client with the agent's key, so logged
// requests, faults and agent changes do not carry over. Members are destroyed in reverse order, so
// the client goes before the sandbox it talks to.
class SandboxClientTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so sb() and client() are not used while
  // their members are still empty.
  void SetUp() override {
    auto started = testing::Sandbox::Start({.seed_json = kSeed});
    ASSERT_TRUE(started) << started.error().message();
    sb_.emplace(std::move(*started));
    client_ = std::make_unique<Client>(sb().url(), kAgentKey);
  }
  testing::Sandbox& sb() { return *sb_; }
  Client& client() { return *client_; }

  // An optional, because the sandbox comes out of Start in SetUp, after the fixture has been
  // constructed.
  std::optional<testing::Sandbox> sb_;
  std::unique_ptr<Client> client_;
};

// Init makes two requests in a fixed order, first for the user and then for the agent; user_id()
// and agent() give the results afterwards.
TEST_F(SandboxClientTest, InitWithAnAgentKey) {
  ASSERT_TRUE(client().Init(bg()));
  EXPECT_EQ(client().user_id(), "user-agent-builder");
  auto agent = client().agent();
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->id, "agent-builder");
  EXPECT_EQ(agent->name, "Builder");
  EXPECT_TRUE(agent->is_active);
  EXPECT_FALSE(agent->budget_usd);
  EXPECT_EQ(agent->max_requests_per_minute, 6);
  ASSERT_TRUE(agent->team_membership);
  EXPECT_EQ(agent->team_membership->team_name, "Core");
  // The prefix is the first 8 characters of the key, here "kld_agen".
  EXPECT_EQ(agent->api_key_prefix, std::string(kAgentKey).substr(0, 8));

  json log = sb().requests();
  // The size is checked first because [] on a non-const nlohmann array adds null entries past the
  // end instead of failing.
  ASSERT_EQ(log.size(), 2u) << log.dump(2);
  const char* targets[] = {"/api/me", "/api/agents/me"};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(log[i]["method"], "GET");
    EXPECT_EQ(log[i]["target"], targets[i]);
    EXPECT_EQ(headerOf(log[i], "Authorization"), std::string("Bearer ") + kAgentKey);
    EXPECT_EQ(headerOf(log[i], "Content-Type"), std::nullopt);
    EXPECT_EQ(log[i]["body"], "");
    // The exact set also rules out headers that an HTTP library may add on its own, such as
    // User-Agent or Accept.
    EXPECT_EQ(headerNamesOf(log[i]), (std::set<std::string>{"authorization", "host"}));
  }
}

// A key without an agent is no error: Init succeeds and agent() stays null. Heartbeat then reports
// success without sending anything, so the log still has two entries.
TEST_F(SandboxClientTest, InitWithAUserKeyHasNoAgentAndSendsNoHeartbeat) {
  Client user(sb().url(), kUserKey);
  ASSERT_TRUE(user.Init(bg()));
  EXPECT_EQ(user.user_id(), "user-ada");
  EXPECT_EQ(user.agent(), nullptr);
  ASSERT_TRUE(user.Heartbeat(bg()));
  EXPECT_EQ(sb().requests().size(), 2u);  // /api/me and /api/agents/me only
}

// Init puts its own text before the message, but the APIError stays reachable through base::as, so
// callers can test the status without parsing text.
TEST_F(SandboxClientTest, InitWithAnUnknownKey) {
  Client stranger(sb().url(), "kld_nobody_0000000000");
  base::Status st = stranger.Init(bg());
  ASSERT_FALSE(st);
  const auto* api = base::as<APIError>(st.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 401);
  EXPECT_EQ(st.error().message(), "resolving identity: keldra API error (HTTP 401): " + api->Body);
  // Asks only for some detail text, not its wording, which belongs to the sandbox.
  EXPECT_NE(json::parse(api->Body, nullptr, false).value("detail", ""), "");
}

// Only the second lookup is refused here. A 401 there must fail Init, unlike a key that merely has
// no agent.
TEST_F(SandboxClientTest, InitWhenTheAgentLookupIsUnauthorised) {
  // The body is given as an object and arrives as compact JSON, the form in which the expected
  // message quotes it.
  sb().addFault({{"method", "GET"},
                 {"path", "/api/agents/me"},
                 {"action", "respond"},
                 {"status", 401},
                 {"body", {{"detail", "token expired"}}}});
  base::Status st = client().Init(bg());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            R"(resolving agent config: keldra API error (HTTP 401): {"detail":"token expired"})");
  ASSERT_NE(base::as<APIError>(st.error()), nullptr);
  EXPECT_EQ(base::as<APIError>(st.error())->StatusCode, 401);
  EXPECT_EQ(client().agent(), nullptr);
}

TEST_F(SandboxClientTest, PlatformConfigByWorkspace) {
  auto demo = client().GetPlatformConfig(bg(), "demo");
  ASSERT_TRUE(demo) << demo.error().message();
  EXPECT_EQ(demo->agent_id, "agent-builder");
  EXPECT_EQ(demo->workspace_config.max_rework_attempts, 3);
  ASSERT_TRUE(demo->workspace_config.pipeline_config);
  const auto& stages = demo->workspace_config.pipeline_config->stages;
  ASSERT_EQ(stages.size(), 2u);
  // Neither seeded stage declares a post_process_kind, so these results follow from the stage
  // names.
  EXPECT_EQ(stages[0].llm.EffectivePostProcessKind(), "writes_code");
  EXPECT_EQ(stages[1].llm.EffectivePostProcessKind(), "");

  auto bare = client().GetPlatformConfig(bg(), "bare");
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_FALSE(bare->workspace_config.pipeline_config);

  // Success shows that the platform read the slug back as "my ws"; an unknown slug gets a 404, as
  // the next call does.
  auto spaced = client().GetPlatformConfig(bg(), "my ws");
  ASSERT_TRUE(spaced) << spaced.error().message();

  auto missing = client().GetPlatformConfig(bg(), "nowhere");
  ASSERT_FALSE(missing);
  ASSERT_NE(base::as<APIError>(missing.error()), nullptr);
  EXPECT_EQ(base::as<APIError>(missing.error())->StatusCode, 404);

  ASSERT_TRUE(client().GetPlatformConfig(bg(), ""));

  // The entries follow the calls above: 0 demo, 1 bare, 2 "my ws", 3 nowhere, 4 the empty slug.
  // Five entries for five calls also show that the 404 was not retried. An empty slug drops the
  // parameter instead of sending it without a value.
  json log = sb().requests();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0]["target"], "/api/agents/me/config?workspace_slug=demo");
  EXPECT_EQ(log[2]["target"], "/api/agents/me/config?workspace_slug=my+ws");
  EXPECT_EQ(log[4]["target"], "/api/agents/me/config");
}

// The answer to a heartbeat brings the agent's current state, which replaces what agent() gave
// before. The patch made between the two heartbeats thus shows up after the second.
TEST_F(SandboxClientTest, HeartbeatCarriesTheReportAndBringsAgentChanges) {
  ASSERT_TRUE(client().Init(bg()));
  // Drops the two requests made by Init, so that log[0] and log[1] are the heartbeats.
  sb().clearRequests();

  HealthReport report{.version = "0.9.0", .status = "idle", .health_port = 0};
  report.blocked_cards.emplace();
  report.config_errors = std::vector<ConfigError>{{.code = "unknown_role", .message = "m"}};
  ASSERT_TRUE(client().Heartbeat(bg(), &report));
  ASSERT_FALSE(
      sb().patchAgent("agent-builder", {{"is_active", false}, {"budget_usd", 5}}).is_null());
  ASSERT_TRUE(client().Heartbeat(bg()));
  auto agent = client().agent();
  EXPECT_FALSE(agent->is_active);
  EXPECT_EQ(agent->budget_usd, 5.0);
  EXPECT_TRUE(agent->last_seen_at);

  json log = sb().requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["target"], "/api/agents/me/heartbeat");
  EXPECT_EQ(log[0]["body"], base::json::encode(report));
  EXPECT_EQ(headerOf(log[0], "Content-Type"), "application/json");
  EXPECT_EQ(log[1]["body"], "");
  EXPECT_EQ(headerOf(log[1], "Content-Type"), std::nullopt);
  // Both heartbeats state a content-length, even the one without a body; Content-Type comes only
  // with a report.
  EXPECT_EQ(headerNamesOf(log[0]),
            (std::set<std::string>{"authorization", "content-length", "content-type", "host"}));
  EXPECT_EQ(headerNamesOf(log[1]),
            (std::set<std::string>{"authorization", "content-length", "host"}));

  json sent = json::parse(log[0]["body"].get<std::string>());
  EXPECT_FALSE(sent.contains("health_port"));
  EXPECT_EQ(sent["blocked_cards"], json::array());
  EXPECT_TRUE(sent["sensor_catalog"].is_null());
}

// A failed heartbeat returns an error and leaves the agent as it was. Even a 200 with {} counts as
// failed, since accepting it would replace the agent with one that has no id.
TEST_F(SandboxClientTest, HeartbeatFaultsKeepTheAgent) {
  struct Case {
    const char* name;
    json fault;
    const char* errPrefix;
    // The status expected in an APIError; 0 stands for an error of another type.
    int apiStatus;
  };
  const Case cases[] = {
      {"empty answer",
       {{"action", "respond"}, {"status", 200}, {"body", json::object()}},
       "decoding heartbeat response: answer carries no agent id",
       0},
      {"malformed answer", {{"action", "malformed_json"}}, "decoding heartbeat response: ", 0},
      {"html error page",
       {{"action", "respond"},
        {"status", 502},
        {"body", "<html><body>Bad Gateway</body></html>"},
        {"content_type", "text/html"}},
       "keldra API error (HTTP 502): <html><body>Bad Gateway</body></html>",
       502},
      {"connection reset", {{"action", "reset"}}, "HTTP request failed: ", 0},
  };
  ASSERT_TRUE(client().Init(bg()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = client().agent();
    // Copied because the table is const; method and path are the same for each case and are filled
    // in here.
    json fault = c.fault;
    fault["method"] = "POST";
    fault["path"] = "/api/agents/me/heartbeat";
    sb().addFault(fault);
    base::Status st = client().Heartbeat(bg());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.errPrefix)) << st.error().message();
    const auto* api = base::as<APIError>(st.error());
    EXPECT_EQ(api ? api->StatusCode : 0, c.apiStatus);
    // Compares pointers, not contents: the client must still hand out the same object.
    EXPECT_EQ(client().agent(), before);
  }
  // With the faults used up, the next heartbeat goes through again.
  ASSERT_TRUE(client().Heartbeat(bg()));
  EXPECT_EQ(client().agent()->id, "agent-builder");
}

// The answer is held back for 5000 ms against a limit of 300 ms. The error must match
// ErrDeadlineExceeded beneath its "HTTP request failed" text, so callers can recognise a time-out
// by type.
TEST_F(SandboxClientTest, SlowPlatformHitsTheTimeOut) {
  sb().addFault({{"path", "/api/me"}, {"action", "delay"}, {"delay_ms", 5000}});
  Client impatient(sb().url(), kAgentKey, {.timeout = 300ms});
  auto me = impatient.GetMe(bg());
  ASSERT_FALSE(me);
  EXPECT_TRUE(me.error().message().starts_with("HTTP request failed: ")) << me.error().message();
  EXPECT_TRUE(base::is(me.error(), base::ErrDeadlineExceeded));
  // The request carried the key in its Authorization header; the error text must not repeat it.
  EXPECT_EQ(me.error().message().find(kAgentKey), std::string::npos);
}

}  // namespace
}  // namespace harbinet::keldra
