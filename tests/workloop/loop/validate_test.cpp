/*
 * Checks which errors the validation of a pipeline configuration reports. Most tests take one
 * stage that passes, change a field or two and compare the full list of errors, so code, message,
 * stage and order all count. validateStage gets a single stage and the set of known roles from the
 * caller, while validatePipelineConfig works out the roles from the stages it is given. A small
 * sensor catalog with one name takes the place of a real registry.
 */
#include "workloop/loop/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace harbinet::workloop {
namespace {

using keldra::ConfigError;
using Errors = std::vector<ConfigError>;

// A stage that passes every check.
keldra::StageConfig goodStage(std::string role = "implementer") {
  keldra::StageConfig s;
  s.role = std::move(role);
  // What is left unset here, such as the post-process kind, the failure action and the sensors,
  // passes when empty. A case can therefore add one of these without having to repair anything
  // else.
  s.discover.strategy = "unassigned_or_rework";
  s.claim.participant_role = "hero";
  s.git.action = "create_branch";
  s.llm.enabled = true;
  // A name is required while the LLM is on. "implement" is also the one stage that accepts
  // approval, so the approval case needs to set nothing but the flag.
  s.llm.stage = "implement";
  s.on_success.move_to_column_type = "review";
  return s;
}

keldra::PipelineConfig pipelineOf(std::vector<keldra::StageConfig> stages) {
  // Scheduling keeps its defaults; a test that needs a priority order sets it on the returned
  // value.
  keldra::PipelineConfig p;
  p.stages = std::move(stages);
  return p;
}

// Answers true for "go-test" and false for any other name. This is not the same as an empty
// SensorCatalog, which turns the sensor check off.
const SensorCatalog kCatalog = [](std::string_view name) { return name == "go-test"; };

// Gives the failure message one line per error; an empty list gives an empty string.
std::string describe(const Errors& errs) {
  std::string out;
  for (const ConfigError& e : errs) out += e.code + " [" + e.stage + "] " + e.message + "\n";
  return out;
}

TEST(SortedNonEmpty, SortsAndDropsTheEmptyValue) {
  constexpr std::string_view vocabulary[] = {"none", "", "create_branch", "checkout_pr_branch"};
  // The order is by character: "checkout_pr_branch" comes before "create_branch" because h sorts
  // before r. The empty value leaves no double space behind.
  EXPECT_EQ(sortedNonEmpty(vocabulary), "[checkout_pr_branch create_branch none]");
  // No values still give the brackets, so a message never ends in a blank.
  EXPECT_EQ(sortedNonEmpty({}), "[]");
}

TEST(ValidateStage, OneProblemPerCase) {
  struct Case {
    std::string name;
    // Applied to a fresh good stage, so a case states just its difference from one that passes.
    std::function<void(keldra::StageConfig&)> change;
    // Empty when the changed stage must pass.
    Errors want;
  };
  // The third field of each expected error is the role of the stage, which is the default role of
  // goodStage.
  const std::string r = "implementer";
  const Case cases[] = {
      {"a good stage", [](keldra::StageConfig&) {}, {}},
      {"empty discover strategy",
       [](keldra::StageConfig& s) { s.discover.strategy = ""; },
       {{"unknown_discover_strategy",
         R"(stage "implementer": unknown discover.strategy "" (expected one of [column_scan unassigned_or_rework]))",
         r}}},
      {"unknown claim role",
       [](keldra::StageConfig& s) { s.claim.participant_role = "sidekick"; },
       {{"unknown_claim_role",
         R"(stage "implementer": unknown claim.participant_role "sidekick" (expected one of [helper hero]))",
         r}}},
      {"git action none passes", [](keldra::StageConfig& s) { s.git.action = "none"; }, {}},
      {"empty git action passes", [](keldra::StageConfig& s) { s.git.action = ""; }, {}},
      {"git action merge",
       [](keldra::StageConfig& s) { s.git.action = "merge"; },
       {{"unknown_git_action",
         R"(stage "implementer": unknown git.action "merge" (expected one of [checkout_integration_head checkout_pr_branch create_branch none] or empty))",
         r}}},
      {"unknown post-process kind on a custom stage",
       [](keldra::StageConfig& s) {
         // The custom stage name adds no error of its own. Once a kind is set, even an unknown
         // one, the name no longer has to be one of document, implement and review, so the kind is
         // the single complaint.
         s.llm.stage = "triage";
         s.llm.post_process_kind = "writes_poems";
       },
       {{"unknown_post_process_kind",
         R"(stage "implementer": llm.post_process_kind "writes_poems" is not a known kind (expected one of [mutates_backlog produces_decision produces_note writes_code] or empty))",
         r}}},
      {"custom stage with a known kind and the LLM on passes",
       [](keldra::StageConfig& s) {
         // The known kind is what makes "triage" acceptable; the next case has the same name
         // without a kind and fails.
         s.llm.stage = "triage";
         s.llm.post_process_kind = "produces_decision";
       },
       {}},
      {"LLM on, no kind, unknown stage",
       [](keldra::StageConfig& s) { s.llm.stage = "triage"; },
       {{"unknown_llm_stage",
         R"(stage "implementer": llm.stage "triage" is invalid when llm.enabled=true (expected one of [document implement review], or set llm.post_process_kind for a custom stage))",
         r}}},
      {"LLM on, no kind, empty stage",
       [](keldra::StageConfig& s) { s.llm.stage = ""; },
       {{"unknown_llm_stage",
         R"(stage "implementer": llm.stage "" is invalid when llm.enabled=true (expected one of [document implement review], or set llm.post_process_kind for a custom stage))",
         r}}},
      {"LLM on, a kind, empty stage",
       [](keldra::StageConfig& s) {
         // A kind lifts the limit on which names are allowed, but not the need for a name. The
         // message therefore lists no stages, unlike the one for an empty stage without a kind.
         s.llm.stage = "";
         s.llm.post_process_kind = "produces_note";
       },
       {{"unknown_llm_stage",
         R"(stage "implementer": llm.stage must be non-empty when llm.enabled=true)", r}}},
      {"LLM off with an unknown stage",
       [](keldra::StageConfig& s) {
         // Turning the LLM off does not turn the name check off. It only makes the empty name
         // valid, as the message says and the next case shows.
         s.llm.enabled = false;
         s.llm.stage = "triage";
       },
       {{"unknown_llm_stage",
         R"(stage "implementer": llm.stage "triage" is not a known stage (expected one of [document implement review] or empty))",
         r}}},
      {"LLM off without a stage passes",
       [](keldra::StageConfig& s) {
         s.llm.enabled = false;
         s.llm.stage = "";
       },
       {}},
      {"approval on review",
       [](keldra::StageConfig& s) {
         // "review" is a known stage, so approval is all that is reported.
         s.llm.stage = "review";
         s.llm.approval_enabled = true;
       },
       {{"approval_not_supported_for_custom_stage",
         R"(stage "implementer": llm.approval_enabled=true is only wired for stage "implement" (got "review"). Approval flow is not plumbed into custom stages; remove approval_enabled or set stage to "implement".)",
         r}}},
      {"approval on implement passes",
       [](keldra::StageConfig& s) { s.llm.approval_enabled = true; },
       {}},
      {"review stage that writes code",
       [](keldra::StageConfig& s) {
         // The kind is known, so this is not an unknown kind but a clash: the review stage accepts
         // produces_decision.
         s.llm.stage = "review";
         s.llm.post_process_kind = "writes_code";
       },
       {{"mismatched_post_process_kind",
         R"(stage "implementer": llm.post_process_kind "writes_code" disagrees with legacy stage "review" (expected "produces_decision"). The specialized "review" path would run and its output silently discarded — rename the stage or align the kind.)",
         r}}},
      {"document stage that writes code passes",
       [](keldra::StageConfig& s) {
         // The kind that clashes with review in the case above agrees with document.
         s.llm.stage = "document";
         s.llm.post_process_kind = "writes_code";
       },
       {}},
      {"move to blocked",
       [](keldra::StageConfig& s) { s.on_success.move_to_column_type = "blocked"; },
       {{"invalid_move_to_column_type",
         R"(stage "implementer": on_success.move_to_column_type "blocked" is not a known column type (expected one of [active backlog done review] or empty))",
         r}}},
      {"waking an unknown role, empty wake roles skipped",
       [](keldra::StageConfig& s) {
         // The empty entry is skipped and "reviewer" is in the known set below, which leaves
         // "ghost". The known roles in the message come out sorted.
         s.on_failure.wake_roles = {"", "reviewer", "ghost"};
       },
       {{"invalid_wake_role",
         R"(stage "implementer": on_failure.wake_roles references unknown role "ghost" (known: [implementer reviewer]))",
         r}}},
      {"a branch two levels deep reports its path",
       [](keldra::StageConfig& s) {
         // Indexing creates both branches. "retry" has nothing set and passes; the check then goes
         // down into "escalate" and adds ".branches." and the name at each level, so the message
         // names the exact place.
         s.on_failure.branches["retry"].branches["escalate"].move_to_column_type = "limbo";
       },
       {{"invalid_move_to_column_type",
         R"(stage "implementer": on_failure.branches.retry.branches.escalate.move_to_column_type "limbo" is not a known column type (expected one of [active backlog done review] or empty))",
         r}}},
      {"an unregistered sensor; unnamed sensors skipped",
       [](keldra::StageConfig& s) {
         // "go-test" is in the catalog and the empty name is skipped, so one error remains, for
         // "lint".
         s.sensors = {{.name = "go-test"}, {.name = ""}, {.name = "lint"}};
       },
       {{"unknown_sensor_name",
         R"(stage "implementer": sensor "lint" is not in the registered catalog)", r}}},
  };
  // Given by the caller, so "reviewer" counts as known although no such stage exists in this test.
  const std::set<std::string> known = {"implementer", "reviewer"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keldra::StageConfig stage = goodStage();
    c.change(stage);
    Errors got = validateStage(known, kCatalog, stage);
    EXPECT_EQ(got, c.want) << describe(got);
  }
}

TEST(ValidateStage, ChecksComeInTheirOrder) {
  keldra::StageConfig s = goodStage("x");
  // Breaks many checks at once to fix the order of the reports. The stage name stays "review", a
  // known one, so that the approval check and the kind check can both fail. The kind "?" is then
  // reported twice: as unknown, and as not matching review.
  s.discover.strategy = "?";
  s.claim.participant_role = "?";
  s.git.action = "?";
  s.llm.post_process_kind = "?";
  s.llm.stage = "review";
  s.llm.approval_enabled = true;
  // Success is checked before failure. Both give the same code, which is why it stands twice in
  // the expected list.
  s.on_success.move_to_column_type = "?";
  s.on_failure.move_to_column_type = "?";
  s.sensors = {{.name = "?"}};
  std::vector<std::string> codes;
  // Compares codes alone; the message texts are fixed by the cases of the test above.
  for (const ConfigError& e : validateStage({"x"}, kCatalog, s)) codes.push_back(e.code);
  EXPECT_EQ(codes, (std::vector<std::string>{
                       "unknown_discover_strategy", "unknown_claim_role", "unknown_git_action",
                       "unknown_post_process_kind", "approval_not_supported_for_custom_stage",
                       "mismatched_post_process_kind", "invalid_move_to_column_type",
                       "invalid_move_to_column_type", "unknown_sensor_name"}));
}

TEST(ValidateStage, SensorNamesGoUncheckedWithoutACatalog) {
  keldra::StageConfig s = goodStage();
  // kCatalog would report this name.
  s.sensors = {{.name = "anything"}};
  EXPECT_EQ(validateStage({"implementer"}, SensorCatalog{}, s), Errors{});
}

TEST(ValidatePipelineConfig, DuplicateRolesAndUnknownPriorityRoles) {
  keldra::StageConfig second = goodStage();
  // The second stage repeats the default role and also has an error of its own, so the test can
  // tell whether a duplicate is still examined.
  second.discover.strategy = "";
  keldra::PipelineConfig p = pipelineOf({goodStage(), second, goodStage("reviewer")});
  // "reviewer" is a role of the pipeline and the empty entry is skipped, which leaves "auditor".
  // The stage field of that error holds the unknown role itself, as no stage is to blame.
  p.scheduling.priority_order = {"reviewer", "", "auditor"};
  Errors got = validatePipelineConfig(kCatalog, p);
  Errors want = {
      {"duplicate_stage_role", R"(duplicate stage role "implementer")", "implementer"},
      // The second stage of a role still goes through the stage checks.
      {"unknown_discover_strategy",
       R"(stage "implementer": unknown discover.strategy "" (expected one of [column_scan unassigned_or_rework]))",
       "implementer"},
      {"priority_order_unknown_role",
       R"(scheduling.priority_order references unknown role "auditor" (known: [implementer reviewer]))",
       "auditor"},
  };
  EXPECT_EQ(got, want) << describe(got);
}

TEST(ValidatePipelineConfig, RolesOfLaterStagesAreKnownToEarlierActions) {
  keldra::StageConfig first = goodStage();
  // "reviewer" comes later in the list, so all roles have to be collected before the first stage
  // is checked.
  first.on_success.wake_roles = {"reviewer"};
  EXPECT_EQ(validatePipelineConfig(kCatalog, pipelineOf({first, goodStage("reviewer")})), Errors{});
}

}  // namespace
}  // namespace harbinet::workloop
