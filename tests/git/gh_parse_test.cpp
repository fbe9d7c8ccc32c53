// The pure helpers around gh: remote and pull-request URLs, gh's outputs and messages, the
// branch-protection request and the blanking of names in a forge's words.
#include <gtest/gtest.h>

#include "base/json.h"
#include "git/gh.h"

namespace harbinet::git {
namespace {

TEST(OwnerRepoFromURLTest, Table) {
  struct Case {
    std::string raw;
    std::string want;  // empty: an error
    std::string error;
  };
  const std::vector<Case> cases = {
      {"https://github.com/acme/widgets.git", "acme/widgets", ""},
      {"https://github.com/acme/widgets", "acme/widgets", ""},
      {"git@github.com:acme/widgets.git", "acme/widgets", ""},
      {"ssh://git@github.com/acme/widgets", "acme/widgets", ""},
      {"ssh://git@github.com:2222/acme/widgets.git", "acme/widgets", ""},
      {"https://user:secret@github.com/acme/widgets.git", "acme/widgets", ""},
      {"https://github.com/acme/widgets/", "",
       "remote URL \"https://github.com/acme/widgets/\" does not have owner/repo shape (got "
       "\"acme/widgets/\")"},
      {"https://gitlab.com/group/sub/repo.git", "",
       "remote URL \"https://gitlab.com/group/sub/repo.git\" does not have owner/repo shape (got "
       "\"group/sub/repo\")"},
      {"repo", "", "cannot parse owner/repo from remote URL \"repo\""},
      {"https://github.com", "", "cannot parse owner/repo from remote URL \"https://github.com\""},
      {"/srv/git/acme/widgets.git", "",
       "cannot parse owner/repo from remote URL \"/srv/git/acme/widgets.git\""},
      {"./a:b/c", "", "cannot parse owner/repo from remote URL \"./a:b/c\""},
      {".git", "", "cannot parse owner/repo from remote URL \".git\""},
      {"host:/widgets", "",
       "remote URL \"host:/widgets\" does not have owner/repo shape (got \"/widgets\")"},
  };
  for (const auto& c : cases) {
    auto got = OwnerRepoFromURL(c.raw);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.raw << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << c.raw << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.raw;
    }
  }
}

TEST(RemoteHostTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://github.com/acme/widgets.git", "github.com"},
      {"https://user:pw@ghe.example.com:8443/a/b", "ghe.example.com"},
      {"ssh://git@github.com:22/a/b", "github.com"},
      {"git@github.com:acme/widgets.git", "github.com"},
      {"github.com:acme/widgets.git", "github.com"},
      {"/srv/git/widgets.git", ""},
      {"../widgets", ""},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(RemoteHost(raw), want) << raw;
}

TEST(ParsePullRequestURLTest, Table) {
  struct Case {
    std::string url;
    std::optional<PullRequestURL> want;
  };
  const std::vector<Case> cases = {
      {"https://github.com/acme/widgets/pull/12",
       PullRequestURL{"github.com", "acme", "widgets", 12}},
      {"https://github.com/acme/widgets/pull/12/",
       PullRequestURL{"github.com", "acme", "widgets", 12}},
      {"https://ghe.example.com:8443/a-b/c_d.e/pull/3",
       PullRequestURL{"ghe.example.com", "a-b", "c_d.e", 3}},
      {"http://github.com/acme/widgets/pull/12", std::nullopt},
      {"https://x@github.com/acme/widgets/pull/12", std::nullopt},
      {"https://github.com/acme/widgets/pull/12?w=1", std::nullopt},
      {"https://github.com/acme/widgets/pull/12#discussion", std::nullopt},
      {"https://github.com/acme/widgets/pull/12/files", std::nullopt},
      {"https://github.com/acme/widgets/pulls/12", std::nullopt},
      {"https://github.com/acme/widgets/issues/12", std::nullopt},
      {"https://github.com/acme/widgets/pull/1x", std::nullopt},
      {"https://github.com/acme/widgets/pull/0", std::nullopt},
      {"https://github.com/acme/widgets/pull/99999999999", std::nullopt},
      {"https://github.com/../widgets/pull/1", std::nullopt},
      {"https://github.com/a%2Fb/widgets/pull/1", std::nullopt},
      {"https://github.com:x/a/b/pull/1", std::nullopt},
      {"https://git hub.com/a/b/pull/1", std::nullopt},
      {"-https://github.com/a/b/pull/1", std::nullopt},
      {"--admin", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParsePullRequestURL(c.url);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.url;
    if (!got) continue;
    EXPECT_EQ(got->host, c.want->host) << c.url;
    EXPECT_EQ(got->owner, c.want->owner) << c.url;
    EXPECT_EQ(got->repo, c.want->repo) << c.url;
    EXPECT_EQ(got->number, c.want->number) << c.url;
  }
}

TEST(ExtractExistingPRURLTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a pull request for branch \"x\" into branch \"main\" already exists:\n"
       "https://github.com/acme/widgets/pull/3\n",
       "https://github.com/acme/widgets/pull/3"},
      {"already exists: https://github.com/a/b/pull/1 and more", "https://github.com/a/b/pull/1"},
      {"already exists:\thttps://github.com/a/b/pull/1\tx", "https://github.com/a/b/pull/1"},
      {"already exists:https://github.com/a/b/pull/1\r\n", "https://github.com/a/b/pull/1"},
      {"https://github.com/a/b/pull/1 already exists: http://plain/x", ""},
      {"already exists:\nno link here", ""},
      {"https://github.com/a/b/pull/1", ""},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(extractExistingPRURL(text), want) << text;
}

TEST(ParsePRStatusTest, ReadsBothFieldsAndNamesTheURLOnFailure) {
  auto s = parsePRStatus(R"({"state":"OPEN","mergeStateStatus":"BLOCKED","extra":1})", "u");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->State, "OPEN");
  EXPECT_EQ(s->MergeStateStatus, "BLOCKED");

