#include "git/url_mask.h"

#include <gtest/gtest.h>

#include <string>

namespace harbinet::git {
namespace {

TEST(MaskURLUserInfo, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"https://user:s3cret@github.com/o/r.git", "https://***@github.com/o/r.git"},
      {"https://ghp_token@github.com/o/r.git", "https://***@github.com/o/r.git"},
      {"https://x-access-token:t@h:8443/o/r", "https://***@h:8443/o/r"},
      {"https://u:p@host", "https://***@host"},
      {"https://u:p@host?x=1", "https://***@host?x=1"},
      {"https://u:p@host#frag", "https://***@host#frag"},
      // The last '@' of the authority ends the user-info.
      {"https://u:p@ss@host/r", "https://***@host/r"},
      {"https://github.com/o/r.git", "https://github.com/o/r.git"},
      // An '@' in the path is no user-info.
      {"https://host/o/r@v1", "https://host/o/r@v1"},
      {"/srv/git/repo.git", "/srv/git/repo.git"},
      {"git@github.com:o/r.git", "git@github.com:o/r.git"},
      {"ssh://git@host/o/r", "ssh://***@host/o/r"},
      {"fatal: unable to access 'https://u:tok@h/r/': Failed",
       "fatal: unable to access 'https://***@h/r/': Failed"},
      {"a https://a:1@x/ and http://b:2@y/ end", "a https://***@x/ and http://***@y/ end"},
      {"\"https://u:p@h\"", "\"https://***@h\""},
      {"line\nhttps://u:p@h\nnext", "line\nhttps://***@h\nnext"},
      {"a://b://u:p@h/x", "a://b://***@h/x"},
      {"://u:p@h", "://***@h"},
      {"", ""},
      {"no url here", "no url here"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURLUserInfo(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace harbinet::git
