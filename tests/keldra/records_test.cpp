/*
 * Checks how the keldra records pass through base::json decode and encode: which inputs are taken,
 * how absent, null and empty differ, and the exact text that goes out. Decoding tests feed raw
 * bodies, often from tables of cases, and look at the record or at the typed error, a SyntaxError
 * or a TypeError that carries a field path. Encoding tests compare the whole output or search it
 * for fragments, so member order and left-out members are pinned as well. Two tests feed encoded
 * text back into decode and compare with ==, which ties both directions together. The tests share
 * no state and can run in any order.
 */
#include "keldra/records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace harbinet::keldra {
namespace {

using base::json::decode;
using base::json::encode;

// Member names match without regard to case: ID, IS_ACTIVE and, one level down, TEAM_NAME still
// fill id, is_active and team_name. The unknown member must be skipped together with its whole
// nested value instead of failing the decode.
TEST(AgentConfigDecode, FullRecordWithLooseKeys) {
  // Keys in other cases, an unknown member and nested records, as a platform might send.
  auto agent = decode<AgentConfig>(R"({
    "ID": "a1", "Name": "Builder", "agent_type": "coder", "description": "d",
    "IS_ACTIVE": true, "allowed_workspaces": ["ws1", "ws2"], "allowed_actions": ["x"],
    "max_requests_per_minute": 30, "budget_usd": 12.5, "api_key_prefix": "kel_",
    "last_seen_at": "2026-01-02T03:04:05Z", "created_at": "c", "updated_at": "u",
    "team_membership": {"team_id": "t1", "TEAM_NAME": "Core", "role": "implement"},
    "future_field": {"nested": [1, 2, 3]}
  })");
  // The fatal ASSERT form ends the test on a failed decode, because the lines below read through
  // the result.
  ASSERT_TRUE(agent) << agent.error().message();
  EXPECT_EQ(agent->id, "a1");
  EXPECT_EQ(agent->name, "Builder");
  EXPECT_TRUE(agent->is_active);
  EXPECT_EQ(agent->allowed_workspaces, (std::vector<std::string>{"ws1", "ws2"}));
  EXPECT_EQ(agent->max_requests_per_minute, 30);
  // The budget is optional, so this demands presence as well as the value: an absent budget would
  // compare unequal to 12.5.
  EXPECT_EQ(agent->budget_usd, 12.5);
  EXPECT_EQ(agent->api_key_prefix, "kel_");
  EXPECT_EQ(agent->last_seen_at, "2026-01-02T03:04:05Z");
  ASSERT_TRUE(agent->team_membership);
  EXPECT_EQ(*agent->team_membership, (TeamMembership{"t1", "Core", "implement"}));
}

