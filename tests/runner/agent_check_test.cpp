/*
 * Checks two decisions about an agent's identity: whether its settings allow a run in a given
 * workspace, and how a failed login is explained. The first is a table where a null expected text
 * means success; the second compares the returned error with the cause that went in.
 */
#include "runner/agent_check.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "runner/authenticate.h"

namespace harbinet::runner {
namespace {

// A null agent stands for a plain user and passes, and an empty list of workspaces restricts
// nothing. Deactivation is reported ahead of a workspace mismatch when both apply.
TEST(ValidateAgentConfig, Table) {
  auto agent = [](bool active, std::vector<std::string> allowed) {
    keldra::AgentConfig a;
    a.name = "Builder";
    a.is_active = active;
    a.allowed_workspaces = std::move(allowed);
    return a;
  };
  struct Case {
    const char* name;
    std::optional<keldra::AgentConfig> agent;
    const char* slug;
    const char* wantErr;  // null: passes
  };
  const Case cases[] = {
      {"plain user", std::nullopt, "acme", nullptr},
      {"no restriction", agent(true, {}), "acme", nullptr},
      {"allowed", agent(true, {"x", "acme"}), "acme", nullptr},
      {"deactivated wins over workspace", agent(false, {"other"}), "acme",
       "agent \"Builder\" is deactivated on the platform"},
      {"not allowed", agent(true, {"a", "b"}), "acme",
       "workspace \"acme\" not in agent's allowed_workspaces [a b]"},
      {"case-sensitive", agent(true, {"Acme"}), "acme",
       "workspace \"acme\" not in agent's allowed_workspaces [Acme]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = validateAgentConfig(c.agent ? &*c.agent : nullptr, c.slug);
    if (c.wantErr == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.wantErr);
    }
  }
}

TEST(ExplainAuthFailure, NamesAnUnexpandedPlaceholderAndKeepsTheCause) {
  const base::Error cause("resolving identity: keldra API error (HTTP 401): no");
  base::Error placeholder = explainAuthFailure(cause, "${KELDRA_API_KEY}");
  EXPECT_EQ(placeholder.message(),
            "the API key is the unexpanded placeholder \"${KELDRA_API_KEY}\": set "
            "KELDRA_API_KEY or run with -profile: resolving identity: keldra API error (HTTP "
            "401): no");
  // The longer text wraps the cause, so code that tests for the original error still finds it.
  EXPECT_TRUE(base::is(placeholder, cause));
  base::Error real = explainAuthFailure(cause, "kld_real_key");
  // A key that is not a placeholder gets the very same error back, with nothing added.
  EXPECT_TRUE(real.sameAs(cause));
}

}  // namespace
}  // namespace harbinet::runner
