// The Gitea driver's readings of change URLs, slugs and remote URLs.
#include <gtest/gtest.h>

#include "forge/gitea.h"

namespace harbinet::forge::gitea {
namespace {

TEST(GiteaParseChangeURLTest, Table) {
  struct Case {
    std::string url;
    std::optional<ChangeRef> want;
  };
  const std::vector<Case> cases = {
      {"https://gitea.example.com/acme/widgets/pulls/12", ChangeRef{"acme", "widgets", 12}},
      {"https://gitea.example.com/acme/widgets/pulls/12/", ChangeRef{"acme", "widgets", 12}},
      {"http://127.0.0.1:3000/sub/path/acme/widgets/pulls/3", ChangeRef{"acme", "widgets", 3}},
      {"/acme/widgets/pulls/7", ChangeRef{"acme", "widgets", 7}},
      {"https://gitea.example.com/acme/widgets/issues/12", std::nullopt},
      {"https://gitea.example.com/acme/widgets/pulls/12/files", std::nullopt},
      {"https://gitea.example.com/acme/widgets/pulls/", std::nullopt},
      {"https://gitea.example.com/acme/widgets/pulls/1x", std::nullopt},
      {"https://gitea.example.com/acme/widgets/pulls/99999999999999999999", std::nullopt},
      {"widgets/pulls/1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseChangeURL(c.url);
    // Fatal, because the code below reads either got.error() or c.want, and each exists only when
    // both sides agree.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.url;
    if (!got) {
      EXPECT_EQ(got.error().message(), "not a Gitea pull-request URL: \"" + c.url + "\"");
      continue;
    }
    EXPECT_EQ(got->Owner, c.want->Owner);
    EXPECT_EQ(got->Repo, c.want->Repo);
    EXPECT_EQ(got->Number, c.want->Number);
  }
}

// An empty want marks a slug that must be refused. Outer slashes and a leading repos/ are dropped,
// then exactly two segments must remain and neither may be "..". Each is percent-encoded, so the
// question mark in "my repo?x" becomes %3F and cannot start a query.
TEST(GiteaAPIRepoPathTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"acme/widgets", "/repos/acme/widgets"},
      {"/acme/widgets/", "/repos/acme/widgets"},
      {"repos/acme/widgets", "/repos/acme/widgets"},
      {"acme/my repo?x", "/repos/acme/my%20repo%3Fx"},
      {"acme", ""},
      {"a/b/c", ""},
      {"../widgets", ""},
      {"acme/..", ""},
      {"", ""},
  };
  for (const auto& [slug, want] : cases) {
    auto got = apiRepoPath(slug);
    if (want.empty()) {
      // The streamed *got is evaluated only when the assertion fails, which is when a value
      // exists.
      ASSERT_FALSE(got.has_value()) << slug << " gave " << *got;
      EXPECT_EQ(got.error().message(),
                "gitea OpenChange needs an owner/repo path, got \"" + slug + "\"");
    } else {
      ASSERT_TRUE(got.has_value()) << slug << ": " << got.error().message();
      EXPECT_EQ(*got, want);
    }
  }
}

// Owner and repository are the last two path segments, less a trailing slash or .git, whatever the
// scheme, user, port or prefix. An empty owner marks a URL that must be refused, such as one with
// a single segment.
TEST(GiteaRepoFromRemoteURLTest, Table) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"https://gitea.example.com/acme/widgets.git", "acme", "widgets"},
      {"https://gitea.example.com/git/acme/widgets", "acme", "widgets"},
      {"https://u:p@gitea.example.com/acme/widgets/", "acme", "widgets"},
      {"ssh://git@gitea.example.com:2222/acme/widgets.git", "acme", "widgets"},
      {"git@gitea.example.com:acme/widgets.git", "acme", "widgets"},
      {"/srv/git/acme/widgets.git", "acme", "widgets"},
      {"https://gitea.example.com/widgets.git", "", ""},
      {"git@gitea.example.com:widgets.git", "", ""},
      {"https://gitea.example.com/acme/..", "", ""},
      {"", "", ""},
  };
  for (const auto& [url, owner, repo] : cases) {
    auto got = RepoFromRemoteURL(url);
    if (owner.empty()) {
      ASSERT_FALSE(got.has_value()) << url << " gave " << got->Owner << "/" << got->Repo;
      EXPECT_EQ(got.error().message(), "cannot tell owner/repo from remote URL \"" + url + "\"");
    } else {
      ASSERT_TRUE(got.has_value()) << url << ": " << got.error().message();
      EXPECT_EQ(got->Owner, owner) << url;
      EXPECT_EQ(got->Repo, repo) << url;
    }
  }
}

}  // namespace
}  // namespace harbinet::forge::gitea
