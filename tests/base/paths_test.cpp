/*
 * Tests the path helpers on two levels. The first tests work on path text and the environment:
 * lexical cleaning and joining, absolute paths, tilde expansion and the home and config
 * directories. The ResolveExistingPrefix tests then run on a real tree with symbolic links. The
 * working directory and the environment belong to the whole process, so they are changed through
 * scope guards.
 */
#include "base/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "testing/temp_dir.h"

namespace harbinet::base {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Moves into a directory for one scope, so a failing assertion cannot leave the process
// elsewhere.
class ScopedCwd {
 public:
  // The old directory is saved in the initialiser, before the body moves away from it.
  explicit ScopedCwd(const fs::path& dir) : before_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(before_); }

 private:
  fs::path before_;
};

TEST(Paths, CleanFollowsLexicalRules) {
  struct Case {
    std::string_view in, want;
  };
  // A .. removes the element before it, is kept when a relative path has none left, and is dropped
  // at the root. In abc/def/../../../ghi two of them use up def and abc and the third stays,
  // giving ../ghi. Names such as ... and ..a are ordinary elements.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"a/b/", "a/b"},
      {"/a/b/", "/a/b"},
      {"a/b/..", "a"},
      {"a/../..", ".."},
      {"../a/../../b", "../../b"},
      {"/..", "/"},
      {"/../a/../..", "/"},
      {"a/..", "."},
      {"./a", "a"},
      {"a/.../b", "a/.../b"},
      {"..a/b..", "..a/b.."},
      {"/a/b/../../c/./d//", "/c/d"},
      {"abc/def/../../../ghi", "../ghi"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.want) << "clean(\"" << c.in << "\")";
}

TEST(Paths, JoinSkipsEmptyAndNeverRestartsAtAbsolute) {
  EXPECT_EQ(join("/a", "/b"), "/a/b");
  EXPECT_EQ(join("a", "", "b/"), "a/b");
  // Empty parts alone give an empty string, unlike clean(""), which gives a dot.
  EXPECT_EQ(join("", ""), "");
  EXPECT_EQ(join("", "/x"), "/x");
  // The joined text is cleaned as a whole, so a .. in a later part can remove an element of an
  // earlier one.
  EXPECT_EQ(join("/etc/harbinet", "../runner.yaml"), "/etc/runner.yaml");
  EXPECT_EQ(join("a", ".."), ".");
  EXPECT_EQ(join(std::string("dir"), std::string_view("f")), "dir/f");
}

