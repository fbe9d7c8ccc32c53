/*
 * Tests the lookup of a program by name in a small tree of files, with the working directory or
 * PATH set by scope guards. A bare name is searched in the directories of the list passed in, or
 * of the PATH variable when there is none. A name with a slash is taken as a path and just
 * checked. The two ways fail differently: the search gives ErrNotFound, the check an error that
 * does not match it.
 */
#include "base/look_path.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace harbinet::base {
namespace {

using harbinet::testing::ScopedEnv;
using harbinet::testing::TempDir;
using harbinet::testing::WriteFile;

// Runs the test body with the current directory set to dir, as an agent's work tree would be.
class ScopedCwd {
 public:
  // old_ is read before the body changes directory, or there would be nothing to return to.
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  // Also runs when a failed ASSERT returns early, so later tests do not start in the wrong place.
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // a/tool is not executable, b/tool is a directory, c/tool is the program; cwd/tool is a
    // planted program in the current directory.
    WriteFile(dir_.sub("a/tool"), "#!/bin/sh\n", 0644);
    std::filesystem::create_directories(dir_.sub("b/tool"));
    WriteFile(dir_.sub("c/tool"), "#!/bin/sh\n", 0755);
    WriteFile(dir_.sub("cwd/tool"), "#!/bin/sh\n", 0755);
    WriteFile(dir_.sub("cwd/plain"), "data\n", 0644);
  }

  TempDir dir_;
};

TEST_F(LookPathTest, SearchesAbsoluteDirectoriesOfPath) {
  ScopedCwd cwd(dir_.sub("cwd"));
  std::string a = dir_.sub("a"), b = dir_.sub("b"), c = dir_.sub("c");
  const std::string notFound = "exec: \"tool\": executable file not found in $PATH";
  struct Case {
    std::string name;
    std::string path;
    std::string want;  // empty: not found
  };
  // The current directory holds a runnable tool, so the dot, empty and ../cwd entries would find
  // it if they were searched. In the first row a fails for its mode 0644 and b for being a
  // directory, which leaves c.
  std::vector<Case> cases = {
      {"skips non-executable file and directory", a + ":" + b + ":" + c, c + "/tool"},
      {"trailing slash on a directory", c + "/", c + "/tool"},
      {"dot is never searched", ".:" + a, ""},
      {"empty entry is never searched", ":" + a + "::", ""},
      {"relative entry is never searched", "../cwd", ""},
      {"empty PATH", "", ""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto got = look_path("tool", t.path);
    if (t.want.empty()) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), notFound);
      EXPECT_TRUE(is(got.error(), ErrNotFound));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, t.want);
    }
  }
}

TEST_F(LookPathTest, NameWithSlashIsOnlyChecked) {
  ScopedCwd cwd(dir_.sub("cwd"));
  std::string dirTool = dir_.sub("b/tool");
  struct Case {
    std::string name;
    std::string error;  // empty: found as given
  };
  // The list passed below is c, which has a tool of its own, yet ./tool comes back as written.
  std::vector<Case> cases = {
      {"./tool", ""},
      {dir_.sub("c/tool"), ""},
      {"./missing", "exec: \"./missing\": stat ./missing: no such file or directory"},
      {"./plain", "exec: \"./plain\": permission denied"},
      {dirTool, "exec: \"" + dirTool + "\": permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = look_path(c.name, dir_.sub("c"));
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.name);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_FALSE(is(got.error(), ErrNotFound));
    }
  }
}

TEST_F(LookPathTest, UsesTheRunnersPathAndQuotesOddNames) {
  ScopedEnv path("PATH", dir_.sub("c"));
  auto found = look_path("tool");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, dir_.sub("c/tool"));

  auto empty = look_path("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "exec: \"\": executable file not found in $PATH");

  // The quote and the line feed are escaped, so the message stays on one line.
  auto odd = look_path("a\"b\n");
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().message(), "exec: \"a\\\"b\\n\": executable file not found in $PATH");

  // Without PATH the search fails and does not fall back on a default list.
  ScopedEnv unset("PATH", std::nullopt);
  EXPECT_FALSE(look_path("tool").has_value());
}

}  // namespace
}  // namespace harbinet::base
