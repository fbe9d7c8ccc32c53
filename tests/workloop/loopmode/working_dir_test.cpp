// The per-board working directory: one plain name below the base directory, never a way
// out of it.
#include "workloop/loopmode/working_dir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace harbinet::workloop {
namespace {

namespace fs = std::filesystem;

TEST(LoopWorkingDir, MadeBelowTheBaseDirectory) {
  ::harbinet::testing::TempDir dir;
  // Nothing creates base first, so the call has to make the base, the loop directory and the
  // board's directory.
  const std::string base = dir.sub("base");
  auto made = loopWorkingDir(base, "board-7f3a");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, base + "/loop/board-7f3a");
  struct stat st {};
  ASSERT_EQ(stat(made->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Kept between iterations: a second call finds it and what is inside.
  fs::create_directories(*made + "/notes");
  auto again = loopWorkingDir(base, "board-7f3a");
  ASSERT_TRUE(again);
  EXPECT_TRUE(fs::is_directory(*again + "/notes"));
}

TEST(LoopWorkingDir, RefusesBoardIDsThatAreNoPlainName) {
  ::harbinet::testing::TempDir dir;
  const std::string base = dir.sub("base");
  // The explicit length 3 keeps the NUL byte inside the id. Without it the string would end at the
  // NUL and become "a", which is a plain name.
  const std::string ids[] = {
      "", ".", "..", "../etc", "a/b", "/abs", "a\\b", std::string("a\0b", 3), "tab\there"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    auto made = loopWorkingDir(base, id);
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().message().find("invalid board id"), std::string::npos)
        << made.error().message();
  }
  EXPECT_FALSE(fs::exists(dir.sub("etc")));
  // The id is checked before anything is made: after all the refusals not even the shared loop
  // directory exists.
  EXPECT_FALSE(fs::exists(dir.sub("base/loop")));
}

TEST(LoopWorkingDir, RefusesALinkThatLeadsOutOfTheBase) {
  ::harbinet::testing::TempDir dir;
  const std::string base = dir.sub("base");
  fs::create_directories(base);
  fs::create_directories(dir.sub("elsewhere"));
  struct Case {
    std::string name;
    std::string link;
    std::string target;
  };
  // The link stands once for the directory all boards share and once for the board's own, so
  // checking only the last part of the path would miss the first case.
  const Case cases[] = {
      {"the loop directory", base + "/loop", dir.sub("elsewhere")},
      {"the board's own directory", base + "/loop/b1", dir.sub("elsewhere")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left. remove_all deletes a link itself and does not follow it,
    // so elsewhere survives.
    fs::remove_all(base + "/loop");
    fs::create_directories(fs::path(c.link).parent_path());
    fs::create_directory_symlink(c.target, c.link);
    auto made = loopWorkingDir(base, "b1");
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().message().find("outside the git base directory"), std::string::npos)
        << made.error().message();
    // The refusal has to come before any directory is made: with loop linked to elsewhere, making
    // loop/b1 first would leave b1 in there.
    EXPECT_TRUE(fs::is_empty(dir.sub("elsewhere")));
  }
}

}  // namespace
}  // namespace harbinet::workloop
