// The pr-overlap sensor's two sources of open pull requests, wired to the real things: gh
// through the git manager (the scripted gh) and a forge driver through ChangeListerOf
// (the GitHub driver over the scripted gh, the Gitea driver over the sandbox).
#include <gtest/gtest.h>

#include "forge/gitea.h"
#include "forge/github.h"
#include "forge_fixture.h"
#include "harness/forge_lister.h"
#include "harness/registry.h"
#include "testing/sandbox.h"

namespace harbinet::forge {
namespace {

using nlohmann::json;
using Args = std::vector<std::string>;

class PROverlapWiringTest : public ForgeFixture {
 public:
  void SetUp() override {
    ForgeFixture::SetUp();
    MakeCheckout("https://github.com/acme/widgets.git");
    // The branch under review changes shared.txt and mine.txt.
    PushBranch("runner/mine", "shared.txt", "mine\n");
    testing::WriteFile(checkout_ + "/mine.txt", "mine\n");
    Git(checkout_, {"add", "mine.txt"});
    Git(checkout_, {"commit", "-q", "-m", "mine"});
  }

  base::Result<harness::SensorResult> RunSensor(std::shared_ptr<const Provider> forge,
                                                const std::string& slug = "") {
    auto reg = harness::DefaultRegistryWithForge(harness::ChangeListerOf(std::move(forge)));
    auto sensor = reg.Build("pr-overlap", json::object({{"repo_slug", slug}}));
    if (!sensor) return base::fail(sensor.error());
    return (*sensor)->Evaluate(ctx_, {.WorkingDir = checkout_});
  }
};

// Both GitHub sources see the files of the scripted gh's open pull requests. The driver's
// gh logs in with the role token; the sensor's own gh with the process's login (here the
// fixture's GH_TOKEN).
TEST_F(PROverlapWiringTest, GhListsOpenPullRequestsWithTheirFiles) {
  FakeGh gh(path("gh"));
  gh.setScenario({{"repo", "acme/widgets"},
                  {"remote", remote_},
                  {"pull_requests",
                   {{{"number", 7},
                     {"title", "other work"},
                     {"head", "feature/a"},
                     {"files", {"docs.txt", "shared.txt"}}},
                    {{"number", 8},
                     {"title", "closed"},
                     {"head", "feature/b"},
                     {"state", "CLOSED"},
                     {"files", {"mine.txt"}}}}}});
  struct Case {
    std::string name;
    std::shared_ptr<const Provider> forge;
    std::string slug;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"gh through the git manager", nullptr, "", "ghp_runner_own"},
      {"gh through the git manager, another slug", nullptr, "acme/widgets", "ghp_runner_own"},
      {"GitHub driver",
       std::make_shared<github::Driver>(std::make_shared<github::ManagerAdapter>(mgr_)), "",
       "ghp_role"},
  };
  const std::vector<harness::Finding> want = {
      {"info", "shared.txt", 0, "open PR #7 on branch \"feature/a\" also modifies shared.txt",
       "pr-overlap/file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = gh.calls().size();
    auto res = RunSensor(c.forge, c.slug);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_TRUE(res->Passed);
    EXPECT_EQ(res->Findings, want);
    auto calls = gh.calls();
    ASSERT_EQ(calls.size(), before + 1);
    Args args = {"pr",      "list", "--state", "open", "--json", "files,headRefName,number",
                 "--limit", "100"};
    if (!c.slug.empty()) args.insert(args.end(), {"--repo", c.slug});
    EXPECT_EQ(calls.back().args, args);
    EXPECT_EQ(calls.back().dir, checkout_);
    EXPECT_EQ(calls.back().token, c.token);
  }
}

TEST_F(PROverlapWiringTest, AFailingGhFailsTheSensorWithGhsWords) {
  FakeGh gh(path("gh"));
  gh.setScenario(
      {{"repo", "acme/widgets"},
       {"remote", remote_},
       {"rules",
        {{{"args", {"pr", "list"}}, {"stderr", "HTTP 401: Bad credentials\n"}, {"exit", 1}}}}});
  auto res = RunSensor(nullptr);
  ASSERT_FALSE(res.has_value());
  const std::string& msg = res.error().message();
  EXPECT_TRUE(msg.starts_with("pr-overlap: fetch open PRs: gh pr list: ")) << msg;
  EXPECT_NE(msg.find("Bad credentials"), std::string::npos) << msg;
}

// Gitea lists no files: its open changes reach the sensor (the sandbox sees the call) but
// never overlap.
TEST_F(PROverlapWiringTest, GiteaListsOpenChangesWithoutFiles) {
  Git(checkout_, {"remote", "set-url", "origin", remote_});
  PushBranch("feature/a", "shared.txt", "theirs\n");
  Git(checkout_, {"checkout", "-q", "runner/mine"});
  constexpr const char* kToken = "gitea-token-1";
  json seed = {{"gitea",
                {{"tokens", {{kToken, "runner-bot"}}},
                 {"repositories",
                  {{{"owner", "acme"},
                    {"name", "widgets"},
                    {"path", remote_},
                    {"pull_requests", {{{"title", "other work"}, {"head", "feature/a"}}}}}}}}}};
  auto sb = harbinet::testing::Sandbox::Start({.seed_json = seed.dump()});
  ASSERT_TRUE(sb.has_value()) << sb.error().message();
  auto http = std::make_shared<const base::HttpClient>();
  auto driver = std::make_shared<gitea::Driver>(sb->url(), kToken, http, mgr_);

  auto res = RunSensor(driver);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_TRUE(res->Passed);
  EXPECT_TRUE(res->Findings.empty());
  EXPECT_EQ(res->Summary, "no open-PR file overlap detected");
  json reqs = sb->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["target"], "/api/v1/repos/acme/widgets/pulls?state=open&limit=100");

  auto bad = RunSensor(driver, "acme/widgets/extra");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "pr-overlap: fetch open PRs: gitea OpenChange needs an owner/repo path, got "
            "\"acme/widgets/extra\"");
}

}  // namespace
}  // namespace harbinet::forge
