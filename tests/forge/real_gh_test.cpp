// Every command line the GitHub driver builds, run through the real gh (Debian's package,
// installed by `make deps`) in a checkout whose remote is not on GitHub, with every
// connection refused: each call must fail on the repository, the host or the login, never
// on its usage, so that our argument lists stay valid for the real program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <list>

#include "base/look_path.h"
#include "forge/github.h"
#include "forge_fixture.h"

namespace harbinet::forge {
namespace {

constexpr const char* kURL = "https://example.invalid/acme/widgets/pull/1";

// A loopback port that nothing listens on: bound, then closed.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return 9;
  }
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

class RealGhTest : public ForgeFixture {
 public:
  void SetUp() override {
    ForgeFixture::SetUp();
    auto gh = base::look_path("gh");
    ASSERT_TRUE(gh.has_value()) << "the real gh is not installed (make deps installs it)";
    const std::string proxy = "http://127.0.0.1:" + std::to_string(closedPort());
    env_.emplace_back("GH_CONFIG_DIR", path("gh-config"));
    env_.emplace_back("GH_HOST", "example.invalid");
    env_.emplace_back("GH_ENTERPRISE_TOKEN", "dummy-enterprise-token");
    env_.emplace_back("GH_PROMPT_DISABLED", "1");
    env_.emplace_back("GH_NO_UPDATE_NOTIFIER", "1");
    env_.emplace_back("NO_COLOR", "1");
    env_.emplace_back("HTTPS_PROXY", proxy);
    env_.emplace_back("HTTP_PROXY", proxy);
    env_.emplace_back("https_proxy", proxy);
    env_.emplace_back("http_proxy", proxy);
    env_.emplace_back("NO_PROXY", std::nullopt);
    env_.emplace_back("no_proxy", std::nullopt);
    MakeCheckout("https://example.invalid/acme/widgets.git");
    PushBranch("runner/real", "real.txt", "real\n");
    driver_ = std::make_shared<github::Driver>(std::make_shared<github::ManagerAdapter>(mgr_));
  }

  // The call ran gh and gh failed for a reason other than its command line.
  void ExpectRepositoryFailure(const std::string& what, const base::Status& st) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(st.has_value()) << "gh succeeded without a reachable host";
    const auto* out = base::as<git::CommandOutput>(st.error());
    ASSERT_NE(out, nullptr) << "gh did not run: " << st.error().message();
    EXPECT_EQ(out->Program, "gh");
    const std::string said = out->Stderr;
    for (const char* usage :
         {"Usage:", "unknown flag", "unknown shorthand flag", "flag needs an argument",
          "invalid argument", "accepts at most", "accepts 0 arg", "requires at least",
          "cannot be blank", "required when not running interactively", "only one of",
          "specify only one", "unknown command", "must provide"}) {
      EXPECT_EQ(said.find(usage), std::string::npos)
          << "usage error \"" << usage << "\" from gh: " << st.error().message();
    }
    bool tolerated = false;
    for (const char* reason :
         {"connection refused", "proxyconnect", "error connecting to", "none of the git remotes",
          "Could not resolve", "no such host", "gh auth login", "authentication", "HTTP 401"}) {
      tolerated = tolerated || said.find(reason) != std::string::npos;
    }
    EXPECT_TRUE(tolerated) << "gh failed for a reason this test does not know: " << said;
  }

  template <class T>
  base::Status status(const base::Result<T>& r) {
    if (r) return {};
    return base::fail(r.error());
  }

  std::list<harbinet::testing::ScopedEnv> env_;
  std::shared_ptr<github::Driver> driver_;
};

TEST_F(RealGhTest, EveryDriverCommandLineFailsOnTheRepositoryNeverOnUsage) {
  ExpectRepositoryFailure(
      "open change",
      status(driver_->OpenChange(
          ctx_, checkout_,
          {.Title = "--draft -x", .Body = "--base evil\n", .TargetBranch = "main"})));
  ExpectRepositoryFailure("open change without target",
                          status(driver_->OpenChange(ctx_, checkout_, {.Title = "t"})));
  ExpectRepositoryFailure("approve", driver_->Review(ctx_, checkout_, kURL, {"approve"}, ""));
  for (const char* decision : {"approve", "request-changes", "comment"}) {
    ExpectRepositoryFailure(std::string("review ") + decision,
                            driver_->Review(ctx_, checkout_, kURL, {decision}, "-b body"));
  }
  ExpectRepositoryFailure("comment", driver_->CommentOn(ctx_, checkout_, kURL, "--help"));
  ExpectRepositoryFailure("status", status(driver_->ChangeStatusFor(ctx_, checkout_, kURL)));
  ExpectRepositoryFailure("list", status(driver_->ListOpenChanges(ctx_, checkout_, "")));
  ExpectRepositoryFailure("list by slug",
                          status(driver_->ListOpenChanges(ctx_, checkout_, "acme/widgets")));
  ExpectRepositoryFailure("current change",
                          status(driver_->CurrentChangeForBranch(ctx_, checkout_, "-runner/x")));
  ExpectRepositoryFailure("target branch", status(driver_->TargetBranchFor(ctx_, checkout_, kURL)));
  for (const char* strategy : {"merge", "squash", "rebase"}) {
    ExpectRepositoryFailure(std::string("merge ") + strategy,
                            driver_->Merge(ctx_, checkout_, kURL, {strategy}));
  }
  ExpectRepositoryFailure("protection check",
                          driver_->EnsureBranchProtection(ctx_, checkout_, "main"));
  // The protection check fails first above; the protection call itself runs here.
  git::GhRequest put = git::branchProtectionRequest("acme/widgets", "release/1.0");
  ExpectRepositoryFailure("protection",
                          status(mgr_.RunWithStdin(ctx_, checkout_, put.body, "gh", put.args)));
}

}  // namespace
}  // namespace harbinet::forge
