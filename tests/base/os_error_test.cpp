/*
 * Tests errors built from an errno value: their text, the PathError payload that keeps operation,
 * path and number for callers, and the check for a missing file, which goes by that payload and
 * not by the text.
 */
#include "base/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace harbinet::base {
namespace {

TEST(OsError, TextReadsLikeGo) {
  struct Case {
    std::string op, path;
    int err;
    std::string want;
  };
  // An empty path drops out together with its space, as in the pipe row, and the system's reason
  // starts in lower case.
  const Case cases[] = {
      {"open", "/x/runner.yaml", ENOENT, "open /x/runner.yaml: no such file or directory"},
      {"pipe", "", EMFILE, "pipe: too many open files"},
      {"fork/exec", "/bin/x", EACCES, "fork/exec /bin/x: permission denied"},
      // An acronym at the start is not a capitalised word.
      {"read", "/srv", EDOTDOT, "read /srv: RFS specific error"},
  };
  for (const auto& c : cases) {
    Error err = os_error(c.op, c.path, c.err);
    EXPECT_EQ(err.message(), c.want);
    const PathError* pe = as<PathError>(err);
    ASSERT_NE(pe, nullptr) << c.want;
    EXPECT_EQ(pe->op, c.op);
    EXPECT_EQ(pe->path, c.path);
    EXPECT_EQ(pe->errnum, c.err);
  }
}

TEST(OsError, IsNotExistLooksThroughTheChainForENOENTOnly) {
  struct Case {
    std::string name;
    Error err;
    bool want;
  };
  // ENOENT is found under two wraps and as the second of two joined errors. ENOTDIR does not count
  // as missing.
  const Case cases[] = {
      {"missing", os_error("stat", "/x", ENOENT), true},
      {"missing, wrapped twice", wrap("loading", wrap("reading", os_error("open", "/x", ENOENT))),
       true},
      {"missing, joined", join({Error("other"), os_error("open", "/x", ENOENT)}), true},
      {"file used as a directory", os_error("open", "/f/x", ENOTDIR), false},
      {"a directory", os_error("read", "/d", EISDIR), false},
      {"same text without the payload", Error("open /x: no such file or directory"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_not_exist(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace harbinet::base
