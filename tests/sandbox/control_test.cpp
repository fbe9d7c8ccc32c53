// The /_sandbox/ control surface: request log, faults and agent patches.
#include <chrono>

#include <gtest/gtest.h>

#include "sandbox/calls.h"

namespace harbinet::sandbox_test {
namespace {

using nlohmann::json;
using testing::Sandbox;

// Drives the sandbox's control routes and checks their effect on ordinary API calls. Tests mostly
// arm a fault or patch an agent through the Sandbox helper, make calls with a seeded key, and then
// read the answers, the request log or the list of armed faults. Where a refusal's status matters,
// or the body must be malformed, they call /_sandbox/ directly without a key. The fixture starts a
// sandbox from kSeed per test, so the log and the fault list begin empty and exact sizes can be
// asserted. Rows of a case table share one sandbox, so a table whose rows leave something behind
// has to clean up between them.
class SandboxControl : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Sandbox::Start({.seed_json = kSeed});
    ASSERT_TRUE(started) << started.error().message();
    sb_.emplace(std::move(*started));
  }
  Sandbox& sb() { return *sb_; }
  std::optional<Sandbox> sb_;
};

// Four calls are made and three entries expected. The control call sits in the middle on purpose,
// so that recording it would shift the entries after it as well as change the count.
TEST_F(SandboxControl, RequestLogKeepsCallsInOrderAsReceived) {
  ASSERT_EQ(Call(sb(), "GET", "/api/me?b=2&a=x%20y", kAgentKey).status, 200);
  ASSERT_EQ(Call(sb(), "GET", "/_sandbox/state", std::nullopt).status, 200);
  ASSERT_EQ(
      Call(sb(), "POST", "/api/agents/me/heartbeat", kAgentKey, R"({"status":"idle"})").status,
      200);
  // A call that matches no route and carries no key is still logged, which the third entry
  // confirms.
  ASSERT_EQ(Call(sb(), "GET", "/api/unknown", std::nullopt).status, 404);

  json log = sb().requests();
  ASSERT_EQ(log.size(), 3u) << log.dump(2);  // the control call is not recorded
  EXPECT_EQ(log[0]["method"], "GET");
  // The target keeps the client's spelling: b stays ahead of a and %20 is not decoded. The path
  // member is the same text cut at the question mark.
  EXPECT_EQ(log[0]["target"], "/api/me?b=2&a=x%20y");
  EXPECT_EQ(log[0]["path"], "/api/me");
  EXPECT_EQ(log[0]["headers"]["Authorization"], std::string("Bearer ") + kAgentKey);
  EXPECT_EQ(log[0]["body"], "");
  EXPECT_EQ(log[0]["status"], 200);
  EXPECT_TRUE(log[0]["fault"].is_null());
  // Addresses the HTTP library files among the headers were not sent by the client.
  EXPECT_FALSE(log[0]["headers"].contains("REMOTE_ADDR"));

  EXPECT_EQ(log[1]["method"], "POST");
  EXPECT_EQ(log[1]["target"], "/api/agents/me/heartbeat");
  EXPECT_EQ(log[1]["body"], R"({"status":"idle"})");
  EXPECT_EQ(log[1]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(log[1]["status"], 200);

  EXPECT_FALSE(log[2]["headers"].contains("Authorization"));
  EXPECT_EQ(log[2]["status"], 404);
  // Only the order of seq is checked, so the numbers need not start at zero or be consecutive.
  EXPECT_LT(log[0]["seq"], log[1]["seq"]);
  EXPECT_LT(log[1]["seq"], log[2]["seq"]);

  sb().clearRequests();
  EXPECT_EQ(sb().requests(), json::array());
}

// With times set to 2, the first two calls get the 503, the third reaches the normal handler, and
// the spent fault drops out of the list by itself.
TEST_F(SandboxControl, RespondFaultReplacesTheAnswerForTimesCalls) {
  json armed = sb().addFault({{"method", "get"},
                              {"path", "/api/me"},
                              {"action", "respond"},
                              {"status", 503},
                              {"body", {{"detail", "down for maintenance"}}},
                              {"times", 2}});
  ASSERT_EQ(armed["remaining"], 2) << armed.dump();
  // The fault was described with a lowercase method; it comes back in uppercase, the form in which
  // requests are logged.
  EXPECT_EQ(armed["method"], "GET");
  for (int i = 0; i < 2; ++i) {
    Answer a = Call(sb(), "GET", "/api/me", kUserKey);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.json, json({{"detail", "down for maintenance"}}));
  }
  EXPECT_EQ(Call(sb(), "GET", "/api/me", kUserKey).status, 200);
  // Reading the fault list is not logged either: the log below still holds just the three API
  // calls.
  EXPECT_EQ(sb().faults(), json::array());
  json log = sb().requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["fault"], "respond");
  EXPECT_EQ(log[0]["status"], 503);
  EXPECT_TRUE(log[2]["fault"].is_null());
}

