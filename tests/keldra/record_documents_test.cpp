// Every platform record as the platform sends it, every member set: decoding and encoding
// it again must give the same bytes, so each member name, its kind and its place in the
// record are pinned; and members that are left out when empty must disappear when empty.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "keldra/records.h"

namespace harbinet::keldra {
namespace {

using nlohmann::json;

// Decodes text into T and encodes it again.
template <class T>
base::Result<std::string> recode(std::string_view text) {
  // T can't be deduced from the text, so each caller names it, and the instantiations all share
  // one signature. That is what lets a table hold them side by side.
  auto value = base::json::decode<T>(text);
  // The decode error is handed on unchanged, so a failing test can print which part of the
  // document was refused. The value may only be dereferenced once this check has passed.
  if (!value) return base::fail(value.error());
  return base::json::encode(*value);
}

using Recode = std::function<base::Result<std::string>(std::string_view)>;

// Every document is one line of compact JSON with its members in the order the encoder must write
// them. Spaces or a line break inside a raw literal would become part of the text and break the
// byte comparison, so long documents are split into adjacent literals, which join with nothing
// between them.
const std::string kUser =
    R"({"id":"u1","email":"ada@example.com","name":"Ada","avatar_url":"https://x/a.png","created_at":"2026-01-02T03:04:05Z"})";
const std::string kTeam = R"({"team_id":"t1","team_name":"Core","role":"engineer"})";
// Adjacent literals are joined before + is applied, so this is one long literal, then kTeam, then
// the closing brace. Strings at namespace scope in one file are initialised from top to bottom, so
// a document must stand below every document it embeds; otherwise it would read a string not yet
// constructed.
const std::string kAgent =
    R"({"id":"a1","name":"builder","agent_type":"claude_code","description":"d","is_active":true,)"
    R"("allowed_workspaces":["demo"],"allowed_actions":["cards.write"],"max_requests_per_minute":30,)"
    R"("budget_usd":25.5,"api_key_prefix":"kld_agen","last_seen_at":"2026-01-02T03:04:05Z",)"
    R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-02T00:00:00Z","team_membership":)" +
    kTeam + "}";
const std::string kWorkspace = R"({"id":"ws1","name":"Demo","slug":"demo"})";
const std::string kBoard = R"({"id":"b1","workspace_id":"ws1","name":"Runner","slug":"runner"})";
const std::string kColumn =
    R"({"id":"b1-review","name":"Review","position":3,"column_type":"review"})";
// The slashes in url must come back bare. JSON also permits them escaped with a backslash, but
// that spelling would differ in bytes.
const std::string kGitRepo =
    R"({"id":"r1","name":"Runner","slug":"runner","url":"/srv/git/runner.git","default_branch":"main",)"
    R"("provider":"gitea","require_branch_protection":true})";
const std::string kParticipant = R"({"user_id":"u1","agent_id":"a1","role":"hero"})";
// position is 2048.5 so that a member read as a whole number would lose its half and fail.
// Fractions throughout these documents, such as 1.75, 25.5 and 0.125, are exact in binary, so
// rounding can't disturb the written digits.
const std::string kCard =
    R"({"id":"c1","column_id":"b1-review","column_type":"review","board_id":"b1","title":"T",)"
    R"("description":"D","card_type":"feature","priority":"high","position":2048.5,)"
    R"("due_date":"2026-02-01","status":"open","labels":["feature","needs-reconcile"],)"
    R"("participants":[)" +
    kParticipant +
    R"(],"created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-02T00:00:00Z",)"
    R"("budget_usd_override":1.75,"git_repo_slug":"runner"})";
const std::string kVerdict =
    R"({"decision":"approve","note_id":"n1","created_at":"2026-01-02T00:00:00Z"})";
const std::string kReviewNote =
    R"({"id":"n1","title":"Review: c1 — approve","content":"ok","created_at":"2026-01-02T00:00:00Z"})";
const std::string kExecution = R"({"id":"e1","agent_id":"a1","status":"running"})";
const std::string kApproval =
    R"({"id":"ap1","status":"rejected","category":"deploy","risk_score":7,)"
    R"("action_description":"push to main","decision_reason":"too risky","expires_at":"2026-01-03T00:00:00Z"})";
// The figures agree with each other: 25 less 12.5 leaves 12.5, which is 50 percent. Whole amounts
// must be written as 25 and 50, with no trailing .0, while 12.5 keeps its fraction.
const std::string kBudget =
    R"({"budget_usd":25,"spent_usd":12.5,"remaining_usd":12.5,"percentage_used":50,"is_exceeded":false})";
// The {{.CardID}} placeholder is plain text to the codec and must survive unexpanded, next to
// resolved_content, which carries the filled-in form.
const std::string kPrompt =
    R"({"id":"p1","slug":"implement","stage":"implement","agent_type":"claude_code",)"
    R"("team_role":"implement","content":"Do {{.CardID}}","resolved_content":"Do it","version":3})";
const std::string kScheduling =
    R"({"priority_order":["review","implement"],"mode":"priority","max_consecutive":3,)"
    R"("starvation_prevention":true,"min_failure_backoff_seconds":60})";
// filters mixes a boolean with a list of strings, so its values can't all be decoded as one fixed
// kind.
const std::string kDiscover =
    R"({"strategy":"column_scan","column_type":"review","column_type_exclude":"done",)"
    R"("filters":{"allow_self_participant":false,"include_label":["x","y"]},"preconditions":["pr_open"]})";
const std::string kClaim =
    R"({"participant_role":"helper","execution_action":"review_card","pipeline_role":"reviewer","log_verb":"reviewing"})";
const std::string kGit =
    R"({"action":"create_branch","branch_prefix":"card/","create_pr":true,"force_push_on_rework":true,"base_ref":"integration_branch"})";
const std::string kLLM =
    R"({"enabled":true,"stage":"review","post_process_kind":"produces_decision","tools":["Read"],)"
    R"("inject_directives":true,"approval_enabled":true,"provider":"codex","model":"gpt-5",)"
    R"("use_minimal_prompt_when_unauthored":true})";
const std::string kSensor =
    R"({"name":"go_test","config":{"packages":["./..."]},"on_pass":"continue","on_fail":"rework"})";
// kActionLeaf and kAction are opposites member by member: whatever is set in one is empty or false
// in the other. Together they show each member in both states, and since both round trips compare
// bytes, empty strings, lists and objects must be written out. A new member should be added to
// both with opposite values.
const std::string kActionLeaf =
    R"({"move_to_column_type":"done","stay_in_column":false,"unassign":true,"wake_roles":["document"],)"
    R"("add_label":"reviewed","remove_label":"needs-review","cleanup_review_notes":true,)"
    R"("create_review_note":true,"append_learning":true,"unassign_self":true,"conditional":false,"branches":{}})";
// An action can hold further actions under branches. This one nests the leaf under approve, so the
// record is decoded through itself one level deep.
const std::string kAction =
    R"({"move_to_column_type":"","stay_in_column":true,"unassign":false,"wake_roles":[],"add_label":"",)"
    R"("remove_label":"","cleanup_review_notes":false,"create_review_note":false,"append_learning":false,)"
    R"("unassign_self":false,"conditional":true,"branches":{"approve":)" +
    kActionLeaf + "}}";
// branches here maps an outcome to a step name, unlike the branches of an action, which map to
// whole actions. It also vanishes when empty, whereas an action writes {}.
const std::string kStep =
    R"({"name":"claim","kind":"claim","params":{"role":"hero"},"next":"work","branches":{"fail":"park"},"on_failure":"park"})";
// One stage gathers the documents above it, so a change to any of them also changes the expected
// text here and in the pipeline, workspace and platform documents that embed this one in turn.
const std::string kStage = R"({"role":"review","discover":)" + kDiscover + R"(,"claim":)" + kClaim +
                           R"(,"git":)" + kGit + R"(,"llm":)" + kLLM + R"(,"sensors":[)" + kSensor +
                           R"(],"on_success":)" + kAction + R"(,"on_failure":)" + kActionLeaf +
                           R"(,"lifecycle":[)" + kStep + "]}";
const std::string kPipeline = R"({"version":2,"stages":[)" + kStage + R"(],"scheduling":)" +
                              kScheduling + R"(,"merge_via_queue":true})";
const std::string kWorkspaceConfig =
    R"({"max_rework_attempts":3,"card_cooldown_hours":1.5,"commit_message_template":"{{.CardTitle}}",)"
    R"("pr_description_template":"Card {{.CardID}}","version":4,"pipeline_config":)" +
    kPipeline + "}";
// Spending of 30.25 against a budget of 25 would leave -5.25, but the document carries
// remaining_usd as 0 with budget_exceeded true. The round trip must keep that 0 as it is.
const std::string kPlatformConfig =
    R"({"agent_id":"a1","name":"builder","agent_type":"claude_code","is_active":true,)"
    R"("max_requests_per_minute":30,"budget_usd":25,"spent_usd":30.25,"remaining_usd":0,)"
    R"("budget_exceeded":true,"team_id":"t1","team_role":"review","team_roles":["implement","review"],)"
    R"("board_id":"b1","prompt_configs":[)" +
    kPrompt + R"(],"workspace_config":)" + kWorkspaceConfig + "}";
const std::string kConfigError =
    R"({"code":"unknown_role","message":"stage names role x","stage":"review"})";
// This is not kGitRepo cut short: slug comes before name here, and integration_branch exists only
// in this form, so the two documents can't stand in for each other.
const std::string kAssignmentRepo =
    R"({"id":"r1","slug":"runner","name":"Runner","url":"/srv/git/runner.git","default_branch":"main","integration_branch":"develop"})";
// output_schema is a string that happens to contain JSON, while tool_policy is a real object. In a
// raw literal the backslashes are actual characters, so the encoder must escape the inner quotes
// again in exactly this way.
const std::string kAssignmentLLM =
    R"({"provider":"claude","model":"opus","tier":"premium","prompt_slug":"implement",)"
    R"("tool_policy":{"deny":["WebFetch"]},"output_schema":"{\"type\":\"object\"}"})";
const std::string kNextRequest = R"({"role_override":"implement","board_id":"b1"})";
// board and column are short forms written out by hand. kBoard and kColumn don't fit because they
// carry workspace_id and position as well.
const std::string kNext = R"({"card":)" + kCard +
                          R"(,"board":{"id":"b1","slug":"runner","name":"Runner"},)"
                          R"("column":{"id":"b1-review","name":"Review","column_type":"review"},)"
                          R"("repo":)" +
                          kAssignmentRepo +
                          R"(,"role":"implement","stage_action":"implement_card",)"
                          R"("reservation":{"id":"res1","expires_at":"2026-01-02T00:10:00Z"},)"
                          R"("context":{"ci":"green","design":"see card"},"llm":)" +
                          kAssignmentLLM + "}";
// In completion_query, label stands before exclude_column_type. An encoder that sorted the keys
// would swap them and fail the byte comparison.
const std::string kLoopConfig =
    R"({"enabled":true,"provider":"claude","model":"opus","system_prompt":"s","loop_prompt":"l",)"
    R"("tools":["Read"],"max_iterations":10,"iteration_delay_seconds":5,"iteration_timeout_seconds":600,)"
    R"("budget_usd":20,"max_consecutive_failures":3,"max_blocked_on_human":2,"starvation_policy":"always_run",)"
    R"("completion_query":{"label":"done-by-loop","exclude_column_type":"done"},"disabled_reason":"paused",)"
    R"("version":7,"updated_at":"2026-01-02T00:00:00Z","budget_epoch":"2026-01-01T00:00:00Z"})";
const std::string kReadiness =
    R"({"ready_count":4,"blocked_count":1,"awaiting_merge_count":2,"review_open_pr_count":3,"actionable":true})";
const std::string kLoopStatus =
    R"({"state":"running","enabled":true,"disabled_reason":"","park_reason":"waiting","actionable":true,)"
    R"("has_inflight_iteration":true,"last_iteration_at":"2026-01-02T00:00:00Z","last_iteration_status":"completed",)"
    R"("bound_agent_count":2,"alive_agent_count":1,"spent_usd":3.5,"budget_usd":20})";
const std::string kLoopHistory =
    R"({"iteration_count":12,"spent_usd":4.25,"budget_epoch":"2026-01-01T00:00:00Z"})";
const std::string kBlocked =
    R"({"card_id":"c1","fail_count":3,"rework_count":1,"last_fail_at":"2026-01-02T00:00:00Z","cooldown_remaining":"59m12s"})";
const std::string kSensorEntry =
    R"({"name":"go_test","kind":"test","default_config":{"timeout":"5m"},)"
    R"("config_schema":{"type":"object"},"description":"runs go test"})";
// Durations travel as text, so "1h0m0s" must keep its zero parts and not shrink to "1h", while
// uptime_seconds is a plain number.
const std::string kHealth =
    R"({"version":"1.2.3","go_version":"gcc 12","hostname":"h","started_at":"2026-01-01T00:00:00Z",)"
    R"("uptime_seconds":3600,"cards_processed":5,"cards_failed":1,"cards_skipped":2,"status":"working",)"
    R"("current_card_id":"c1","current_board_id":"b1","last_error":"boom","last_error_at":"2026-01-01T00:30:00Z",)"
    R"("poll_interval":"30s","card_timeout":"1h0m0s","health_port":8081,"discover_cost_usd":0.125,)"
    R"("blocked_cards":[)" +
    kBlocked + R"(],"config_errors":[)" + kConfigError + R"(],"sensor_catalog":[)" + kSensorEntry +
    R"(],"loop_board_id":"b1","loop_state":"parked","loop_park_reason":"budget",)"
    R"("loop_parked_since":"2026-01-01T01:00:00Z"})";
const std::string kBoardNote =
    R"({"id":"n2","title":"Read me","content":"Use tabs","pinned":true})";
// content is free-form: one entry is a list of strings and another a number, and both kinds must
// survive.
const std::string kBoardContext =
    R"({"definition":{"scope":"The runner","content":{"constraints":["no globals"],"scope_notes":1}}})";

// One row of the table that both tests walk. The record type is hidden behind recode, so a single
// loop can treat unrelated records alike.
struct Doc {
  const char* record;
  Recode recode;
  std::string text;
  // Members left out when empty, each with the empty value that must make it disappear.
  std::vector<std::pair<std::string, json>> omitted = {};
};

// A record is covered only if it has a row here. omitted names members at the top level of that
// record; those of a nested record belong in the nested record's own row. A row without the list
// still takes part in the second test, where every member must then come back.
std::vector<Doc> documents() {
  return {
      {"User", recode<User>, kUser},
      {"TeamMembership", recode<TeamMembership>, kTeam},
      {"AgentConfig", recode<AgentConfig>, kAgent},
      {"Workspace", recode<Workspace>, kWorkspace},
      {"Board", recode<Board>, kBoard},
      {"BoardColumn", recode<BoardColumn>, kColumn},
      {"GitRepo", recode<GitRepo>, kGitRepo},
      {"CardParticipant", recode<CardParticipant>, kParticipant},
      {"Card", recode<Card>, kCard, {{"budget_usd_override", nullptr}, {"git_repo_slug", ""}}},
      {"CardVerdict", recode<CardVerdict>, kVerdict},
      {"ReviewNote", recode<ReviewNote>, kReviewNote},
      {"Execution", recode<Execution>, kExecution},
      {"ApprovalStatus", recode<ApprovalStatus>, kApproval},
      {"BudgetStatus", recode<BudgetStatus>, kBudget},
      {"PromptConfig", recode<PromptConfig>, kPrompt},
      {"SchedulingDef", recode<SchedulingDef>, kScheduling},
      {"DiscoverDef", recode<DiscoverDef>, kDiscover, {{"preconditions", json::array()}}},
      {"ClaimDef", recode<ClaimDef>, kClaim, {{"pipeline_role", ""}, {"log_verb", ""}}},
      {"GitDef", recode<GitDef>, kGit, {{"base_ref", ""}}},
      {"LLMDef",
       recode<LLMDef>,
       kLLM,
       {{"post_process_kind", ""},
        {"provider", ""},
        {"model", ""},
        {"use_minimal_prompt_when_unauthored", false}}},
      {"SensorDef", recode<SensorDef>, kSensor, {{"on_pass", ""}, {"on_fail", ""}}},
      {"ActionDef", recode<ActionDef>, kAction},
      {"LifecycleStep",
       recode<LifecycleStep>,
       kStep,
       {{"params", json::object()},
        {"next", ""},
        {"branches", json::object()},
        {"on_failure", ""}}},
      {"StageConfig", recode<StageConfig>, kStage, {{"lifecycle", json::array()}}},
      {"PipelineConfig", recode<PipelineConfig>, kPipeline, {{"merge_via_queue", false}}},
      {"WorkspaceConfigData", recode<WorkspaceConfigData>, kWorkspaceConfig},
      {"PlatformConfig", recode<PlatformConfig>, kPlatformConfig},
      {"ConfigError", recode<ConfigError>, kConfigError, {{"stage", ""}}},
      {"NextAssignmentRequest",
       recode<NextAssignmentRequest>,
       kNextRequest,
       {{"role_override", ""}, {"board_id", ""}}},
      {"AssignmentRepo", recode<AssignmentRepo>, kAssignmentRepo, {{"integration_branch", ""}}},
      {"AssignmentLLM", recode<AssignmentLLM>, kAssignmentLLM},
      {"NextAssignmentResponse", recode<NextAssignmentResponse>, kNext, {{"repo", nullptr}}},
      {"BoardLoopConfig", recode<BoardLoopConfig>, kLoopConfig},
      {"LoopReadiness", recode<LoopReadiness>, kReadiness},
      {"LoopStatus", recode<LoopStatus>, kLoopStatus},
      {"LoopHistory", recode<LoopHistory>, kLoopHistory},
      {"BlockedCardInfo", recode<BlockedCardInfo>, kBlocked},
      {"SensorManifestEntry",
       recode<SensorManifestEntry>,
       kSensorEntry,
       {{"config_schema", json::object()}, {"description", ""}}},
      {"HealthReport",
       recode<HealthReport>,
       kHealth,
       {{"health_port", 0},
        {"loop_board_id", ""},
        {"loop_state", ""},
        {"loop_park_reason", ""},
        {"loop_parked_since", ""}}},
      {"BoardNote", recode<BoardNote>, kBoardNote},
      {"BoardContext", recode<BoardContext>, kBoardContext},
  };
}

TEST(RecordDocuments, DecodeThenEncodeGivesTheSameBytes) {
  for (const Doc& d : documents()) {
    SCOPED_TRACE(d.record);
    // The strings are compared, not parsed values, so member order, number spelling and escaping
    // all count.
    auto again = d.recode(d.text);
    // A failed ASSERT ends the whole test, leaving later records unchecked, whereas a mismatch
    // under EXPECT is reported and the loop goes on. The trace names the record in either case.
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, d.text);
  }
}

