/*
 * Exercises the lookup helpers of LLMConfig and the placeholder recogniser purely in memory. Each
 * test sets fields directly on an LLMConfig, or passes a string, so neither YAML parsing nor
 * validation takes part. What is pinned down is mainly the handling of empty, missing and
 * duplicate entries.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"

namespace harbinet::config {
namespace {

using Strings = std::vector<std::string>;

TEST(LLMConfig, SuspendFallbacks) {
  struct Case {
    double threshold;
    int64_t passes;
    double wantThreshold;
    int64_t wantPasses;
  };
  const Case cases[] = {
      {0, 0, 0.9, 5},
      {-0.5, -1, 0.9, 5},
      {0.75, 3, 0.75, 3},
      {1.2, 1, 1.2, 1},
  };
  for (const auto& c : cases) {
    LLMConfig l;
    l.BudgetSuspendThreshold = c.threshold;
    l.BudgetSuspendMaxPasses = c.passes;
    EXPECT_DOUBLE_EQ(l.SuspendThreshold(), c.wantThreshold) << c.threshold;
    EXPECT_EQ(l.SuspendMaxPasses(), c.wantPasses) << c.passes;
  }
}

// The order is default provider, extras, then tiers, and the first occurrence wins. In the tiers
// case a and b come first, fast adds c and d, and slow adds only e.
TEST(LLMConfig, ProviderSet) {
  struct Case {
    std::string name;
    std::string provider;
    Strings extra;
    std::map<std::string, Strings> tiers;
    Strings want;
  };
  const Case cases[] = {
      {"defaults", "claude-cli", {}, {}, {"claude-cli"}},
      {"duplicates and empty entries dropped",
       "codex-cli",
       {"claude-cli", "codex-cli", ""},
       {},
       {"codex-cli", "claude-cli"}},
      {"no default provider", "", {"", "b"}, {}, {"b"}},
      {"tiers after the extras, list order kept",
       "a",
       {"b"},
       {{"fast", {"c", "a", "d"}}, {"slow", {"", "b", "e"}}},
       {"a", "b", "c", "d", "e"}},
      {"nothing at all", "", {}, {}, {}},
  };
  for (const auto& c : cases) {
    LLMConfig l;
    l.Provider = c.provider;
    l.ExtraProviders = c.extra;
    l.TierProviders = c.tiers;
    EXPECT_EQ(l.ProviderSet(), c.want) << c.name;
  }
}

// An entry stored under the empty tier name is never returned; asking for "" gives no providers,
// as an unknown tier does.
TEST(LLMConfig, ProvidersForTier) {
  LLMConfig l;
  l.TierProviders = {{"fast", {"codex-cli", "claude-cli"}}, {"", {"never"}}};
  EXPECT_EQ(l.ProvidersForTier("fast"), (Strings{"codex-cli", "claude-cli"}));
  EXPECT_EQ(l.ProvidersForTier("slow"), Strings{});
  EXPECT_EQ(l.ProvidersForTier(""), Strings{});
}

// An override that is present but empty counts as none, so review falls back to Model just like
// the unlisted document.
TEST(LLMConfig, ModelForPhase) {
  LLMConfig l;
  l.Model = "sonnet";
  l.ModelOverrides = {{"implement", "opus"}, {"review", ""}};
  EXPECT_EQ(l.ModelForPhase("implement"), "opus");
  EXPECT_EQ(l.ModelForPhase("review"), "sonnet");
  EXPECT_EQ(l.ModelForPhase("document"), "sonnet");
  EXPECT_EQ(l.ModelForPhase(""), "sonnet");
}

// Apart from surrounding blanks, the whole text must be a single reference whose name does not
// start with a digit. A key that merely contains a dollar sign, such as kld_abc$DEF, is therefore
// still a real key.
TEST(Placeholder, RecognisesUnexpandedReferences) {
  struct Case {
    std::string key;
    bool want;
  };
  const Case cases[] = {
      {"${KELDRA_API_KEY}", true},
      {"$KELDRA_API_KEY", true},
      {" ${X} ", true},
      {"${_a1}", true},
      {"$a", true},
      {"${}", false},
      {"$", false},
      {"${1X}", false},
      {"${KELDRA_API_KEY", false},
      {"$KELDRA-KEY", false},
      {"kld_abc$DEF", false},
      {"", false},
      {"${A}${B}", false},
      {"sk-${X}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUnexpandedPlaceholder(c.key), c.want) << c.key;
}

}  // namespace
}  // namespace harbinet::config