// A body given as a string goes out as it stands under the chosen content type, whereas the object
// body of the previous test came back as JSON.
TEST_F(SandboxControl, RespondFaultMayAnswerRawText) {
  sb().addFault({{"path", "/api/agents/me"},
                 {"action", "respond"},
                 {"status", 500},
                 {"body", "<html>boom</html>"},
                 {"content_type", "text/html"}});
  Answer a = Call(sb(), "GET", "/api/agents/me", kAgentKey);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "<html>boom</html>");
  EXPECT_EQ(a.content_type, "text/html");
}

TEST_F(SandboxControl, MalformedJsonFaultAnswersABodyThatDoesNotDecode) {
  sb().addFault({{"path", "/api/agents/me"}, {"action", "malformed_json"}});
  Answer a = Call(sb(), "GET", "/api/agents/me", kAgentKey);
  // Status and content type look like a success, so a client can notice this fault only by trying
  // to decode the body.
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_FALSE(a.body.empty());
  EXPECT_TRUE(a.json.is_discarded()) << a.body;
}

TEST_F(SandboxControl, ResetFaultClosesWithoutAnswer) {
  // No times is given, so one call uses the fault up; that is why the second heartbeat below gets
  // its 200.
  sb().addFault({{"path", "/api/agents/me/heartbeat"}, {"action", "reset"}});
  Answer a = Call(sb(), "POST", "/api/agents/me/heartbeat", kAgentKey, R"({"status":"idle"})");
  EXPECT_FALSE(a.sent) << "status " << a.status << ": " << a.body;
  EXPECT_EQ(Call(sb(), "POST", "/api/agents/me/heartbeat", kAgentKey).status, 200);
  json log = sb().requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["fault"], "reset");
  // No answer went out, so the logged status is null, yet the request body is there: the sandbox
  // reads the request before it drops the connection.
  EXPECT_TRUE(log[0]["status"].is_null());
  EXPECT_EQ(log[0]["body"], R"({"status":"idle"})");
}

TEST_F(SandboxControl, DelayFaultAnswersNormallyAfterTheDelay) {
  sb().addFault({{"path", "/api/me"}, {"action", "delay"}, {"delay_ms", 300}});
  auto start = std::chrono::steady_clock::now();
  Answer a = Call(sb(), "GET", "/api/me", kUserKey);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(a.status, 200);
  // The real answer, not a canned one, shows that a delay postpones the normal handler and does
  // not replace it.
  EXPECT_EQ(a.json["id"], "user-ada");
  // Only a lower bound is checked. An upper bound would fail at random on a loaded machine.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_EQ(sb().requests()[0]["fault"], "delay");
}

