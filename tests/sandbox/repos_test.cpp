// Seeds that name repositories: a local bare repository by relative path, by absolute path
// or by file:// URL is served as a URL git can clone; anything else local is refused at
// start with where it is.
#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "base/process.h"
#include "sandbox/calls.h"
#include "testing/temp_dir.h"

namespace harbinet::sandbox_test {
namespace {

using nlohmann::json;
using testing::Sandbox;
using testing::TempDir;

// ASSERT_TRUE can stand only in a function returning void, and it leaves this helper, not the
// test: when a git command fails, the test is marked failed with git's last stderr output, but the
// caller still goes on to its next line.
void git(const std::vector<std::string>& args) {
  auto out = base::run_process(base::Context::background(), {.program = "git", .args = args});
  ASSERT_TRUE(out.ok()) << out.stderr_tail;
}

// The given list ends up at workspaces[0].boards[0].repos, the path that the refusal messages
// quote. The brace depth matters: json turns a list made up of pairs led by a string into an
// object, so the extra braces are what make workspaces, boards and agents arrays of one object
// each.
std::string seedWith(const json& repos) {
  return json{{"workspaces",
               {{{"id", "ws"},
                 {"slug", "demo"},
                 {"boards", {{{"id", "b1"}, {"columns", {"backlog"}}, {"repos", repos}}}}}}},
              {"agents", {{{"id", "a"}, {"api_key", "kld_agent_a_0123456789"}}}}}
      .dump();
}

TEST(SandboxRepos, LocalBareRepositoriesAreServedForCloning) {
  TempDir dir;
  git({"init", "--quiet", "--bare", dir.sub("git/runner.git")});
  git({"init", "--quiet", "--bare", dir.sub("git/api.git")});
  const std::string fileURL = "file://" + dir.sub("git/api.git");
  testing::WriteFile(dir.sub("seed.json"),
                     seedWith({{{"id", "r1"}, {"url", "git/runner.git"}},
                               {{"id", "r2"}, {"url", fileURL}, {"slug", "api"}},
                               {{"id", "r3"}, {"url", "https://git.example/web.git"}}}));
  auto sb = Sandbox::Start({.seed_file = dir.sub("seed.json")});
  ASSERT_TRUE(sb) << sb.error().message();

  Answer a = Call(*sb, "GET", "/api/workspaces/demo/boards/b1/git-repos", "kld_agent_a_0123456789");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.json.size(), 3u);
  // A relative path is taken from the seed file's directory and served absolute.
  EXPECT_EQ(a.json[0]["url"], dir.sub("git/runner.git"));
  // The seed gives r1 neither a slug nor a branch, so the slug falls back to its id and the branch
  // to main.
  EXPECT_EQ(a.json[0]["slug"], "r1");
  EXPECT_EQ(a.json[0]["default_branch"], "main");
  EXPECT_EQ(a.json[1]["url"], fileURL);
  EXPECT_EQ(a.json[2]["url"], "https://git.example/web.git");

  // What is served clones, and takes a push.
  TempDir work;
  git({"clone", "--quiet", a.json[0]["url"].get<std::string>(), work.sub("clone")});
  // The identity is passed with -c so that the commit works on a machine with no git user
  // configured; --allow-empty spares the test a file to add.
  git({"-C", work.sub("clone"), "-c", "user.name=t", "-c", "user.email=t@example.com", "commit",
       "--quiet", "--allow-empty", "-m", "first"});
  // The full refspec creates main whatever name the clone gave its first branch.
  git({"-C", work.sub("clone"), "push", "--quiet", "origin", "HEAD:refs/heads/main"});
  // Asks the bare repository itself, which fails unless the push arrived there.
  git({"--git-dir", dir.sub("git/runner.git"), "rev-parse", "--verify", "--quiet", "main"});
}

TEST(SandboxRepos, WhatIsNotABareRepositoryIsRefused) {
  TempDir dir;
  git({"init", "--quiet", dir.sub("work")});  // a working tree, not a bare repository
  struct Case {
    const char* name;
    json repo;
    std::string want;
  };
  const Case cases[] = {
      {"missing",
       {{"id", "r"}, {"url", "nowhere.git"}},
       "workspaces[0].boards[0].repos[0].url: \"" + dir.sub("nowhere.git") +
           "\" is not a bare git repository"},
      {"working tree",
       {{"id", "r"}, {"url", "file://" + dir.sub("work")}},
       "workspaces[0].boards[0].repos[0].url: \"" + dir.sub("work") +
           "\" is not a bare git repository"},
      {"no url", {{"id", "r"}}, "workspaces[0].boards[0].repos[0].url: required"},
      {"unknown member",
       {{"id", "r"}, {"url", "https://x"}, {"branch", "main"}},
       "workspaces[0].boards[0].repos[0].branch: unknown key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // json::array wraps the one repository for certain; plain braces around a single json value
    // may copy it instead.
    testing::WriteFile(dir.sub("seed.json"), seedWith(json::array({c.repo})));
    auto run =
        testing::RunSandboxToExit({"--listen", "127.0.0.1:0", "--seed", dir.sub("seed.json")});
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->exit_code, 1);
    // Looks for a part of stderr, so other output around the message does not matter.
    EXPECT_NE(run->err.find(c.want), std::string::npos) << run->err;
  }
}

}  // namespace
}  // namespace harbinet::sandbox_test