  auto bad = parsePRStatus("not json", "https://github.com/a/b/pull/1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(
      bad.error().message().starts_with("parsing PR status https://github.com/a/b/pull/1: "))
      << bad.error().message();
}

TEST(ParseOpenPRListTest, FlattensFilesAndKeepsOrder) {
  auto list = parseOpenPRList(
      R"([{"number":4,"headRefName":"b","files":[{"path":"z.go","additions":1},{"path":"a.go"}]},
          {"number":2,"headRefName":"a","files":[]},
          {"number":9,"headRefName":"c"}])");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Number, 4);
  EXPECT_EQ((*list)[0].HeadRefName, "b");
  EXPECT_EQ((*list)[0].Files, (std::vector<std::string>{"z.go", "a.go"}));
  EXPECT_TRUE((*list)[1].Files.empty());
  EXPECT_TRUE((*list)[2].Files.empty());

  auto bad = parseOpenPRList(R"({"number":1})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("parsing open PR list: ")) << bad.error().message();
}

TEST(BranchProtectionRequestTest, FixedBodyAndEscapedPath) {
  GhRequest r = branchProtectionRequest("acme/widgets", "main");
  EXPECT_EQ(r.args, (std::vector<std::string>{"api", "--method", "PUT",
                                              "repos/acme/widgets/branches/main/protection",
                                              "--input", "-"}));
  EXPECT_EQ(r.body.size(), 202u);
  EXPECT_EQ(
      r.body,
      R"({"required_status_checks":{"strict":true,"contexts":["ci"]},"enforce_admins":false,"required_pull_request_reviews":{"required_approving_review_count":0,"dismiss_stale_reviews":true},"restrictions":null})");

  EXPECT_EQ(branchProtectionRequest("a b/c?d", "release/1.0#x").args[3],
            "repos/a%20b/c%3Fd/branches/release/1.0%23x/protection");
  EXPECT_EQ(branchProtectedRequest("acme/widgets", "main").args,
            (std::vector<std::string>{"api", "--method", "GET", "repos/acme/widgets/branches/main",
                                      "--jq", ".protected"}));
}

TEST(BlankNamesTest, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Pull request acme/timeout-lib#3 is not mergeable",
       {"acme/timeout-lib", "timeout-lib"},
       "Pull request <name>#3 is not mergeable"},
      {"could not resolve 'timeout-lib'.", {"timeout-lib"}, "could not resolve '<name>'."},
      {"see https://github.com/acme/timeout-lib/pull/3 now",
       {"timeout-lib", "https://github.com/acme/timeout-lib/pull/3"},
       "see <name> now"},
      {"TIMEOUT-LIB failed", {"timeout-lib"}, "<name> failed"},
      // Only whole names: "lib" inside "timeout-lib" and "main" inside "domain" stay.
      {"timeout-lib and domain", {"lib", "main"}, "timeout-lib and domain"},
      {"i/o timeout", {"timeout-lib"}, "i/o timeout"},
      {"text", {""}, "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(BlankNames(c.text, c.names), c.want) << c.text;
}

TEST(WithForgeOutputTest, KeepsTheTextAndTheCauses) {
  const base::Error marker("marker");
  base::Error err = WithForgeOutput(base::wrap("merge PR u", marker), "gh said this");
  EXPECT_EQ(err.message(), "merge PR u: marker");
  EXPECT_TRUE(base::is(err, marker));
  const ForgeOutput* said = base::as<ForgeOutput>(err);
  ASSERT_NE(said, nullptr);
  EXPECT_EQ(said->Text, "gh said this");
}

}  // namespace
}  // namespace harbinet::git
