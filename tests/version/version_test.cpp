/*
 * Checks the form of the version, commit and build time built into the program, where a commit may
 * also be "unknown".
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace harbinet::version {
namespace {

bool allHex(const std::string& s) {
  for (char c : s) {
    // The casts matter: these functions are undefined for a negative char.
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c)))
      return false;
  }
  return !s.empty();
}

TEST(Version, IdentityIsFixedByTheBuild) {
  EXPECT_STREQ(Version, "0.7.0");
  const std::string commit = GitCommit;
  EXPECT_TRUE(commit == "unknown" || (commit.size() >= 4 && allHex(commit))) << commit;
  // RFC 3339 in UTC: 2026-12-15T02:00:00Z
  const std::string built = BuildTime;
  // An assertion, since the checks below index up to 19.
  ASSERT_EQ(built.size(), 20u) << built;
  EXPECT_EQ(built[4], '-');
  EXPECT_EQ(built[10], 'T');
  EXPECT_EQ(built[13], ':');
  EXPECT_EQ(built[19], 'Z');
}

}  // namespace
}  // namespace harbinet::version
