// Merge-error classification reads only the forge's own words.
#include <gtest/gtest.h>

#include "forge/merge_errors.h"
#include "git/gh.h"

namespace harbinet::forge {
namespace {

TEST(MergeErrorsTest, ForgeWordsTable) {
  struct Case {
    std::string said;
    bool transient;
    bool rebase;
  };
  const std::vector<Case> cases = {
      {"API rate limit exceeded for user", true, false},
      {"Post \"\": dial tcp 1.2.3.4:443: i/o timeout", true, false},
      {"request timed out after 15000ms", true, false},
      {"Timeout waiting for the merge", true, false},
      {"the service is temporarily unavailable", true, false},
      {"read: Connection Reset by peer", true, false},
      {"connection refused", true, false},
      {"dial tcp: lookup api.github.com: no such host", true, false},
      {"<h1>502 Bad Gateway</h1>", true, false},
      {"503 Service Unavailable", true, false},
      {"504 GATEWAY TIMEOUT", true, false},
      {"GraphQL: Base branch was modified. Review and try the merge again.", false, true},
      {"Pull request #3 is not mergeable: the merge commit cannot be cleanly created.", false,
       false},
      {"HTTP 405: Required status check \"ci\" is expected.", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    base::Error err = git::WithForgeOutput(base::Error("merge PR u: failed"), c.said);
    EXPECT_EQ(IsTransientMergeError(err), c.transient) << c.said;
    EXPECT_EQ(IsRebaseRetriableMergeError(err), c.rebase) << c.said;
  }
}

TEST(MergeErrorsTest, TheErrorTextAloneNeverCounts) {
  // The command line and URL name a repository "timeout-lib" whose base branch was
  // modified; none of it is the forge's word.
  const base::Error plain(
      "merge PR https://github.com/acme/timeout-lib/pull/1: gh pr merge --squash -- "
      "https://github.com/acme/timeout-lib/pull/1: exit status 1\nstderr: base branch was "
      "modified 503 service unavailable");
  EXPECT_FALSE(IsTransientMergeError(plain));
  EXPECT_FALSE(IsRebaseRetriableMergeError(plain));

  base::Error quiet = git::WithForgeOutput(base::wrap("merge PR timeout-lib", plain),
                                           "Pull request #1 is not mergeable");
  EXPECT_FALSE(IsTransientMergeError(quiet));
  EXPECT_FALSE(IsRebaseRetriableMergeError(quiet));
}

}  // namespace
}  // namespace harbinet::forge