TEST(Paths, AbsoluteUsesWorkingDirectory) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  struct Case {
    std::string_view in;
    std::string want;
  };
  // An empty path means the working directory itself, and a path that is already absolute is still
  // cleaned.
  const Case cases[] = {
      {"", dir.path().string()},
      {"x/../y", dir.sub("y")},
      {"/already//abs/", "/already/abs"},
      {"..", dir.path().parent_path().string()},
  };
  for (const auto& c : cases) {
    auto got = absolute(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(Paths, ExpandTilde) {
  ScopedEnv home("HOME", "/home/op");
  struct Case {
    std::string_view in, want;
  };
  // The tilde has to be the whole first element, so ~user/x and a/~/b are left alone. An empty
  // path stays empty and does not become a dot.
  const Case cases[] = {
      {"~", "/home/op"},
      {"~/", "/home/op"},
      {"~/mcp//config.json", "/home/op/mcp/config.json"},
      {"~user/x", "~user/x"},
      {"a/~/b", "a/~/b"},
      {"/abs/path", "/abs/path"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = expand_tilde(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(Paths, ExpandTildeWithoutHome) {
  ScopedEnv home("HOME", std::nullopt);
  auto got = expand_tilde("~/x");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "expanding \"~/x\": $HOME is not defined");
  // A path that does not need the home directory still works.
  EXPECT_EQ(expand_tilde("/x").value(), "/x");
  // The path is quoted with escapes, so an odd one cannot garble the message.
  got = expand_tilde("~/a\"b\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "expanding \"~/a\\\"b\\n\": $HOME is not defined");
}

TEST(Paths, ExpandTildeAloneIsHomeAsWritten) {
  ScopedEnv home("HOME", "/home/op/");
  // A lone tilde gives HOME untouched, with its trailing slash, whereas a longer path is joined
  // and cleaned.
  EXPECT_EQ(expand_tilde("~").value(), "/home/op/");
  EXPECT_EQ(expand_tilde("~/x").value(), "/home/op/x");
}

TEST(Paths, HomeAndConfigHome) {
  struct Case {
    const char* name;
    std::optional<std::string> home, xdg;
    // No value here means that the call has to fail.
    std::optional<std::string> wantHome, wantConfig;
  };
  // XDG_CONFIG_HOME is trimmed and has to be absolute; if it is not, .config under the home
  // directory is taken. HOME matters just for that fallback, so an absolute value works without
  // it. An empty HOME counts as undefined.
  const Case cases[] = {
      {"home only", "/home/op", std::nullopt, "/home/op", "/home/op/.config"},
      {"xdg absolute", "/home/op", "/xdg/conf", "/home/op", "/xdg/conf"},
      {"xdg trimmed", "/home/op", "  /xdg/conf \n", "/home/op", "/xdg/conf"},
      {"xdg blank", "/home/op", "   ", "/home/op", "/home/op/.config"},
      {"xdg relative ignored", "/home/op", "rel/conf", "/home/op", "/home/op/.config"},
      {"xdg without home", std::nullopt, "/xdg/conf", std::nullopt, "/xdg/conf"},
      {"empty home", "", std::nullopt, std::nullopt, std::nullopt},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    auto h = home_dir();
    auto cfg = config_home();
    if (c.wantHome) {
      ASSERT_TRUE(h.has_value()) << c.name;
      EXPECT_EQ(*h, *c.wantHome) << c.name;
    } else {
      ASSERT_FALSE(h.has_value()) << c.name;
      EXPECT_EQ(h.error().message(), "$HOME is not defined") << c.name;
    }
    if (c.wantConfig) {
      ASSERT_TRUE(cfg.has_value()) << c.name;
      EXPECT_EQ(*cfg, *c.wantConfig) << c.name;
    } else {
      EXPECT_FALSE(cfg.has_value()) << c.name;
    }
  }
}

class ResolveExistingPrefix : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "real/sub");
    testing::WriteFile(dir.path() / "real/file", "x");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    // A relative target counts from the directory that holds the link, not from the working
    // directory.
    fs::create_directory_symlink("real/sub", dir.path() / "rel-link");
    // The two links point at each other, so following either one does not end. The first is made
    // while its target is still missing, which a symbolic link allows.
    fs::create_symlink(dir.path() / "loop-a", dir.path() / "loop-b");
    fs::create_symlink(dir.path() / "loop-b", dir.path() / "loop-a");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  }
  TempDir dir;
};

TEST_F(ResolveExistingPrefix, ResolvesLinksAndKeepsMissingTail) {
  struct Case {
    std::string in, want;
  };
  // Links are resolved in the part that exists and the rest is appended: in link/new/deeper, link
  // becomes real and new/deeper is kept as text. The tail is cleaned too, so sub/./x/../y/ ends as
  // sub/y although x does not exist.
  const Case cases[] = {
      {dir.sub("real/sub"), dir.sub("real/sub")},
      {dir.sub("link/sub"), dir.sub("real/sub")},
      {dir.sub("link"), dir.sub("real")},
      {dir.sub("link/new/deeper"), dir.sub("real/new/deeper")},
      {dir.sub("link//sub/./x/../y/"), dir.sub("real/sub/y")},
      {dir.sub("rel-link/new"), dir.sub("real/sub/new")},
      {dir.sub("missing/a/b"), dir.sub("missing/a/b")},
      // A dangling link is resolved no further than its existing parent.
      {dir.sub("dangling/x"), dir.sub("dangling/x")},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    auto got = resolve_existing_prefix(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST_F(ResolveExistingPrefix, RelativePathResolvesAgainstWorkingDirectory) {
  // The directory is entered through the link, yet the result has to name real.
  ScopedCwd cwd(dir.path() / "link");
  auto got = resolve_existing_prefix("sub/new");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, dir.sub("real/sub/new"));
}

TEST_F(ResolveExistingPrefix, FailuresOtherThanMissingStopTheSearch) {
  struct Case {
    std::string in, wantPrefix, wantReason;
  };
  // A missing element may be left as tail, but a link loop or a file used as a directory is an
  // error. The message names loop-a without its tail, and real/file/x in full.
  const Case cases[] = {
      {dir.sub("loop-a/x/y"), "resolving symlinks under " + dir.sub("loop-a"),
       "symbolic link loop"},
      {dir.sub("loop-b"), "resolving symlinks under " + dir.sub("loop-b"), "symbolic link loop"},
      {dir.sub("real/file/x"), "resolving symlinks under " + dir.sub("real/file/x"),
       "not a directory"},
  };
  for (const auto& c : cases) {
    auto got = resolve_existing_prefix(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " resolved to " << *got;
    // Just the start and the reason are compared, so the wording between them is left open.
    EXPECT_TRUE(got.error().message().starts_with(c.wantPrefix)) << got.error().message();
    EXPECT_NE(got.error().message().find(c.wantReason), std::string::npos) << got.error().message();
  }
}

}  // namespace
}  // namespace harbinet::base