// A delay_ms on a respond fault adds to it: the caller waits first and then receives the fault's
// status.
TEST_F(SandboxControl, DelayBeforeAFaultAnswer) {
  sb().addFault({{"path", "/api/me"}, {"action", "respond"}, {"status", 429}, {"delay_ms", 200}});
  auto start = std::chrono::steady_clock::now();
  Answer a = Call(sb(), "GET", "/api/me", kUserKey);
  EXPECT_EQ(a.status, 429);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST_F(SandboxControl, FaultsMatchByMethodAndPathPattern) {
  struct Case {
    const char* name;
    json fault;  // method and path
    const char* method;
    const char* target;
    // Whether the request should get the fault's answer.
    bool hit;
  };
  const Case cases[] = {
      {"exact", {{"path", "/api/agents/me"}}, "GET", "/api/agents/me", true},
      {"other path", {{"path", "/api/agents/me"}}, "GET", "/api/me", false},
      {"query is not matched", {{"path", "/api/me"}}, "GET", "/api/me?x=1", true},
      {"method differs", {{"method", "POST"}, {"path", "/api/me"}}, "GET", "/api/me", false},
      {"any method", {{"method", "*"}, {"path", "/api/me"}}, "GET", "/api/me", true},
      {"star in one segment", {{"path", "/api/agents/*"}}, "GET", "/api/agents/me", true},
      {"star stays in its segment",
       {{"path", "/api/agents/*"}},
       "GET",
       "/api/agents/me/config",
       false},
      {"star inside a segment", {{"path", "/api/agents/m*"}}, "GET", "/api/agents/me", true},
      {"double star spans segments", {{"path", "/api/**"}}, "GET", "/api/agents/me/config", true},
      {"double star in the middle",
       {{"path", "/api/**/config"}},
       "GET",
       "/api/agents/me/config",
       true},
      {"double star may be empty", {{"path", "/api/agents/me/**"}}, "GET", "/api/agents/me", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A row that expects a miss leaves its fault armed, because a fault that does not match is not
    // used up. Without this, the fault on /api/agents/me from the "other path" row would still be
    // there for the later rows that request that path.
    sb().clearFaults();
    json definition = c.fault;
    definition["action"] = "respond";
    // An unusual status marks a hit; the check relies on these routes not answering 418 by
    // themselves.
    definition["status"] = 418;
    // A refused description would arm nothing and let the rows that expect a miss pass for the
    // wrong reason.
    ASSERT_FALSE(sb().addFault(definition).is_null());
    Answer a = Call(sb(), c.method, c.target, kAgentKey);
    // Comparing two booleans covers both directions: a pattern that matches too much fails just
    // like one that matches too little.
    EXPECT_EQ(a.status == 418, c.hit) << a.status << " " << a.body;
  }
}

TEST_F(SandboxControl, BadFaultDescriptionsAreRefused) {
  struct Case {
    const char* name;
    std::string body;
  };
  // The misspelt "tiems" is deliberate. Ignoring it would arm the fault for one call where its
  // author asked for two, so unknown members are refused.
  const Case cases[] = {
      {"not JSON", "{"},
      {"not an object", "[]"},
      {"no path", R"({"action": "reset"})"},
      {"no action", R"({"path": "/api/me"})"},
      {"unknown action", R"({"path": "/api/me", "action": "explode"})"},
      {"respond without status", R"({"path": "/api/me", "action": "respond"})"},
      {"status out of range", R"({"path": "/api/me", "action": "respond", "status": 42})"},
      {"status as text", R"({"path": "/api/me", "action": "respond", "status": "500"})"},
      {"relative path", R"({"path": "api/me", "action": "reset"})"},
      {"control surface", R"({"path": "/_sandbox/state", "action": "reset"})"},
      {"zero times", R"({"path": "/api/me", "action": "reset", "times": 0})"},
      {"delay without time", R"({"path": "/api/me", "action": "delay"})"},
      {"negative delay", R"({"path": "/api/me", "action": "delay", "delay_ms": -1})"},
      {"status on reset", R"({"path": "/api/me", "action": "reset", "status": 500})"},
      {"unknown member", R"({"path": "/api/me", "action": "reset", "tiems": 2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Posted as raw text because a body such as a lone brace cannot be expressed as a json value
    // for addFault.
    Answer a = Call(sb(), "POST", "/_sandbox/faults", std::nullopt, c.body);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_TRUE(a.isJsonError()) << a.body;
  }
  // Checked once after all rows: none of the refused descriptions may have armed anything.
  EXPECT_EQ(sb().faults(), json::array());
}

// The first fault still has five uses left and the second one, so clearing has to remove faults
// that are not yet spent.
TEST_F(SandboxControl, ClearingFaultsDisarmsThem) {
  sb().addFault({{"path", "/api/me"}, {"action", "respond"}, {"status", 500}, {"times", 5}});
  sb().addFault({{"path", "/api/agents/me"}, {"action", "reset"}});
  ASSERT_EQ(sb().faults().size(), 2u);
  sb().clearFaults();
  EXPECT_EQ(sb().faults(), json::array());
  EXPECT_EQ(Call(sb(), "GET", "/api/me", kUserKey).status, 200);
  EXPECT_EQ(Call(sb(), "GET", "/api/agents/me", kAgentKey).status, 200);
}

TEST_F(SandboxControl, DeactivatingAnAgentShowsInEveryAnswer) {
  json patched = sb().patchAgent("agent-1", {{"is_active", false}});
  ASSERT_EQ(patched["is_active"], false) << patched.dump();

  EXPECT_EQ(Call(sb(), "GET", "/api/agents/me", kAgentKey).json["is_active"], false);
  EXPECT_EQ(Call(sb(), "GET", "/api/agents/me/config", kAgentKey).json["is_active"], false);
  Answer beat = Call(sb(), "POST", "/api/agents/me/heartbeat", kAgentKey);
  // A deactivated agent still authenticates: the heartbeat is how it learns it must stop.
  ASSERT_EQ(beat.status, 200);
  EXPECT_EQ(beat.json["is_active"], false);
  // The other agent stays active, so the patch reached only the agent it named.
  EXPECT_EQ(Call(sb(), "GET", "/api/agents/me", kOtherAgentKey).json["is_active"], true);
}

// The seed gives agent-2 no budget and no workspace restriction, so the values read back below can
// only come from the patch.
TEST_F(SandboxControl, PatchChangesSeveralSettingsAtOnce) {
  json patched = sb().patchAgent("agent-2", {{"budget_usd", 3.5},
                                             {"max_requests_per_minute", 6},
                                             {"team_roles", {"review"}},
                                             {"allowed_workspaces", {"beta"}}});
  ASSERT_FALSE(patched.is_null());
  Answer cfg = Call(sb(), "GET", "/api/agents/me/config", kOtherAgentKey);
  ASSERT_EQ(cfg.status, 200) << cfg.body;
  EXPECT_EQ(cfg.json["budget_usd"], 3.5);
  EXPECT_EQ(cfg.json["max_requests_per_minute"], 6);
  EXPECT_EQ(cfg.json["team_roles"], json({"review"}));
  // Before the patch agent-2 was unrestricted. Its list now holds beta alone, so asking for alpha
  // is forbidden.
  EXPECT_EQ(Call(sb(), "GET", "/api/agents/me/config?workspace_slug=alpha", kOtherAgentKey).status,
            403);
  // An explicit null removes the budget, which is different from leaving the member out.
  EXPECT_TRUE(sb().patchAgent("agent-2", {{"budget_usd", nullptr}})["budget_usd"].is_null());
}

// The last row carries the rule that matters most: a patch is applied whole or not at all. Its
// is_active is valid, but the bad budget_usd beside it must keep the agent from being deactivated.
TEST_F(SandboxControl, BadPatchesChangeNothing) {
  struct Case {
    const char* name;
    const char* target;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"unknown agent", "/_sandbox/agents/agent-9", R"({"is_active": false})", 404},
      {"not JSON", "/_sandbox/agents/agent-1", "{is_active: false}", 400},
      {"wrong type", "/_sandbox/agents/agent-1", R"({"is_active": "no"})", 400},
      {"fixed member", "/_sandbox/agents/agent-1", R"({"api_key": "new"})", 400},
      {"unknown member", "/_sandbox/agents/agent-1", R"({"is_actve": false})", 400},
      {"unknown workspace", "/_sandbox/agents/agent-1", R"({"allowed_workspaces": ["nope"]})", 400},
      {"unknown board", "/_sandbox/agents/agent-1", R"({"board_id": "board-9"})", 400},
      {"valid part then invalid part", "/_sandbox/agents/agent-1",
       R"({"is_active": false, "budget_usd": "lots"})", 400},
  };
  // The whole configuration answer is kept and compared after the rows, so a change to any setting
  // it shows is caught, not just to the ones named in the rows.
  json before = Call(sb(), "GET", "/api/agents/me/config", kAgentKey).json;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call(sb(), "POST", c.target, std::nullopt, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_TRUE(a.isJsonError()) << a.body;
  }
  EXPECT_EQ(Call(sb(), "GET", "/api/agents/me/config", kAgentKey).json, before);
}

TEST_F(SandboxControl, WorkspaceConfigurationAndPromptsCanBeReplaced) {
  // The brace nesting matters: the extra pair around the role object makes stages an array holding
  // one object. With one pair fewer it would become an object.
  const json pipeline = {{"version", 4}, {"pipeline_config", {{"stages", {{{"role", "triage"}}}}}}};
  const json prompts = {{{"stage", "implement"}, {"team_role", "triage"}, {"content", "do it"}}};
  Answer a = Call(sb(), "PUT", "/_sandbox/workspaces/alpha", std::nullopt,
                  json{{"workspace_config", pipeline}, {"prompt_configs", prompts}}.dump());
  ASSERT_EQ(a.status, 200) << a.body;

  Answer cfg = Call(sb(), "GET", "/api/agents/me/config?workspace_slug=alpha", kAgentKey);
  ASSERT_EQ(cfg.status, 200) << cfg.body;
  EXPECT_EQ(cfg.json["workspace_config"]["version"], 4);
  EXPECT_EQ(cfg.json["workspace_config"]["pipeline_config"]["stages"][0]["role"], "triage");
  Answer listed =
      Call(sb(), "GET", "/api/workspaces/alpha/prompt-configs?team_role=triage", kAgentKey);
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The seed gives alpha no prompts of its own, so the single entry is the one just put there.
  ASSERT_EQ(listed.json.size(), 1u) << listed.body;
  EXPECT_EQ(listed.json[0]["content"], "do it");

  // A member left out stays as it was.
  ASSERT_EQ(
      Call(sb(), "PUT", "/_sandbox/workspaces/alpha", std::nullopt, R"({"prompt_configs": []})")
          .status,
      200);
  EXPECT_EQ(Call(sb(), "GET", "/api/agents/me/config?workspace_slug=alpha", kAgentKey)
                .json["workspace_config"]["version"],
            4);
  // Empty although agent-1 was seeded with a prompt of its own: the workspace list does not
  // include prompts that belong to an agent.
  EXPECT_EQ(Call(sb(), "GET", "/api/workspaces/alpha/prompt-configs", kAgentKey).json,
            json::array());

  struct Case {
    const char* target;
    const char* body;
    int status;
  };
  // The first row has an acceptable body, so its 404 is due to the workspace alone. The others
  // name an existing workspace and fail on shape: an array where an object belongs, the reverse, a
  // member that belongs inside workspace_config, and a body that is not an object.
  const Case bad[] = {
      {"/_sandbox/workspaces/nowhere", "{}", 404},
      {"/_sandbox/workspaces/alpha", R"({"workspace_config": []})", 400},
      {"/_sandbox/workspaces/alpha", R"({"prompt_configs": {}})", 400},
      {"/_sandbox/workspaces/alpha", R"({"pipeline_config": {}})", 400},
      {"/_sandbox/workspaces/alpha", "[]", 400},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Call(sb(), "PUT", c.target, std::nullopt, c.body).status, c.status);
  }
}

TEST_F(SandboxControl, StateShowsTheSeedWithoutKeys) {
  json s = sb().state();
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["users"].size(), 2u);  // Ada and agent-2's own user
  EXPECT_EQ(s["agents"].size(), 2u);
  EXPECT_EQ(s["workspaces"].size(), 3u);
  ASSERT_EQ(s["boards"].size(), 1u);
  EXPECT_EQ(s["boards"][0]["columns"].size(), 3u);
  // Column ids are derived from the board id and the column type: "board-1" and "review" give
  // "board-1-review". The card below refers to its column by the same id.
  EXPECT_EQ(s["boards"][0]["columns"][1]["id"], "board-1-review");
  ASSERT_EQ(s["cards"].size(), 1u);
  EXPECT_EQ(s["cards"][0]["column_type"], "review");
  EXPECT_EQ(s["cards"][0]["column_id"], "board-1-review");
  // The seed states no position, so this is the value the sandbox assigns to the first card of a
  // column.
  EXPECT_EQ(s["cards"][0]["position"], 1024.0);
  // Searching the serialized text finds a key under whatever member name it might appear, which
  // checking named members would not.
  std::string text = s.dump();
  for (const char* key : {kUserKey, kAgentKey, kOtherAgentKey}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  }
}

}  // namespace
}  // namespace harbinet::sandbox_test
