// The platform routes of keldra-sandbox: authentication, identity, configuration and
// heartbeat, driven over HTTP against the real program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox/calls.h"

namespace harbinet::sandbox_test {
namespace {

using nlohmann::json;
using testing::Sandbox;

// Each test starts its own sandbox from a JSON seed, sends it requests through Call and checks the
// status and JSON of the Answer. The fixture seeds from kSeed, while the record test starts a
// sandbox with a seed written in place. Where an answer does not show the effect, the tests read
// the sandbox's state directly or patch an agent between requests. gtest builds a new fixture for
// every test, so counters and reports begin from the seed each time, but rows of a table within
// one test share a sandbox and see what earlier rows changed.
class SandboxApi : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body. That is why sb() may dereference the
  // optional without a check: a body runs only after emplace has filled it.
  void SetUp() override {
    auto started = Sandbox::Start({.seed_json = kSeed});
    ASSERT_TRUE(started) << started.error().message();
    sb_.emplace(std::move(*started));
  }
  Sandbox& sb() { return *sb_; }
  std::optional<Sandbox> sb_;
};

// Every credential is tried on all four routes, so a route that skipped the key check would show
// up as a 200 in the first five rows.
TEST_F(SandboxApi, AuthenticationDecidesEveryRoute) {
  struct Case {
    const char* name;
    // key leaves the header to Call, while authorization gives the header value whole, scheme
    // included. Rows set at most one of the two.
    std::optional<std::string> key;
    std::optional<std::string> authorization;
    int me, agent, config, heartbeat;
  };
  // The user key shows the difference between authentication and identity: it is accepted on
  // /api/me, but there is no agent behind it, so the agent routes answer 404 and not 401. The last
  // row fixes that the scheme is matched without regard to case.
  const Case cases[] = {
      {"no header", std::nullopt, std::nullopt, 401, 401, 401, 401},
      {"unknown key", "no-such-key", std::nullopt, 401, 401, 401, 401},
      {"empty bearer", std::nullopt, "Bearer ", 401, 401, 401, 401},
      {"other scheme", std::nullopt, std::string("Token ") + kAgentKey, 401, 401, 401, 401},
      {"key without scheme", std::nullopt, kAgentKey, 401, 401, 401, 401},
      {"user key", kUserKey, std::nullopt, 200, 404, 404, 404},
      {"agent key", kAgentKey, std::nullopt, 200, 200, 200, 200},
      {"scheme in lower case", std::nullopt, std::string("bearer ") + kAgentKey, 200, 200, 200,
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Route {
      const char* method;
      const char* path;
      int want;
    };
    const Route routes[] = {{"GET", "/api/me", c.me},
                            {"GET", "/api/agents/me", c.agent},
                            {"GET", "/api/agents/me/config", c.config},
                            {"POST", "/api/agents/me/heartbeat", c.heartbeat}};
    for (const Route& r : routes) {
      SCOPED_TRACE(r.path);
      // The body is empty here, so the 200 expected from the heartbeat route also relies on a
      // heartbeat without a report being accepted.
      Answer a = Call(sb(), r.method, r.path, c.key, "", c.authorization);
      ASSERT_TRUE(a.sent) << a.error;
      EXPECT_EQ(a.status, r.want) << a.body;
      EXPECT_EQ(a.content_type, "application/json");
      if (r.want >= 400) {
        EXPECT_TRUE(a.isJsonError()) << a.body;
        EXPECT_TRUE(a.json["detail"].is_string()) << a.body;
      }
    }
  }
}

// A user key and the key of an agent that names that user lead to the same record, so the first
// two rows expect the same id and name.
TEST_F(SandboxApi, MeAnswersTheUserBehindTheKey) {
  struct Case {
    const char* key;
    const char* id;
    const char* name;
  };
  // agent-2 names no user: the sandbox gives it one of its own.
  const Case cases[] = {{kUserKey, "user-ada", "Ada"},
                        {kAgentKey, "user-ada", "Ada"},
                        {kOtherAgentKey, "user-agent-2", "agent-2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Answer a = Call(sb(), "GET", "/api/me", c.key);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json["id"], c.id);
    EXPECT_EQ(a.json["name"], c.name);
    EXPECT_TRUE(a.json["email"].is_string());
    EXPECT_TRUE(a.json["avatar_url"].is_null());
    EXPECT_TRUE(a.json["created_at"].is_string());
  }
}

TEST_F(SandboxApi, AgentConfigCarriesEveryRecordField) {
  Answer a = Call(sb(), "GET", "/api/agents/me", kAgentKey);
  ASSERT_EQ(a.status, 200) << a.body;
  // Through a const reference nlohmann's operator[] requires the member to exist and does not
  // insert a null for it. A null check such as the one on last_seen_at therefore expects the
  // member to be present with a null value.
  const json& j = a.json;
  EXPECT_EQ(j["id"], "agent-1");
  EXPECT_EQ(j["name"], "builder");
  EXPECT_EQ(j["agent_type"], "claude_code");
  EXPECT_EQ(j["description"], "");
  EXPECT_EQ(j["is_active"], true);
  EXPECT_EQ(j["allowed_workspaces"], json({"alpha", "team space"}));
  EXPECT_EQ(j["allowed_actions"], json::array());
  EXPECT_EQ(j["max_requests_per_minute"], 12);
  EXPECT_EQ(j["budget_usd"], 10.0);
  // This holds only because no heartbeat has been sent yet in this sandbox; a heartbeat turns the
  // member into a string.
  EXPECT_TRUE(j["last_seen_at"].is_null());
  EXPECT_TRUE(j["created_at"].is_string());
  EXPECT_TRUE(j["updated_at"].is_string());
  EXPECT_EQ(j["team_membership"],
            json({{"team_id", "team-1"}, {"team_name", "Core"}, {"role", "engineer"}}));
  EXPECT_TRUE(j.contains("api_key_prefix"));
  // The key itself is never part of an answer.
  EXPECT_EQ(a.body.find(kAgentKey), std::string::npos);

  // The second agent has neither a budget nor a team. Both are answered as null rather than as 0
  // or an empty object, and its name equals its id, agent-2.
  Answer other = Call(sb(), "GET", "/api/agents/me", kOtherAgentKey);
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_TRUE(other.json["budget_usd"].is_null());
  EXPECT_TRUE(other.json["team_membership"].is_null());
  EXPECT_EQ(other.json["name"], "agent-2");
}

// The workspace is chosen from the query or by default, and the pipeline in the answer tells which
// one was taken: only alpha is expected to have one.
TEST_F(SandboxApi, PlatformConfigPicksTheWorkspace) {
  struct Case {
    const char* name;
    const char* key;
    const char* target;
    int status;
    bool alpha;  // when 200: alpha's pipeline, whose one stage is "implement"; else none
  };
  // A workspace that exists but is not allowed gives 403, one that does not exist gives 404. beta
  // appears twice to show this depends on the agent: agent-1 is refused, while the unrestricted
  // agent-2 gets 200. The plus sign must be decoded to a space, or "team space" would not be
  // found.
  const Case cases[] = {
      {"default is the first allowed", kAgentKey, "/api/agents/me/config", 200, true},
      {"allowed by slug", kAgentKey, "/api/agents/me/config?workspace_slug=alpha", 200, true},
      {"slug with a space as plus", kAgentKey, "/api/agents/me/config?workspace_slug=team+space",
       200, false},
      {"known but not allowed", kAgentKey, "/api/agents/me/config?workspace_slug=beta", 403, false},
      {"unknown workspace", kAgentKey, "/api/agents/me/config?workspace_slug=gamma", 404, false},
      {"empty slug is no slug", kAgentKey, "/api/agents/me/config?workspace_slug=", 200, true},
      {"unrestricted default is the first", kOtherAgentKey, "/api/agents/me/config", 200, true},
      {"unrestricted any slug", kOtherAgentKey, "/api/agents/me/config?workspace_slug=beta", 200,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call(sb(), "GET", c.target, c.key);
    ASSERT_EQ(a.status, c.status) << a.body;
    if (c.status != 200) {
      EXPECT_TRUE(a.isJsonError()) << a.body;
      continue;
    }
    ASSERT_TRUE(a.json["workspace_config"].is_object()) << a.body;
    // Indexing a non-const json yields null for an absent member, so the null check below accepts
    // a pipeline_config that is left out as well as one that is null.
    json pipeline = a.json["workspace_config"]["pipeline_config"];
    if (!c.alpha) {
      EXPECT_TRUE(pipeline.is_null()) << a.body;
      continue;
    }
    ASSERT_TRUE(pipeline.is_object()) << a.body;
    EXPECT_EQ(pipeline["version"], 1);
    ASSERT_EQ(pipeline["stages"].size(), 1u) << a.body;
    EXPECT_EQ(pipeline["stages"][0]["role"], "implement");
  }
}

// The answer combines values of the agent, its team and board, and the settings of its default
// workspace, so this one request covers them all.
TEST_F(SandboxApi, PlatformConfigJoinsAgentAndWorkspace) {
  Answer a = Call(sb(), "GET", "/api/agents/me/config", kAgentKey);
  ASSERT_EQ(a.status, 200) << a.body;
  const json& j = a.json;
  EXPECT_EQ(j["agent_id"], "agent-1");
  EXPECT_EQ(j["name"], "builder");
  EXPECT_EQ(j["agent_type"], "claude_code");
  EXPECT_EQ(j["is_active"], true);
  EXPECT_EQ(j["max_requests_per_minute"], 12);
  EXPECT_EQ(j["budget_usd"], 10.0);
  EXPECT_EQ(j["spent_usd"], 4.0);
  // Derived from the two members above: a budget of 10.0 less 4.0 spent leaves 6.0, which is why
  // the next line expects the budget not to be exceeded.
  EXPECT_EQ(j["remaining_usd"], 6.0);
  EXPECT_EQ(j["budget_exceeded"], false);
  EXPECT_EQ(j["team_id"], "team-1");
  // The singular team_role stays null even though the agent holds two roles; the list in
  // team_roles is what carries them.
  EXPECT_TRUE(j["team_role"].is_null());
  EXPECT_EQ(j["team_roles"], json({"implement", "review"}));
  EXPECT_EQ(j["board_id"], "board-1");
  ASSERT_EQ(j["prompt_configs"].size(), 1u);
  EXPECT_EQ(j["prompt_configs"][0]["slug"], "implement");
  EXPECT_EQ(j["prompt_configs"][0]["content"], "Do {{.CardID}}");
  const json& ws = j["workspace_config"];
  EXPECT_EQ(ws["max_rework_attempts"], 2);
  EXPECT_EQ(ws["card_cooldown_hours"], 1.5);
  // Members the seed leaves out are served as zero values.
  EXPECT_EQ(ws["commit_message_template"], "");
  EXPECT_EQ(ws["version"], 0);

  // Without a budget there is nothing to subtract from, so the remainder is null. budget_exceeded
  // is still a plain false and not null.
  Answer other = Call(sb(), "GET", "/api/agents/me/config", kOtherAgentKey);
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_TRUE(other.json["budget_usd"].is_null());
  EXPECT_TRUE(other.json["remaining_usd"].is_null());
  EXPECT_EQ(other.json["budget_exceeded"], false);
  EXPECT_TRUE(other.json["team_id"].is_null());
  EXPECT_TRUE(other.json["board_id"].is_null());
}

// Used to compare the exact set of members, so that one too many fails as well as one missing.
// Because of the sorting, expected lists have to be written in alphabetical order.
std::vector<std::string> keysOf(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;  // nlohmann keeps object keys sorted
}

// The seed may leave members out; the answer carries each record whole, as the platform
// serves it: every member (zero values for what the seed left out), none of the members
// that are omitted when empty unless set, and members unknown to the sandbox untouched.
TEST(SandboxRecords, PlatformConfigServesWholeRecords) {
  // The seed mixes the cases on purpose: empty values that must disappear (merge_via_queue,
  // provider, lifecycle, params), an unknown member that must survive (future_section), and
  // sensors given as text instead of a list. Its api_key has to equal kAgentKey, because the
  // request below authenticates with that.
  auto started = Sandbox::Start({.seed_json = R"({
    "workspaces": [{"id": "ws", "workspace_config": {"pipeline_config": {
      "merge_via_queue": false,
      "stages": [
        {"role": "review",
         "llm": {"stage": "review", "model": "m", "provider": ""},
         "on_success": {"conditional": true,
                        "branches": {"approve": {"move_to_column_type": "done"}}},
         "lifecycle": [],
         "future_section": {"x": 1}},
        {"role": "odd", "sensors": "none", "lifecycle": [{"name": "a", "kind": "claim",
                                                          "params": {}, "next": "b"}]}
      ]}}}],
    "agents": [{"id": "agent-1", "api_key": "agent-key-one", "team_roles": ["review"],
                "prompt_configs": [{"slug": "review", "content": "Look", "extra": true}]}]
  })"});
  ASSERT_TRUE(started) << started.error().message();
  Answer a = Call(*started, "GET", "/api/agents/me/config", kAgentKey);
  ASSERT_EQ(a.status, 200) << a.body;

  // Only slug, content and extra were seeded. The known members are filled with "" or 0, and the
  // unknown extra is passed through unchanged.
  EXPECT_EQ(a.json["prompt_configs"],
            json::parse(R"([{"id": "", "slug": "review", "stage": "", "agent_type": "",
                            "team_role": "", "content": "Look", "resolved_content": "",
                            "version": 0, "extra": true}])"));

  json p = a.json["workspace_config"]["pipeline_config"];
  // merge_via_queue was seeded as false and is gone, while scheduling and version were not seeded
  // and are present.
  EXPECT_EQ(keysOf(p), (std::vector<std::string>{"scheduling", "stages", "version"}));
  EXPECT_EQ(p["scheduling"], json::parse(R"({"priority_order": [], "mode": "",
      "max_consecutive": 0, "starvation_prevention": false, "min_failure_backoff_seconds": 0})"));
  ASSERT_EQ(p["stages"].size(), 2u);

  json review = p["stages"][0];
  // Empty lists are not all treated alike: the seeded empty lifecycle is dropped, but sensors,
  // which the seed does not mention, is served as an empty list.
  EXPECT_EQ(keysOf(review),
            (std::vector<std::string>{"claim", "discover", "future_section", "git", "llm",
                                      "on_failure", "on_success", "role", "sensors"}));
  EXPECT_EQ(review["future_section"], json({{"x", 1}}));
  EXPECT_EQ(review["sensors"], json::array());
  EXPECT_EQ(review["discover"], json::parse(R"({"strategy": "", "column_type": "",
      "column_type_exclude": "", "filters": {}})"));
  EXPECT_EQ(review["claim"], json::parse(R"({"participant_role": "", "execution_action": ""})"));
  EXPECT_EQ(review["git"], json::parse(R"({"action": "", "branch_prefix": "", "create_pr": false,
      "force_push_on_rework": false})"));
  // stage and model come from the seed, the empty provider is left out, and the other members are
  // zero values.
  EXPECT_EQ(review["llm"], json::parse(R"({"enabled": false, "stage": "review", "tools": [],
      "inject_directives": false, "approval_enabled": false, "model": "m"})"));
  // The zero form of an action, used as the base for three expectations. on_failure was not seeded
  // and must equal it exactly.
  const json emptyAction = json::parse(R"({"move_to_column_type": "", "stay_in_column": false,
      "unassign": false, "wake_roles": [], "add_label": "", "remove_label": "",
      "cleanup_review_notes": false, "create_review_note": false, "append_learning": false,
      "unassign_self": false, "conditional": false, "branches": {}})");
  EXPECT_EQ(review["on_failure"], emptyAction);
  // Actions nest: a branch is completed in the same way as the action that holds it. The seeded
  // approve branch has one member, yet it is expected with every zero value, including an empty
  // branches of its own.
  json approve = emptyAction;
  approve["move_to_column_type"] = "done";
  json success = emptyAction;
  success["conditional"] = true;
  success["branches"] = {{"approve", approve}};
  EXPECT_EQ(review["on_success"], success);

  // A member of the wrong kind goes out as seeded, so tests can feed the runner bad input.
  json odd = p["stages"][1];
  EXPECT_EQ(odd["sensors"], "none");
  // Wrong sensors do not stop the rest of the stage from being completed: the lifecycle entry
  // beside it still loses its empty params.
  EXPECT_EQ(odd["lifecycle"], json::parse(R"([{"name": "a", "kind": "claim", "next": "b"}])"));
}

// The agent's budget is 10.0 from the seed, and each row overwrites the amount spent on the same
// agent.
TEST_F(SandboxApi, BudgetIsExceededOnceSpentReachesIt) {
  struct Case {
    double spent;
    json remaining;
    bool exceeded;
  };
  // 9.5 spent leaves 0.5. Exactly 10 already counts as exceeded, and 12 leaves 0.0 rather than -2,
  // so the remainder does not go below zero. The values are exact in binary, which lets the test
  // compare them for equality.
  const Case cases[] = {{9.5, 0.5, false}, {10, 0.0, true}, {12, 0.0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spent);
    ASSERT_FALSE(sb().patchAgent("agent-1", {{"spent_usd", c.spent}}).is_null());
    Answer a = Call(sb(), "GET", "/api/agents/me/config", kAgentKey);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json["remaining_usd"], c.remaining);
    EXPECT_EQ(a.json["budget_exceeded"], c.exceeded);
  }
}

// Returns a copy of the agent as it was at the time of the call, so callers have to fetch it again
// after each request. An unknown id gives a JSON null.
json agentState(Sandbox& sb, const std::string& id) {
  json state = sb.state();
  for (const json& a : state["agents"]) {
    if (a["id"] == id) return a;
  }
  return nullptr;
}

TEST_F(SandboxApi, HeartbeatRecordsTheReportAndAnswersTheAgent) {
  // A heartbeat without a body is counted and sets last_seen_at, but leaves the report null.
  Answer bare = Call(sb(), "POST", "/api/agents/me/heartbeat", kAgentKey);
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(bare.json["id"], "agent-1");
  EXPECT_TRUE(bare.json["last_seen_at"].is_string());
  json after = agentState(sb(), "agent-1");
  EXPECT_EQ(after["heartbeat_count"], 1);
  EXPECT_TRUE(after["last_health_report"].is_null());

  // The report includes a null, an empty list and a member the sandbox does not know. It must come
  // back equal as a whole, so nothing may be dropped or filled in when it is stored.
  json report = {{"version", "0.7.0"},
                 {"status", "idle"},
                 {"uptime_seconds", 42},
                 {"cards_processed", 3},
                 {"discover_cost_usd", 0.25},
                 {"blocked_cards", nullptr},
                 {"config_errors", json::array()},
                 {"future_field", {{"x", 1}}}};
  Answer sent = Call(sb(), "POST", "/api/agents/me/heartbeat", kAgentKey, report.dump());
  ASSERT_EQ(sent.status, 200) << sent.body;
  after = agentState(sb(), "agent-1");
  EXPECT_EQ(after["heartbeat_count"], 2);
  EXPECT_EQ(after["last_health_report"], report);
  EXPECT_EQ(after["last_seen_at"], sent.json["last_seen_at"]);

  // The time in the heartbeat's answer, in the state and in a later read of the agent must be the
  // same value.
  Answer seen = Call(sb(), "GET", "/api/agents/me", kAgentKey);
  EXPECT_EQ(seen.json["last_seen_at"], sent.json["last_seen_at"]);
}

TEST_F(SandboxApi, HeartbeatRefusesBadBodiesAndKeepsTheLastReport) {
  json report = {{"status", "idle"}};
  // One accepted report comes first, so that the end of the test can tell a kept report from one
  // that was never set.
  ASSERT_EQ(Call(sb(), "POST", "/api/agents/me/heartbeat", kAgentKey, report.dump()).status, 200);

  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // Bodies that do not parse as JSON give 400. Bodies that parse but have the wrong shape or a
  // member of the wrong type give 422. The invalid bytes are built with an explicit length of 4,
  // since a plain C string would end at the zero byte.
  const Case cases[] = {
      {"cut off", R"({"status": "idle", "uptime)", 400},
      {"not JSON at all", "hello", 400},
      {"invalid bytes", std::string("\xff\xfe\x00\x01", 4), 400},
      {"an array", "[1, 2]", 422},
      {"a string", R"("idle")", 422},
      {"integer as text", R"({"uptime_seconds": "42"})", 422},
      {"fraction for an integer", R"({"cards_failed": 1.5})", 422},
      {"object for a list", R"({"config_errors": {}})", 422},
      {"number for text", R"({"status": 3})", 422},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call(sb(), "POST", "/api/agents/me/heartbeat", kAgentKey, c.body);
    ASSERT_TRUE(a.sent) << a.error;
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_TRUE(a.isJsonError()) << a.body;
  }
  json after = agentState(sb(), "agent-1");
  // The count is still 1 after nine refused bodies, so a refused heartbeat is not counted either.
  EXPECT_EQ(after["heartbeat_count"], 1);
  EXPECT_EQ(after["last_health_report"], report);
}

TEST_F(SandboxApi, UnknownRoutesAndMethodsAnswerJsonErrors) {
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // Paths must match exactly: a trailing or doubled slash is not normalised and gives 404. A known
  // path with the wrong method gives 405 instead. The requests carry a valid agent key, so
  // authentication is not what turns them away.
  const Case cases[] = {
      {"GET", "/api/nothing-here", 404},
      {"GET", "/api/agents/me/", 404},
      {"GET", "/api//me", 404},
      {"GET", "/", 404},
      {"PUT", "/api/me", 405},
      {"DELETE", "/api/agents/me/heartbeat", 405},
      {"GET", "/api/agents/me/heartbeat", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Answer a = Call(sb(), c.method, c.target, kAgentKey, "{}");
    ASSERT_TRUE(a.sent) << a.error;
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_TRUE(a.isJsonError()) << a.body;
  }
}

}  // namespace
}  // namespace harbinet::sandbox_test
