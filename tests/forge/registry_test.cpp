// Choosing the driver from git.forge.
#include <gtest/gtest.h>

#include "forge/registry.h"

namespace harbinet::forge {
namespace {

TEST(RegistryTest, Table) {
  struct Case {
    std::string forge;
    std::string baseURL;
    std::string token;
    std::string kind;   // the driver built, or
    std::string error;  // the error
  };
  const std::vector<Case> cases = {
      {"", "", "", "github", ""},
      {"github", "https://ignored.example", "ignored", "github", ""},
      {"gitea", "https://gitea.example.com", "tok", "gitea", ""},
      {"gitea", "", "tok", "",
       "git.forge=gitea requires git.forge_base_url (the Gitea instance root)"},
      {"gitea", "https://gitea.example.com", "", "",
       "git.forge=gitea requires git.forge_token (a Gitea access token)"},
      {"GitHub", "", "", "", "unknown git.forge \"GitHub\" (supported: github, gitea)"},
      {"gitlab", "", "", "", "unknown git.forge \"gitlab\" (supported: github, gitea)"},
      {" github", "", "", "", "unknown git.forge \" github\" (supported: github, gitea)"},
  };
  const git::Manager manager{.BaseDir = "/tmp/none"};
  for (const auto& c : cases) {
    SCOPED_TRACE("forge \"" + c.forge + "\"");
    config::Config cfg;
    cfg.Git.Forge = c.forge;
    cfg.Git.ForgeBaseURL = c.baseURL;
    cfg.Git.ForgeToken = c.token;
    auto p = registry::New(cfg, manager);
    if (c.kind.empty()) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().message(), c.error);
    } else {
      ASSERT_TRUE(p.has_value()) << p.error().message();
      EXPECT_EQ((*p)->Kind(), c.kind);
    }
  }
}

TEST(RegistryTest, TheTableNamesBothDrivers) {
  std::vector<std::string> kinds;
  for (const auto& [kind, factory] : registry::Drivers()) kinds.push_back(kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"gitea", "github"}));
}

}  // namespace
}  // namespace harbinet::forge
