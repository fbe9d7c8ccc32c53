/*
 * Pins down where the runner configuration is looked for and where it is saved by default. Search
 * candidates come from the home and working directory passed as arguments plus XDG_CONFIG_HOME,
 * while ConfigHome and the default path read HOME from the environment. The last test feeds both
 * routes the same home and requires the same answer.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/locations.h"
#include "testing/temp_dir.h"

namespace harbinet::config {
namespace {

using testing::ScopedEnv;
using Strings = std::vector<std::string>;

// The order is the search order: working directory, its configs subdirectory, then the
// configuration home. XDG_CONFIG_HOME counts only if it is absolute after trimming, and trimming
// includes the no-break space and the ideographic space. An empty or relative directory
// contributes no candidate, so the list can be empty.
TEST(Locations, CandidatePaths) {
  struct Case {
    std::string name;
    std::optional<std::string> xdg;
    std::string home, wd;
    Strings want;
  };
  const Case cases[] = {
      {"home only",
       std::nullopt,
       "/home/u",
       "/work",
       {"/work/runner.yaml", "/work/configs/runner.yaml", "/home/u/.config/harbinet/runner.yaml"}},
      {"XDG wins, trimmed",
       "  /xdg  ",
       "/home/u",
       "/work",
       {"/work/runner.yaml", "/work/configs/runner.yaml", "/xdg/harbinet/runner.yaml"}},
      {"XDG trimmed of Unicode blanks too",
       "\u00a0/xdg\u3000",
       "/home/u",
       "",
       {"/xdg/harbinet/runner.yaml"}},
      {"blank XDG falls back to home",
       " ",
       "/home/u",
       "",
       {"/home/u/.config/harbinet/runner.yaml"}},
      {"unknown working directory",
       std::nullopt,
       "/home/u",
       "",
       {"/home/u/.config/harbinet/runner.yaml"}},
      {"relative XDG is ignored",
       "rel/xdg",
       "/home/u",
       "",
       {"/home/u/.config/harbinet/runner.yaml"}},
      {"relative entries are dropped", std::nullopt, "rel-home", "rel-wd", {}},
      {"nothing known", std::nullopt, "", "", {}},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(configCandidatePaths(c.home, c.wd), c.want) << c.name;
  }
}

// Each block is a scope of its own, so its variables are restored before the next block sets
// others.
TEST(Locations, ConfigHomeAndDefaultPath) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
    EXPECT_EQ(ConfigHome(), "/xdg/harbinet");
    EXPECT_EQ(defaultConfigPath(), "/xdg/harbinet/runner.yaml");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(ConfigHome(), "/home/u/.config/harbinet");
    EXPECT_EQ(defaultConfigPath(), "/home/u/.config/harbinet/runner.yaml");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(ConfigHome(), "/home/u/.config/harbinet");
  }
  {
    // With neither variable set there is no configuration home, and the default path becomes a
    // bare runner.yaml relative to the working directory.
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(ConfigHome(), "");
    EXPECT_EQ(defaultConfigPath(), "runner.yaml");
  }
}

// The candidate list and the default file must name the same configuration home, or the
// wizard would save where the doctor never looks.
TEST(Locations, CandidatesAndDefaultAgreeOnTheHome) {
  struct Case {
    std::optional<std::string> xdg, home;
  };
  const Case cases[] = {
      {std::nullopt, "/home/u"},       {"/xdg", "/home/u"},   {" /xdg\t", "/home/u"},
      {"rel/xdg", "/home/u"},          {"", "/home/u"},       {"   ", "/home/u"},
      {"/xdg", std::nullopt},          {"rel", std::nullopt}, {std::nullopt, std::nullopt},
      {"\u00a0/xdg\u3000", "/home/u"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    // The empty working directory removes the first two candidates, leaving at most the one under
    // the configuration home.
    const Strings candidates = configCandidatePaths(c.home.value_or(""), "");
    const std::string label = c.xdg.value_or("(unset)") + " / " + c.home.value_or("(unset)");
    // Without a home the two sides differ by design: the default path is the relative runner.yaml,
    // while the candidate list holds no relative entries. Comparing them would fail, so the case
    // ends here.
    if (ConfigHome().empty()) {
      EXPECT_TRUE(candidates.empty()) << label;
      continue;
    }
    ASSERT_EQ(candidates.size(), 1u) << label;
    EXPECT_EQ(candidates[0], defaultConfigPath()) << label;
    EXPECT_EQ(candidates[0], ConfigHome() + "/runner.yaml") << label;
  }
}

}  // namespace
}  // namespace harbinet::config
