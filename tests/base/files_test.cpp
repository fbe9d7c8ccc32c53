/*
 * Tests reading, atomic replacement and directory creation against a real temporary directory.
 * Results are checked through the file system itself, by mode, content and directory listing, as
 * well as through the returned status. Error texts are compared whole and name the path the caller
 * passed in. Tests whose expected modes depend on the umask fix it first, so the outcome does not
 * vary with the environment.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "testing/temp_dir.h"

namespace harbinet::base {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The mask keeps the permission, set-id and sticky bits and drops the file type. A failed stat
// gives 0, which matches none of the modes expected here.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names in the directory, to prove that no temporary file is left behind.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  // Directory iteration has no fixed order, so sort before comparing with a list.
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the umask for a scope. umask can only be read by setting it, so the constructor stores the
// returned old value and the destructor puts it back, also when an ASSERT leaves the test early.
// The umask belongs to the whole process, not to one thread.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(Files, ReadFileErrors) {
  TempDir dir;
  auto missing = read_file(dir.sub("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is_not_exist(missing.error()));
  EXPECT_EQ(missing.error().message(), "open " + dir.sub("nope") + ": no such file or directory");

  auto isDir = read_file(dir.path().string());
  ASSERT_FALSE(isDir.has_value());
  // Reading a directory fails, but must not look like a missing file to a caller that treats
  // absence as normal.
  EXPECT_FALSE(is_not_exist(isDir.error()));

  // The explicit length keeps the zero byte and what follows it; a plain literal would stop at
  // "a".
  WriteFile(dir.path() / "f", std::string("a\0b", 3));
  auto ok = read_file(dir.sub("f"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, std::string("a\0b", 3));
}

TEST(Files, ReadFileWithALimit) {
  TempDir dir;
  WriteFile(dir.path() / "f", std::string(20000, 'x'));
  struct Case {
    size_t limit;
    bool ok;
  };
  // The limit is inclusive: 20000 bytes pass at 20000 and fail at 19999. Zero means no bytes
  // allowed, not unlimited.
  const Case cases[] = {{20000, true}, {20001, true}, {19999, false}, {0, false}};
  for (const auto& c : cases) {
    auto got = read_file(dir.sub("f"), c.limit);
    ASSERT_EQ(got.has_value(), c.ok) << c.limit;
    if (c.ok) {
      EXPECT_EQ(got->size(), 20000u);
    } else {
      EXPECT_EQ(got.error().message(), "read " + dir.sub("f") + ": file too large");
    }
  }
  // A device that never ends is cut off too.
  auto endless = read_file("/dev/zero", 1 << 16);
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().message(), "read /dev/zero: file too large");
}

// With force the file ends up with exactly the given mode, whatever was there before. Without it,
// a new file goes through the umask, 0666 & ~022 = 0644, and an existing file keeps its own mode
// even if that is narrower than the one asked for.
TEST(Files, AtomicWriteModes) {
  ScopedUmask mask(022);
  struct Case {
    std::string name;
    std::optional<unsigned> existing;  // mode of a file already in place
    WriteOptions options;
    unsigned want;
  };
  const Case cases[] = {
      {"new, forced", std::nullopt, {.mode = 0600, .force = true}, 0600},
      {"new, umask applies", std::nullopt, {.mode = 0666, .force = false}, 0644},
      {"existing wider file is narrowed", 0644, {.mode = 0600, .force = true}, 0600},
      {"existing file keeps its mode", 0640, {.mode = 0644, .force = false}, 0640},
      {"existing narrow file stays narrow", 0600, {.mode = 0644, .force = false}, 0600},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path p = dir.path() / "file";
    if (c.existing) WriteFile(p, "old", static_cast<int>(*c.existing));
    auto st = write_file_atomic(p.string(), "new content", c.options);
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    EXPECT_EQ(modeOf(p), c.want) << c.name;
    EXPECT_EQ(ReadFile(p), "new content") << c.name;
    // A single entry shows that the temporary file was renamed into place and not left beside the
    // target.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"file"}) << c.name;
  }
}

TEST(Files, AtomicWriteReplacesTheFileInsteadOfRewritingIt) {
  TempDir dir;
  const fs::path p = dir.path() / "credentials";
  WriteFile(p, "old secret", 0644);
  // A second name for the old file: rewriting in place would change what it shows.
  fs::create_hard_link(p, dir.path() / "old-link");
  ASSERT_TRUE(write_file_atomic(p.string(), "new secret", {.mode = 0600, .force = true}));
  EXPECT_EQ(ReadFile(p), "new secret");
  // The old link still shows the old text, so the new content went into a separate file that took
  // over the name.
  EXPECT_EQ(ReadFile(dir.path() / "old-link"), "old secret");
}

TEST(Files, AtomicWriteReplacesASymbolicLinkRatherThanItsTarget) {
  TempDir dir;
  WriteFile(dir.path() / "elsewhere", "untouched");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "mcp-config.json");
  ASSERT_TRUE(write_file_atomic(dir.sub("mcp-config.json"), "{}", {.mode = 0600, .force = true}));
  // The rename acts on the link's own name, so the link gives way to a regular file and its target
  // stays as it was.
  EXPECT_FALSE(fs::is_symlink(dir.path() / "mcp-config.json"));
  EXPECT_EQ(ReadFile(dir.path() / "mcp-config.json"), "{}");
  EXPECT_EQ(ReadFile(dir.path() / "elsewhere"), "untouched");
}

TEST(Files, AtomicWriteFailuresLeaveNothingBehind) {
  TempDir dir;
  WriteFile(dir.path() / "plain", "x");
  fs::create_directory(dir.path() / "target-is-dir");

  auto st = write_file_atomic(dir.sub("plain/child"), "data", {.mode = 0600, .force = true});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "open " + dir.sub("plain/child") + ": not a directory");

  // Here the failure comes only at the rename, after the new content has been written, so the
  // temporary file has to be removed on this path too.
  st = write_file_atomic(dir.sub("target-is-dir"), "data", {.mode = 0600, .force = true});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "rename " + dir.sub("target-is-dir") + ": is a directory");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"plain", "target-is-dir"}));
  EXPECT_TRUE(fs::is_empty(dir.path() / "target-is-dir"));
}

TEST(Files, MkdirAllCreatesParentsAndRefusesNonDirectories) {
  ScopedUmask mask(022);
  TempDir dir;
  ASSERT_TRUE(mkdir_all(dir.sub("a/b/c"), 0700));
  // Parents made on the way get the requested mode as well; umask 022 takes nothing away from
  // 0700.
  EXPECT_EQ(modeOf(dir.path() / "a"), 0700u);
  EXPECT_EQ(modeOf(dir.path() / "a/b/c"), 0700u);
  EXPECT_TRUE(mkdir_all(dir.sub("a/b"), 0755).has_value());  // existing is fine
  // The call with 0755 succeeded but left the existing directory's mode alone.
  EXPECT_EQ(modeOf(dir.path() / "a/b"), 0700u);

  WriteFile(dir.path() / "file", "x");
  auto st = mkdir_all(dir.sub("file"), 0700);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "mkdir " + dir.sub("file") + ": not a directory");
  // The obstacle is the first component, yet the message names the whole path that was asked for.
  st = mkdir_all(dir.sub("file/sub/deeper"), 0700);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "mkdir " + dir.sub("file/sub/deeper") + ": not a directory");

  // A link that points to itself cannot be resolved, so the system's loop error must come back
  // instead of endless retries.
  fs::create_symlink(dir.path() / "loop", dir.path() / "loop");
  st = mkdir_all(dir.sub("loop/x"), 0700);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "mkdir " + dir.sub("loop/x") + ": too many levels of symbolic links");
}

}  // namespace
}  // namespace harbinet::base
