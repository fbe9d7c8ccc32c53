/*
 * Checks that a base directory lying inside a git worktree is found and refused, at three levels:
 * EnclosingWorktree finds the root, ValidateBaseDir turns it into an error, and Load adds its
 * validation prefix. The fixture builds a small tree of real directories and symbolic links, since
 * the answer depends on where a path leads on disk. The accepted cases hold only while the
 * temporary directory itself lies outside any checkout.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/config.h"
#include "test_support.h"
#include "testing/temp_dir.h"

namespace harbinet::config {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

const std::string kTail =
    ": the runner hard-resets clones under this directory, and git would walk up and rewind "
    "that repository \u2014 point base_dir outside any git worktree (e.g. "
    "/tmp/harbinet-runner-repos)";

// Takes base as the user's path made absolute and root as the resolved worktree; through a link
// the two need not share a prefix.
std::string insideMessage(const std::string& base, const std::string& root) {
  return "git.base_dir \"" + base + "\" is inside the git worktree \"" + root + "\"" + kTail;
}

// A temporary tree with a checkout (.git directory), a linked worktree (.git file), a
// plain directory and links into and out of them.
class WorktreeTest : public ::testing::Test {
 protected:
  // An empty .git directory and a .git file both mark a worktree; the gitdir target in the file
  // does not exist and need not.
  void SetUp() override {
    fs::create_directories(p("repo/.git"));
    fs::create_directories(p("repo/src/deep"));
    fs::create_directories(p("linked"));
    WriteFile(p("linked/.git"), "gitdir: /elsewhere/.git/worktrees/linked\n");
    fs::create_directories(p("plain/sub"));
    fs::create_directory_symlink(p("repo/src"), p("plain/into-repo"));
    fs::create_directory_symlink(p("plain"), p("repo/out"));
    WriteFile(p("plain/file"), "x");
    // A symbolic link may point at a name that does not exist yet, which is what allows the two
    // links to be made to refer to each other.
    fs::create_symlink(p("loop-a"), p("loop-b"));
    fs::create_symlink(p("loop-b"), p("loop-a"));
  }
  std::string p(const std::string& rel) const { return dir_.sub(rel); }
  TempDir dir_;
};

TEST_F(WorktreeTest, FindsTheEnclosingWorktree) {
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  // Links are resolved before climbing, and parts that do not exist yet are judged by their
  // nearest existing ancestor. So plain/into-repo/not/yet leads to repo/src and then repo, while
  // repo/out/sub leads to plain/sub and finds nothing although its text starts with repo.
  const Case cases[] = {
      {"repo", "repo"},
      {"repo/src/deep", "repo"},
      {"repo/src/../src/deep/", "repo"},
      {"linked", "linked"},
      {"plain", std::nullopt},
      {"plain/sub", std::nullopt},
      {"plain/into-repo", "repo"},
      {"plain/into-repo/not/yet", "repo"},
      {"repo/not-yet/created", "repo"},
      {"repo/out/sub", std::nullopt},
      {"plain/new", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = EnclosingWorktree(p(c.path));
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().message();
    std::optional<std::string> want;
    if (c.want) want = p(*c.want);
    EXPECT_EQ(*got, want) << c.path;
  }
}

TEST_F(WorktreeTest, ValidateBaseDir) {
  struct Case {
    std::string dir;
    std::string want;  // empty: accepted
  };
  // An empty directory is an error here, whereas Validate replaces it with the config directory
  // first. The last two cases fail at different steps: file/x cannot be resolved past a regular
  // file, while file itself resolves and fails when .git is looked up beneath it.
  const Case cases[] = {
      {"", "git.base_dir is empty"},
      {p("plain/new/repos"), ""},
      {p("repo/clones"), insideMessage(p("repo/clones"), p("repo"))},
      {p("linked/clones"), insideMessage(p("linked/clones"), p("linked"))},
      // The message names the directory as given; the worktree is where the link leads.
      {p("plain/into-repo/x"), insideMessage(p("plain/into-repo/x"), p("repo"))},
      {p("loop-a/x"), "resolving symlinks under " + p("loop-a/x") +
                          ": symbolic link loop (too many levels of symbolic links)"},
      {p("plain/file/x"), "resolving symlinks under " + p("plain/file/x") + ": not a directory"},
      {p("plain/file"), "checking for a git worktree at " + p("plain/file") + ": stat " +
                            p("plain/file/.git") + ": not a directory"},
  };
  for (const auto& c : cases) {
    auto st = ValidateBaseDir(c.dir);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.dir << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.dir;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

// Both forms are made absolute before the check, and the message shows the expanded path instead
// of the text that was passed in.
TEST_F(WorktreeTest, ValidateBaseDirResolvesRelativeAndTildePaths) {
  testing::ScopedEnv home("HOME", p("repo"));
  auto st = ValidateBaseDir("~/clones");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), insideMessage(p("repo/clones"), p("repo")));

  const fs::path before = fs::current_path();
  fs::current_path(p("repo/src"));
  st = ValidateBaseDir("clones");
  // The directory is restored before the assertions, because a failing ASSERT returns at once and
  // would leave the process inside the temporary tree.
  fs::current_path(before);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), insideMessage(p("repo/src/clones"), p("repo")));
}

TEST_F(WorktreeTest, LoadRefusesABaseDirThatResolvesIntoAWorktree) {
  // This fixture does not clear the environment itself, so the override variables are removed here
  // before Load is called.
  CleanEnv env;
  const std::string head =
      "keldra:\n  api_key: k\n  workspace_slug: w\nllm:\n  mcp_config_path: m.json\n";
  struct Case {
    std::string baseDir;
    std::string want;  // empty: loads
  };
  // Relative values start from plain, where runner.yaml is written. The .. is folded away before
  // the message is built, but a link such as into-repo stays visible in it.
  const Case cases[] = {
      {"../repo/new/dir", insideMessage(p("repo/new/dir"), p("repo"))},
      {"into-repo/clones", insideMessage(p("plain/into-repo/clones"), p("repo"))},
      {"sub/clones", ""},
      {"../loop-a", "resolving symlinks under " + p("loop-a") +
                        ": symbolic link loop (too many levels of symbolic links)"},
  };
  for (const auto& c : cases) {
    WriteFile(p("plain/runner.yaml"), head + "git:\n  base_dir: " + c.baseDir + "\n");
    auto cfg = Load(p("plain/runner.yaml"));
    if (c.want.empty()) {
      EXPECT_TRUE(cfg.has_value()) << c.baseDir << ": " << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg.has_value()) << c.baseDir;
      EXPECT_EQ(cfg.error().message(), "config validation: " + c.want);
    }
  }
}

}  // namespace
}  // namespace harbinet::config
