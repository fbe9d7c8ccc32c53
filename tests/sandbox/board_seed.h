// A platform with a pipeline, a board full of cards in every situation discovery meets,
// and three agents, for the tests of the sandbox's work rules.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "testing/sandbox.h"

namespace harbinet::sandbox_test {

// Three agent keys and one JSON seed describe a small platform, and a fixture starts a new sandbox
// from that seed before a test body runs. A test sends one of the key constants as its bearer
// token and so acts as the seeded agent holding that key. The started sandbox sits in an optional,
// which tests reach through sb(). Since the sandbox is started anew per test, a test may claim,
// move or finish cards without disturbing the next one.
inline constexpr char kWorkKey1[] = "kld_agent_one_0123456789";
// The seed spells the keys out again, because a raw string literal cannot refer to a constant.
// Change a key in both places, or the agent's calls carry a key the seed does not hold.
inline constexpr char kWorkKey2[] = "kld_agent_two_0123456789";
// This agent is seeded with an id and a key alone: no team roles, no workspace list, no budget.
inline constexpr char kIdleKey[] = "kld_agent_idle_0123456789";

// Cards of board b1, in board order:
//   backlog: low, urgent (repo "api", context), blocked-label (parked), wontfix (excluded by
//            the implement stage's filter), waiting (depends on open-dep), theirs (held by
//            agent-2)
//   active:  open-dep          review: review-mine (agent-1's), review-other (agent-2's)
//   done:    shipped
inline constexpr char kWorkSeed[] = R"({
  "users": [{"id": "user-ada", "name": "Ada"}],
  "workspaces": [
    {"id": "ws", "slug": "demo",
     "workspace_config": {"pipeline_config": {"stages": [
       {"role": "implement",
        "discover": {"strategy": "unassigned_or_rework", "column_type": "backlog",
                     "filters": {"exclude_label": "wontfix"}},
        "claim": {"participant_role": "hero", "execution_action": "implement_card"},
        "llm": {"enabled": true, "stage": "implement", "provider": "claude", "model": "sonnet"}},
       {"role": "review",
        "discover": {"strategy": "column_scan", "column_type": "review"},
        "claim": {"participant_role": "helper", "execution_action": "review_card"},
        "llm": {"enabled": true, "stage": "review"}}]}},
     "assignment_llm": {"review": {"tier": "premium", "tool_policy": {"deny": ["Bash"]},
                                   "output_schema": "{}"}},
     "boards": [{
       "id": "b1", "columns": ["backlog", "active", "review", "done", "blocked"],
       "repos": [
         {"id": "r-web", "slug": "web", "url": "https://git.example/web.git",
          "integration_branch": "develop"},
         {"id": "r-api", "slug": "api", "url": "https://git.example/api.git",
          "default_branch": "trunk", "provider": "gitea"}],
       "cards": [
         {"id": "low", "column_type": "backlog", "priority": "low", "title": "Low"},
         {"id": "urgent", "column_type": "backlog", "priority": "urgent", "title": "Urgent",
          "git_repo_slug": "api", "context": {"ci": "green"}},
         {"id": "blocked-label", "column_type": "backlog", "priority": "urgent",
          "labels": ["blocked"]},
         {"id": "wontfix", "column_type": "backlog", "priority": "urgent", "labels": ["wontfix"]},
         {"id": "waiting", "column_type": "backlog", "priority": "urgent",
          "depends_on": ["open-dep"]},
         {"id": "theirs", "column_type": "backlog", "priority": "urgent",
          "participants": [{"agent_id": "agent-2", "role": "hero"}]},
         {"id": "open-dep", "column_type": "active", "priority": "medium"},
         {"id": "review-mine", "column_type": "review",
          "participants": [{"agent_id": "agent-1", "role": "hero"}]},
         {"id": "review-other", "column_type": "review", "labels": ["needs-review"],
          "participants": [{"agent_id": "agent-2", "role": "hero"}]},
         {"id": "shipped", "column_type": "done", "priority": "high"}]}]},
    {"id": "ws-other", "slug": "other", "boards": [{"id": "b9", "columns": ["backlog"]}]}
  ],
  "agents": [
    {"id": "agent-1", "api_key": "kld_agent_one_0123456789", "team_roles": ["implement", "review"],
     "budget_usd": 1, "spent_usd": 0.25,
     "prompt_configs": [{"slug": "impl-v2", "stage": "implement", "team_role": "implement"}]},
    {"id": "agent-2", "api_key": "kld_agent_two_0123456789", "team_roles": ["review"],
     "allowed_workspaces": ["demo"], "board_id": "b1"},
    {"id": "agent-idle", "api_key": "kld_agent_idle_0123456789"}
  ]
})";

// A sandbox seeded with kWorkSeed for each test.
class WorkSandboxTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes GoogleTest skip the test body, so a failed start is reported once
  // with its message and no test goes on with an empty sb_.
  void SetUp() override {
    auto started = testing::Sandbox::Start({.seed_json = kWorkSeed});
    ASSERT_TRUE(started) << started.error().message();
    sb_.emplace(std::move(*started));
  }
  // Valid only after SetUp has passed, since dereferencing an empty optional is undefined
  // behaviour.
  testing::Sandbox& sb() { return *sb_; }

  // Optional because the sandbox comes from Start, which can fail, and so cannot be built along
  // with the fixture. It is destroyed with the fixture.
  std::optional<testing::Sandbox> sb_;
};

}  // namespace harbinet::sandbox_test
