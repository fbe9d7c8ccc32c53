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
      {"relative entries are dropped", std::nullopt, "rel-home", "rel-wd", {}},
      {"nothing known", std::nullopt, "", "", {}},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(configCandidatePaths(c.home, c.wd), c.want) << c.name;
  }
}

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
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(ConfigHome(), "");
    EXPECT_EQ(defaultConfigPath(), "runner.yaml");
  }
}

}  // namespace
}  // namespace harbinet::config