TEST(RecordDocuments, OmittedWhenEmptyMembersDisappear) {
  for (const Doc& d : documents()) {
    SCOPED_TRACE(d.record);
    const json full = json::parse(d.text);
    // Two copies part ways here: emptied is the input, with the listed members present but empty,
    // and want is the expected result, with them gone. For ConfigError, stage becomes "" in the
    // first and is erased from the second, leaving code and message.
    json emptied = full;
    json want = full;
    for (const auto& [key, empty] : d.omitted) {
      // Guards against a misspelled key in the table. Assigning to it below would add a new member
      // and erasing it would do nothing, so the test could pass without having tried the real
      // member.
      ASSERT_TRUE(full.contains(key)) << key;
      emptied[key] = empty;
      want.erase(key);
    }
    // nlohmann::json keeps object keys sorted, so this text lists members alphabetically and the
    // decoder has to accept them in an order other than the record's own.
    auto again = d.recode(emptied.dump());
    ASSERT_TRUE(again) << again.error().message();
    const json got = json::parse(*again);
    // Both sides are parsed, so order plays no part here; the first test is the one that pins it.
    EXPECT_EQ(got, want);
    // And only those: every other member is written even when it is empty.
    for (const auto& [key, value] : full.items()) {
      // With an empty omitted list this is false for each key, so every member is required to be
      // present.
      const bool omittable =
          std::ranges::any_of(d.omitted, [&](const auto& o) { return o.first == key; });
      // Checking key by key puts the name of the missing or surplus member in the failure message,
      // where the comparison above prints two whole objects.
      EXPECT_EQ(got.contains(key), !omittable) << key;
    }
  }
}

}  // namespace
}  // namespace harbinet::keldra