// Left out and null must both decode to an absent optional, while anything else that fits is kept.
// A budget of 0 stays 0.0, -1.25 is neither refused nor clamped, and {} gives a present team whose
// members have their defaults.
TEST(AgentConfigDecode, NullsAndAbsenceKeepNullableFieldsAbsent) {
  struct Case {
    const char* body;
    std::optional<double> budget;
    // True when a team must be present, even one that came as {} and carries no data.
    bool hasTeam;
  };
  const Case cases[] = {
      {R"({"id":"a"})", std::nullopt, false},
      {R"({"id":"a","budget_usd":null,"team_membership":null})", std::nullopt, false},
      {R"({"id":"a","budget_usd":0})", 0.0, false},
      {R"({"id":"a","budget_usd":-1.25,"team_membership":{}})", -1.25, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto agent = decode<AgentConfig>(c.body);
    ASSERT_TRUE(agent) << agent.error().message();
    EXPECT_EQ(agent->budget_usd, c.budget);
    EXPECT_EQ(agent->team_membership.has_value(), c.hasTeam);
    // No case sends these two members, so they show the defaults: an absent prefix and an inactive
    // agent.
    EXPECT_FALSE(agent->api_key_prefix);
    EXPECT_FALSE(agent->is_active);
  }
}

// The same null rule holds for the amounts in BudgetStatus and PlatformConfig, and nulls beside a
// real spent_usd must not disturb it.
TEST(RecordDecode, NullBudgetIsAbsentInEveryBudgetRecord) {
  auto budget = decode<BudgetStatus>(
      R"({"budget_usd":null,"spent_usd":3.5,"remaining_usd":null,"percentage_used":null})");
  ASSERT_TRUE(budget) << budget.error().message();
  EXPECT_FALSE(budget->budget_usd);
  EXPECT_FALSE(budget->remaining_usd);
  EXPECT_FALSE(budget->percentage_used);
  EXPECT_EQ(budget->spent_usd, 3.5);

  auto cfg = decode<PlatformConfig>(R"({"budget_usd":null,"remaining_usd":0,"spent_usd":1})");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_FALSE(cfg->budget_usd);
  // A remaining budget of 0 must stay present: read as absent, it would turn "nothing left" into
  // "no figure given".
  EXPECT_EQ(cfg->remaining_usd, 0.0);
}

// A value of the wrong JSON type fails the decode with a TypeError whose field is the dotted path
// from the top of the body, list positions counted from zero. In the participants case the first
// entry is sound and the second has the role 7, which gives participants[1].role.
TEST(RecordDecode, TypeMismatchNamesTheField) {
  struct Case {
    const char* name;
    // A plain function pointer lets one table hold decoders for different record types. The
    // lambdas below convert to it only because they capture nothing.
    base::Status (*decodeIt)(const char*);
    const char* body;
    const char* field;
  };
  // Drops the decoded record and keeps the outcome, so that three record types can share one
  // signature.
  auto agent = [](const char* b) -> base::Status {
    auto r = decode<AgentConfig>(b);
    return r ? base::Status{} : base::fail(r.error());
  };
  auto card = [](const char* b) -> base::Status {
    auto r = decode<Card>(b);
    return r ? base::Status{} : base::fail(r.error());
  };
  auto platform = [](const char* b) -> base::Status {
    auto r = decode<PlatformConfig>(b);
    return r ? base::Status{} : base::fail(r.error());
  };
  // Near misses are not converted: 1.5 is not cut down to 1, the text "12" is not read as a
  // number, and a single string does not become a list of one.
  const Case cases[] = {
      {"bool as text", agent, R"({"is_active":"yes"})", "is_active"},
      {"fraction into integer", agent, R"({"max_requests_per_minute":1.5})",
       "max_requests_per_minute"},
      {"budget as text", agent, R"({"budget_usd":"12"})", "budget_usd"},
      {"list as text", card, R"({"labels":"blocked"})", "labels"},
      {"participant role as number", card, R"({"participants":[{"role":"hero"},{"role":7}]})",
       "participants[1].role"},
      {"stage list as object", platform,
       R"({"workspace_config":{"pipeline_config":{"stages":{}}}})",
       "workspace_config.pipeline_config.stages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st = c.decodeIt(c.body);
    ASSERT_FALSE(st);
    // The cast gives a null pointer when the error is of another type, so the check after it has
    // to stop the test before te->field is read.
    const auto* te = base::as<base::json::TypeError>(st.error());
    ASSERT_NE(te, nullptr) << st.error().message();
    EXPECT_EQ(te->field, c.field);
  }
}

// Decodes a body as T and keeps only success or the error. The instantiations all have the same
// signature, so decoders for different records fit one column of a table.
template <class T>
base::Status decodeStatus(std::string_view body) {
  auto r = decode<T>(body);
  return r ? base::Status{} : base::fail(r.error());
}

// Members of the object kind take an object or null; any other value is refused where it
// stands, so later code never indexes into a string or a list as if it were an object.
TEST(RecordDecode, ObjectMembersTakeOnlyObjects) {
  struct Case {
    const char* field;  // as the type error names it
    base::Status (*decodeIt)(std::string_view);
    const char* before;  // the body is before + value + after
    const char* after;
  };
  // The two halves must balance around the value. In the last case the first half opens five
  // objects and one list, and the second closes them again; a slip there would give a SyntaxError
  // and fail the TypeError check below.
  const Case cases[] = {
      {"filters", decodeStatus<DiscoverDef>, R"({"filters":)", "}"},
      {"config", decodeStatus<SensorDef>, R"({"name":"s","config":)", "}"},
      {"params", decodeStatus<LifecycleStep>, R"({"params":)", "}"},
      {"default_config", decodeStatus<SensorManifestEntry>, R"({"default_config":)", "}"},
      {"config_schema", decodeStatus<SensorManifestEntry>, R"({"config_schema":)", "}"},
      {"definition.content", decodeStatus<BoardContext>, R"({"definition":{"content":)", "}}"},
      {"workspace_config.pipeline_config.stages[0].discover.filters", decodeStatus<PlatformConfig>,
       R"({"workspace_config":{"pipeline_config":{"stages":[{"discover":{"filters":)", "}}]}}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // The empty list stands beside [1] so that it cannot pass for an empty object.
    for (const char* value : {R"("labels")", "[1]", "[]", "3", "true"}) {
      SCOPED_TRACE(value);
      // Starting from a std::string is what makes + join the pieces, as two char pointers cannot
      // be added. The temporary lives until the end of the full expression, so the string_view
      // parameter stays valid during the call.
      base::Status st = c.decodeIt(std::string(c.before) + value + c.after);
      ASSERT_FALSE(st);
      const auto* te = base::as<base::json::TypeError>(st.error());
      ASSERT_NE(te, nullptr) << st.error().message();
      EXPECT_EQ(te->field, c.field);
    }
    // The third value mixes a list, a nested object and different element types: the check applies
    // to the outermost value and leaves the contents alone.
    for (const char* value : {"null", "{}", R"({"labels":["x"],"n":{"deep":[1,"a"]}})"}) {
      SCOPED_TRACE(value);
      base::Status st = c.decodeIt(std::string(c.before) + value + c.after);
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful status.
      EXPECT_TRUE(st) << st.error().message();
    }
  }
}

// Text that is not JSON gives a SyntaxError, a different type from TypeError, so a caller can tell
// a broken body from a well-formed one with a wrong value. The cases are an empty body, a cut-off
// object, an HTML page and a trailing comma, which JSON forbids.
TEST(RecordDecode, MalformedBodyIsASyntaxError) {
  for (const char* body : {"", "{", "<html>oops</html>", R"({"id":"a",})"}) {
    SCOPED_TRACE(body);
    auto agent = decode<AgentConfig>(body);
    ASSERT_FALSE(agent);
    EXPECT_NE(base::as<base::json::SyntaxError>(agent.error()), nullptr);
  }
}

// A pipeline that is left out, null, or missing along with the whole workspace_config is absent;
// {} is a present pipeline with no stages. Code that asks has_value() therefore still has to cope
// with an empty stage list.
TEST(PlatformConfigDecode, PipelineAbsentNullOrEmpty) {
  struct Case {
    const char* body;
    bool hasPipeline;
  };
  const Case cases[] = {
      {R"({"workspace_config":{"max_rework_attempts":3}})", false},
      {R"({"workspace_config":{"pipeline_config":null}})", false},
      {R"({})", false},
      {R"({"workspace_config":{"pipeline_config":{}}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto cfg = decode<PlatformConfig>(c.body);
    ASSERT_TRUE(cfg) << cfg.error().message();
    // Fatal, because the next check dereferences the pipeline when the case expects one.
    // workspace_config itself is a plain member, so it can be read even after decoding {}.
    ASSERT_EQ(cfg->workspace_config.pipeline_config.has_value(), c.hasPipeline);
    if (c.hasPipeline) {
      EXPECT_TRUE(cfg->workspace_config.pipeline_config->stages.empty());
    }
  }
}

// Runs one body through the full depth of the configuration, from workspace_config down to a
// branch inside a branch. The checks sample members at the different levels and do not compare the
// record as a whole.
TEST(PlatformConfigDecode, FullPipeline) {
  auto cfg = decode<PlatformConfig>(R"({
    "agent_id": "a1", "team_roles": ["implement", "review"], "team_role": null,
    "board_id": "b9", "team_id": "t1",
    "prompt_configs": [{"slug": "impl", "stage": "implement", "resolved_content": "R",
                        "version": 4}],
    "workspace_config": {
      "max_rework_attempts": 3, "card_cooldown_hours": 1.5, "version": 7,
      "pipeline_config": {
        "version": 2, "merge_via_queue": true,
        "scheduling": {"priority_order": ["review", "implement"], "mode": "round_robin",
                       "max_consecutive": 2, "starvation_prevention": true,
                       "min_failure_backoff_seconds": 30},
        "stages": [{
          "role": "review",
          "discover": {"strategy": "column_scan", "column_type": "review",
                       "filters": {"labels": ["x"]}, "preconditions": ["pr_open"]},
          "claim": {"participant_role": "helper", "execution_action": "review_card"},
          "git": {"action": "checkout_pr_branch", "base_ref": "integration_branch"},
          "llm": {"enabled": true, "stage": "review", "tools": ["Read"], "model": "m"},
          "sensors": [{"name": "merge-conflict", "config": {"strict": true}, "on_fail": "reject"}],
          "on_success": {"conditional": true, "branches": {
            "approve": {"move_to_column_type": "done", "wake_roles": ["merge"]},
            "request_changes": {"move_to_column_type": "active", "create_review_note": true,
                                "branches": {"deeper": {"add_label": "nested"}}}}},
          "on_failure": {"add_label": "blocked"},
          "lifecycle": [{"name": "claim", "kind": "claim", "next": "run",
                         "branches": {"ok": "run"}, "params": {"a": 1}}]
        }]
      }
    }
  })");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->team_roles, (std::vector<std::string>{"implement", "review"}));
  // Sent as null, so it must come out absent, not as an empty string.
  EXPECT_FALSE(cfg->team_role);
  EXPECT_EQ(cfg->board_id, "b9");
  ASSERT_EQ(cfg->prompt_configs.size(), 1u);
  EXPECT_EQ(cfg->prompt_configs[0].resolved_content, "R");
  EXPECT_EQ(cfg->workspace_config.card_cooldown_hours, 1.5);
  ASSERT_TRUE(cfg->workspace_config.pipeline_config);
  // p and s refer into cfg, so cfg must stay alive and unchanged while they are in use.
  const PipelineConfig& p = *cfg->workspace_config.pipeline_config;
  EXPECT_TRUE(p.merge_via_queue);
  EXPECT_EQ(p.scheduling.mode, "round_robin");
  EXPECT_EQ(p.scheduling.min_failure_backoff_seconds, 30);
  ASSERT_EQ(p.stages.size(), 1u);
  const StageConfig& s = p.stages[0];
  // Both sides are parsed values, so the white space in the body above plays no part in the
  // comparison.
  EXPECT_EQ(s.discover.filters, base::json::Value::parse(R"({"labels":["x"]})"));
  // The body sends "integration_branch", so this also pins which position that entry has in
  // GitBaseRefs; reordering the list breaks the check.
  EXPECT_EQ(s.git.base_ref, GitBaseRefs[1]);
  EXPECT_EQ(s.sensors[0].config["strict"], true);
  ASSERT_TRUE(s.on_success.conditional);
  ASSERT_EQ(s.on_success.branches.size(), 2u);
  EXPECT_EQ(s.on_success.branches.at("approve").wake_roles, std::vector<std::string>{"merge"});
  const ActionDef& changes = s.on_success.branches.at("request_changes");
  EXPECT_TRUE(changes.create_review_note);
  // The branch request_changes has branches of its own, so decoding must go on below the first
  // level of branches.
  EXPECT_EQ(changes.branches.at("deeper").add_label, "nested");
  EXPECT_EQ(s.on_failure.add_label, "blocked");
  ASSERT_EQ(s.lifecycle.size(), 1u);
  EXPECT_EQ(s.lifecycle[0].branches.at("ok"), "run");
  EXPECT_EQ(s.lifecycle[0].params["a"], 1);
}

// Some empty members are left out and others are still written. A claim keeps execution_action as
// "" while its unset optional keys vanish; a pipeline keeps an empty stages list and a scheduling
// record full of defaults, yet drops merge_via_queue when it is false. Whole strings are compared,
// so member order and the lack of spaces count too.
TEST(PipelineEncode, OmittedWhenEmptyFieldsAreLeftOut) {
  struct Case {
    const char* name;
    // Encoded while the table is built, since the cases start from different record types; the
    // loop then only compares strings.
    std::string got;
    const char* want;
  };
  // In the full step, params goes in as z then b and comes out as {"b":2,"z":1}: a free-form value
  // is written sorted by name, whereas the members of the record follow their own fixed order.
  const Case cases[] = {
      {"bare lifecycle step", encode(LifecycleStep{.name = "a", .kind = "claim"}),
       R"({"name":"a","kind":"claim"})"},
      {"full lifecycle step",
       encode(LifecycleStep{.name = "a",
                            .kind = "llm",
                            .params = base::json::Value{{"z", 1}, {"b", 2}},
                            .next = "b",
                            .branches = {{"ok", "c"}},
                            .on_failure = "f"}),
       R"({"name":"a","kind":"llm","params":{"b":2,"z":1},"next":"b","branches":{"ok":"c"},"on_failure":"f"})"},
      {"claim without optional keys", encode(ClaimDef{.participant_role = "hero"}),
       R"({"participant_role":"hero","execution_action":""})"},
      {"config error without stage", encode(ConfigError{.code = "c", .message = "m"}),
       R"({"code":"c","message":"m"})"},
      {"pipeline without queue", encode(PipelineConfig{.version = 1}),
       R"({"version":1,"stages":[],"scheduling":{"priority_order":[],"mode":"","max_consecutive":0,"starvation_prevention":false,"min_failure_backoff_seconds":0}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// A declared kind wins, and only an empty one falls back to a default picked by stage name. So
// implement alone gives writes_code, but implement with a declared produces_decision gives
// produces_decision. A stage without a default gives an empty string, not an error.
TEST(LLMDef, EffectivePostProcessKind) {
  struct Case {
    const char* stage;
    const char* declared;
    const char* want;
  };
  const Case cases[] = {
      {"review", "", "produces_decision"},
      {"implement", "", "writes_code"},
      {"document", "", "writes_code"},
      {"research", "", ""},
      {"", "", ""},
      {"Review", "", ""},  // stage names are exact
      {"review", "produces_note", "produces_note"},
      {"research", "mutates_backlog", "mutates_backlog"},
      {"implement", "produces_decision", "produces_decision"},
  };
  for (const Case& c : cases) {
    // Stage names repeat in the table, so the trace joins both inputs: "review/" is the defaulted
    // case and "review/produces_note" the declared one.
    SCOPED_TRACE(std::string(c.stage) + "/" + c.declared);
    LLMDef llm{.stage = c.stage, .post_process_kind = c.declared};
    EXPECT_EQ(llm.EffectivePostProcessKind(), c.want);
  }
}

// Covers the optional repo in its three forms, left out, null and given, and reads members from
// the nested records around it.
TEST(Assignment, ResponseWithAndWithoutRepo) {
  auto bare = decode<NextAssignmentResponse>(R"({
    "card": {"id": "c1", "labels": ["x"]}, "board": {"id": "b1", "slug": "main"},
    "column": {"column_type": "active"}, "role": "implement", "stage_action": "implement",
    "reservation": {"id": "r1", "expires_at": "2026-01-01T00:00:00Z"},
    "context": {"plan": "S", "notes": "N"},
    "llm": {"provider": "claude", "tier": "high", "tool_policy": {"deny": ["Bash"]},
            "output_schema": "{\"type\":\"object\"}"}
  })");
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_FALSE(bare->repo);
  EXPECT_EQ(bare->card.id, "c1");
  EXPECT_EQ(bare->column.column_type, "active");
  EXPECT_EQ(bare->context.at("notes"), "N");
  EXPECT_EQ(bare->llm.tool_policy.deny, std::vector<std::string>{"Bash"});
  // The schema travels as text that happens to hold JSON. Decoding undoes the escaped quotes once
  // and leaves a string; it does not parse the inner object.
  EXPECT_EQ(bare->llm.output_schema, R"({"type":"object"})");
  EXPECT_EQ(bare->reservation.id, "r1");
  // An absent repo is left out on encoding too, not written as null. The quotes in the pattern
  // keep it from matching part of a longer name.
  EXPECT_EQ(encode(*bare).find("\"repo\""), std::string::npos);

  // The second body spells the key with a capital, so the case-blind match and the null rule are
  // tested together.
  for (const char* body : {R"({"repo":null})", R"({"Repo":null})"}) {
    auto nulled = decode<NextAssignmentResponse>(body);
    ASSERT_TRUE(nulled) << nulled.error().message();
    EXPECT_FALSE(nulled->repo) << body;
  }

  // Only the repo is sent here: the other members may be missing without failing the decode.
  auto withRepo = decode<NextAssignmentResponse>(
      R"({"repo": {"id": "g1", "url": "https://x/r.git", "integration_branch": "int"}})");
  ASSERT_TRUE(withRepo) << withRepo.error().message();
  ASSERT_TRUE(withRepo->repo);
  EXPECT_EQ(withRepo->repo->url, "https://x/r.git");
  EXPECT_EQ(withRepo->repo->integration_branch, "int");
}

// An unset member is left out, so a default request encodes to {} and not to empty strings.
// Designated initialisers must follow declaration order, and the output has the same order,
// role_override before board_id.
TEST(Assignment, RequestEncoding) {
  struct Case {
    NextAssignmentRequest req;
    const char* want;
  };
  const Case cases[] = {
      {{}, "{}"},
      {{.board_id = "b1"}, R"({"board_id":"b1"})"},
      {{.role_override = "review"}, R"({"role_override":"review"})"},
      {{.role_override = "review", .board_id = "b1"},
       R"({"role_override":"review","board_id":"b1"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(c.req), c.want);
}

// A card with just an id shows three ways to write an unset member: the override and the repo slug
// vanish, due_date becomes null and labels becomes an empty list.
TEST(CardEncode, OverrideAndRepoSlugOnlyWhenSet) {
  Card card{.id = "c1"};
  // Fragments are searched for instead of comparing the whole text, so a new Card member does not
  // disturb this test.
  std::string bare = encode(card);
  EXPECT_EQ(bare.find("budget_usd_override"), std::string::npos);
  EXPECT_EQ(bare.find("git_repo_slug"), std::string::npos);
  EXPECT_NE(bare.find(R"("due_date":null)"), std::string::npos);  // nullable, not omitted
  EXPECT_NE(bare.find(R"("labels":[])"), std::string::npos);

  card.budget_usd_override = 0.0;  // present: an explicit 0 is not "absent"
  card.git_repo_slug = "api";
  std::string set = encode(card);
  EXPECT_NE(set.find(R"("budget_usd_override":0)"), std::string::npos);
  EXPECT_NE(set.find(R"("git_repo_slug":"api")"), std::string::npos);

  // The round trip needs the explicit 0 to survive both directions; if either side took it for
  // absent, the cards would differ.
  auto back = decode<Card>(set);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, card);
}

TEST(HealthReportEncode, PortAndLoopFieldsOmittedWhenEmpty) {
  HealthReport r{.version = "1.0", .status = "idle"};
  std::string bare = encode(r);
  // The search pattern puts quotes around each key, so it matches a whole name and not a part of
  // one.
  for (const char* key :
       {"health_port", "loop_board_id", "loop_state", "loop_park_reason", "loop_parked_since"}) {
    EXPECT_EQ(bare.find(std::string("\"") + key + "\""), std::string::npos) << key;
  }
  // A cost of 0 is a figure to report and stays in the body, unlike an empty port.
  EXPECT_NE(bare.find(R"("discover_cost_usd":0)"), std::string::npos);

  r.health_port = 8080;
  r.loop_state = "running";
  std::string set = encode(r);
  EXPECT_NE(set.find(R"("health_port":8080)"), std::string::npos);
  EXPECT_NE(set.find(R"("loop_state":"running")"), std::string::npos);
}

// The heartbeat body goes out in the record's field order, every member set.
TEST(HealthReportEncode, FieldOrder) {
  // The lists take one state each: blocked_cards is present and empty, config_errors has one
  // entry, and sensor_catalog is absent, which is written as null and still keeps its place before
  // loop_board_id. The compiler holds these initialisers to declaration order, the order that the
  // string below expects.
  HealthReport r{.version = "1.4.0",
                 .go_version = "gcc 12",
                 .hostname = "h",
                 .started_at = "2026-01-02T03:04:05Z",
                 .uptime_seconds = 1,
                 .cards_processed = 2,
                 .cards_failed = 3,
                 .cards_skipped = 4,
                 .status = "idle",
                 .current_card_id = "c",
                 .current_board_id = "b",
                 .last_error = "e",
                 .last_error_at = "t",
                 .poll_interval = "30s",
                 .card_timeout = "1h0m0s",
                 .health_port = 8081,
                 .discover_cost_usd = 0.5,
                 .blocked_cards = std::vector<BlockedCardInfo>{},
                 .config_errors = std::vector<ConfigError>{{.code = "x", .message = "m"}},
                 .sensor_catalog = std::nullopt,
                 .loop_board_id = "lb",
                 .loop_state = "running",
                 .loop_park_reason = "p",
                 .loop_parked_since = "s"};
  // Adjacent literals join into one string with nothing between them, so the comma that ends a
  // piece is part of the expected JSON.
  EXPECT_EQ(encode(r),
            R"({"version":"1.4.0","go_version":"gcc 12","hostname":"h",)"
            R"("started_at":"2026-01-02T03:04:05Z","uptime_seconds":1,"cards_processed":2,)"
            R"("cards_failed":3,"cards_skipped":4,"status":"idle","current_card_id":"c",)"
            R"("current_board_id":"b","last_error":"e","last_error_at":"t",)"
            R"("poll_interval":"30s","card_timeout":"1h0m0s","health_port":8081,)"
            R"("discover_cost_usd":0.5,"blocked_cards":[],)"
            R"("config_errors":[{"code":"x","message":"m"}],"sensor_catalog":null,)"
            R"("loop_board_id":"lb","loop_state":"running","loop_park_reason":"p",)"
            R"("loop_parked_since":"s"})");
}

// The three lists are optional so that the report can tell "not known" from "known to be none": an
// absent list is written as null and a present empty one as []. Neither is left out of the body.
TEST(HealthReportEncode, ListsTellAbsentFromEmpty) {
  HealthReport absent;
  std::string a = encode(absent);
  // One fragment spans all three members, which also pins that they stand side by side in this
  // order.
  EXPECT_NE(a.find(R"("blocked_cards":null,"config_errors":null,"sensor_catalog":null)"),
            std::string::npos)
      << a;

  HealthReport empty;
  // emplace() makes the list present and empty. Assigning {} to the optional would leave it absent
  // and encode as null.
  empty.blocked_cards.emplace();
  empty.config_errors.emplace();
  empty.sensor_catalog.emplace();
  std::string e = encode(empty);
  EXPECT_NE(e.find(R"("blocked_cards":[],"config_errors":[],"sensor_catalog":[])"),
            std::string::npos)
      << e;

  HealthReport full;
  // rework_count and last_fail_at are not set here, yet the expected text shows them as 0 and "":
  // an entry is written with its empty members.
  full.blocked_cards = {{.card_id = "c1", .fail_count = 3, .cooldown_remaining = "1h0m0s"}};
  full.sensor_catalog = {
      {.name = "go-test", .kind = "computational", .default_config = base::json::Value::object()}};
  std::string f = encode(full);
  EXPECT_NE(f.find(R"("blocked_cards":[{"card_id":"c1","fail_count":3,"rework_count":0,)"
                   R"("last_fail_at":"","cooldown_remaining":"1h0m0s"}])"),
            std::string::npos)
      << f;
  // config_schema and description are left out when empty; default_config never is.
  EXPECT_NE(f.find(R"("sensor_catalog":[{"name":"go-test","kind":"computational",)"
                   R"("default_config":{}}])"),
            std::string::npos)
      << f;

  // Reading back must restore the same state: [] must not collapse into absent, and the members
  // left out of the catalog entry must return to the empty values they had.
  auto back = decode<HealthReport>(f);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, full);
  auto backEmpty = decode<HealthReport>(e);
  ASSERT_TRUE(backEmpty);
  EXPECT_EQ(*backEmpty, empty);
}

// Null makes completion_query and disabled_reason absent, while an empty reason is a value of its
// own, so testing for presence and testing for text give different answers.
TEST(BoardLoopDecode, NullableMembers) {
  // The raw literal contains a line break, which falls between two members, where JSON allows
  // white space.
  auto cfg = decode<BoardLoopConfig>(R"({"enabled":true,"completion_query":null,
      "disabled_reason":null,"budget_epoch":"2026-01-01T00:00:00Z","max_iterations":5})");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_TRUE(cfg->enabled);
  EXPECT_FALSE(cfg->completion_query);
  EXPECT_FALSE(cfg->disabled_reason);
  EXPECT_EQ(cfg->budget_epoch, "2026-01-01T00:00:00Z");

  auto done = decode<BoardLoopConfig>(
      R"({"completion_query":{"label":"ship","exclude_column_type":"done"},"disabled_reason":""})");
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->completion_query);
  EXPECT_EQ(done->completion_query->exclude_column_type, "done");
  EXPECT_EQ(done->disabled_reason, "");  // present and empty, not absent
}

// A null definition is absent. A given one keeps its text untrimmed, as the spaces in " S " show,
// and its content stays a free-form value that is read by name and position.
TEST(BoardContextDecode, DefinitionNullOrPresent) {
  auto none = decode<BoardContext>(R"({"definition":null})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->definition);
  auto some = decode<BoardContext>(R"({"definition":{"scope":" S ","content":{"goals":["g"]}}})");
  ASSERT_TRUE(some) << some.error().message();
  ASSERT_TRUE(some->definition);
  EXPECT_EQ(some->definition->scope, " S ");
  EXPECT_EQ(some->definition->content["goals"][0], "g");
}

}  // namespace
}  // namespace harbinet::keldra
