/*
 * Checks how a run finds its configuration: flags resolve to a path, a profile loads with warnings
 * about the variables it overrides, and the default root comes from the environment. The fixture
 * gives a test its own temporary root and clears the three KELDRA variables, so settings on the
 * machine cannot change a result. Tests save profiles through the Store and then call the
 * resolving functions with the same root string, so the two sides meet on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "profile/profile.h"
#include "testing/temp_dir.h"

namespace harbinet::profile {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

class ResolveTest : public ::testing::Test {
 protected:
  ResolveTest() : root_(dir_.sub("home")), store_(root_) {}
  // Members are initialised in this order, not in the order of the constructor's list: dir_ must
  // exist before root_ takes a path from it, and store_ needs root_.
  TempDir dir_;
  std::string root_;
  Store store_;
  ScopedEnv key_{"KELDRA_API_KEY", std::nullopt};
  ScopedEnv url_{"KELDRA_API_URL", std::nullopt};
  ScopedEnv ws_{"KELDRA_WORKSPACE", std::nullopt};
};

TEST_F(ResolveTest, RunConfigPathFromTheFlags) {
  ASSERT_TRUE(store_.Save("acme", {}, "", ""));
  struct Case {
    std::string config, profile, want;
  };
  const Case cases[] = {
      {"", "", ""},
      {"/etc/runner.yaml", "", "/etc/runner.yaml"},
      {"rel/runner.yaml", "", "rel/runner.yaml"},
      {"", "acme", root_ + "/profiles/acme/runner.yaml"},
  };
  for (const auto& c : cases) {
    // Only the last case needs the profile saved above. A -config path comes back as given,
    // relative or not, and no flags at all give an empty path rather than an error.
    auto path = ResolveRunConfigPath(root_, c.config, c.profile);
    ASSERT_TRUE(path.has_value()) << path.error().message();
    EXPECT_EQ(*path, c.want);
  }
}

TEST_F(ResolveTest, BothFlagsConflictWithoutTouchingTheDisk) {
  // A legacy file that any look at the store would migrate.
  WriteFile(fs::path(root_) / "runner.yaml", "legacy\n");
  auto path = ResolveRunConfigPath(root_, "/etc/runner.yaml", "acme");
  ASSERT_FALSE(path.has_value());
  EXPECT_TRUE(base::is(path.error(), ErrConflictingFlags));
  EXPECT_EQ(path.error().message(), "-config and -profile are mutually exclusive");
  EXPECT_FALSE(fs::exists(fs::path(root_) / "profiles"));
}

TEST_F(ResolveTest, ProfileErrorsPassThrough) {
  auto missing = ResolveRunConfigPath(root_, "", "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::is(missing.error(), ErrProfileNotFound));
  // A name that would climb out of the profiles directory is reported as invalid, not as missing.
  auto invalid = ResolveProfileConfigPath(root_, "../escape");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(base::is(invalid.error(), ErrInvalidName));
  EXPECT_EQ(invalid.error().message(), "invalid profile name: \"../escape\"");
}

TEST_F(ResolveTest, ProfileConfigPathNeedsTheProfileButNotTheFile) {
  fs::create_directories(fs::path(root_) / "profiles/empty");
  auto path = ResolveProfileConfigPath(root_, "empty");
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, root_ + "/profiles/empty/runner.yaml");
}

// A warning needs a non-empty value on both sides and a difference between them. With acme pinning
// the workspace pws, a variable of pws gives none, other gives one and an empty one gives none.
// The profile partial pins no key or URL, so setting those two is silent. Several warnings come in
// the order key, URL, workspace.
TEST_F(ResolveTest, LoadForRunWarnsAboutEachOverriddenVariable) {
  ASSERT_TRUE(store_.Save("acme", {"pkey", "https://p", "pws"}, "", ""));
  ASSERT_TRUE(store_.Save("partial", {"", "", "pws"}, "", ""));
  struct Case {
    std::string name;
    std::string profile;
    std::optional<std::string> key, url, workspace;
    std::vector<std::string> want;
  };
  const auto warn = [](const std::string& var, const std::string& profile) {
    return "ignoring " + var + " from the environment: profile \"" + profile +
           "\" pins a different value";
  };
  const Case cases[] = {
      {"nothing set", "acme", {}, {}, {}, {}},
      {"same workspace", "acme", {}, {}, "pws", {}},
      {"other workspace", "acme", {}, {}, "other", {warn("KELDRA_WORKSPACE", "acme")}},
      {"empty variable", "acme", "", "", "", {}},
      {"all three, in order",
       "acme",
       "ekey",
       "https://e",
       "ews",
       {warn("KELDRA_API_KEY", "acme"), warn("KELDRA_API_URL", "acme"),
        warn("KELDRA_WORKSPACE", "acme")}},
      {"profile without a key pins nothing", "partial", "ekey", "https://e", {}, {}},
  };
  for (const auto& c : cases) {
    // These shadow nothing in the fixture by name but act on the same variables; they end with the
    // iteration and are set afresh for the next case.
    ScopedEnv key("KELDRA_API_KEY", c.key);
    ScopedEnv url("KELDRA_API_URL", c.url);
    ScopedEnv ws("KELDRA_WORKSPACE", c.workspace);
    auto run = LoadForRun(root_, c.profile);
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_EQ(run->Profile.Name, c.profile);
    EXPECT_EQ(run->Warnings, c.want) << c.name;
  }
  auto missing = LoadForRun(root_, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::is(missing.error(), ErrProfileNotFound));
}

TEST(DefaultRoot, FollowsXDGThenHome) {
  {
    // Surrounding spaces are trimmed before the value is used.
    ScopedEnv xdg("XDG_CONFIG_HOME", " /xdg ");
    EXPECT_EQ(DefaultRoot(), "/xdg/harbinet");
  }
  // An empty, blank or relative value counts as unset, and the lookup falls back to .config under
  // HOME.
  for (const char* ignored : {"", "  ", "relative/xdg"}) {
    ScopedEnv xdg("XDG_CONFIG_HOME", ignored);
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(DefaultRoot(), "/home/u/.config/harbinet") << ignored;
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(DefaultRoot(), "");
    // With no home the store works relative to the working directory.
    EXPECT_EQ(Store(DefaultRoot()).ConfigPath("p"), "profiles/p/runner.yaml");
  }
}

}  // namespace
}  // namespace harbinet::profile
