#include "git/env.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/environ.h"
#include "git_fixture.h"

namespace harbinet::git {
namespace {

using Env = std::vector<std::string>;

TEST(HardenedEnv, Table) {
  const std::string kTail =
      "GIT_CONFIG_COUNT=2|GIT_CONFIG_KEY_0=core.hooksPath|GIT_CONFIG_VALUE_0=/dev/null|"
      "GIT_CONFIG_KEY_1=core.fsmonitor|GIT_CONFIG_VALUE_1=false|"
      "GIT_TERMINAL_PROMPT=0|GIT_ALLOW_PROTOCOL=https:http:ssh:git:file";
  struct Case {
    std::string name;
    Env inherited;
    std::string ceiling;
    std::string token;
    // The whole result, entries joined by "|".
    std::string want;
  };
  const Case cases[] = {
      {"plain environment passes through, fixed entries last",
       {"PATH=/usr/bin", "HOME=/home/u"},
       "/srv/repos",
       "",
       "PATH=/usr/bin|HOME=/home/u|GIT_CEILING_DIRECTORIES=/srv/repos|" + kTail},
      {"inherited repository context is dropped",
       {"GIT_DIR=/x/.git", "GIT_WORK_TREE=/x", "GIT_COMMON_DIR=/x/.git", "GIT_INDEX_FILE=/x/i",
        "GIT_CEILING_DIRECTORIES=/", "A=1"},
       "/srv/repos",
       "",
       "A=1|GIT_CEILING_DIRECTORIES=/srv/repos|" + kTail},
      {"command, configuration and preload variables are dropped",
       {"GIT_CONFIG=/c", "GIT_SSH=/s", "GIT_SSH_COMMAND=ssh -oProxyCommand=x", "GIT_ASKPASS=/a",
        "GIT_EXTERNAL_DIFF=/d", "GIT_TEMPLATE_DIR=/t", "GIT_OBJECT_DIRECTORY=/o",
        "GIT_ALTERNATE_OBJECT_DIRECTORIES=/o2", "GIT_NAMESPACE=n", "GIT_PROXY_COMMAND=/p",
        "GIT_EXEC_PATH=/e", "LD_PRELOAD=/l.so", "DYLD_INSERT_LIBRARIES=/d.dylib", "B=2"},
       "",
       "",
       "B=2|" + kTail},
      {"every inherited GIT_CONFIG_ variable is dropped, empty or not",
       {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=core.sshCommand", "GIT_CONFIG_VALUE_0=evil",
        "GIT_CONFIG_PARAMETERS='core.pager'='x'", "GIT_CONFIG_GLOBAL=/g",
        "GIT_CONFIG_NOSYSTEM=", "GIT_CONFIG_=x"},
       "",
       "",
       kTail},
      {"names that only begin like a removed one stay",
       {"GIT_DIRECTORY=1", "GIT_SSHX=2", "LD_PRELOADED=3", "GIT_CONFIGURED=4", "GIT_DIR", "PATH="},
       "",
       "",
       "GIT_DIRECTORY=1|GIT_SSHX=2|LD_PRELOADED=3|GIT_CONFIGURED=4|PATH=|" + kTail},
      {"a role token replaces the inherited GH_TOKEN",
       {"GH_TOKEN=operator", "C=3"},
       "/r",
       "role-token",
       "C=3|GH_TOKEN=role-token|GIT_CEILING_DIRECTORIES=/r|" + kTail},
      {"without a role token the inherited GH_TOKEN stays",
       {"GH_TOKEN=operator"},
       "/r",
       "",
       "GH_TOKEN=operator|GIT_CEILING_DIRECTORIES=/r|" + kTail},
      {"a relative ceiling is left out", {"D=4"}, "repos", "", "D=4|" + kTail},
      {"inherited prompt and protocol settings are replaced",
       {"GIT_ALLOW_PROTOCOL=ext:file", "GIT_TERMINAL_PROMPT=1", "E=5"},
       "/r",
       "",
       "E=5|GIT_CEILING_DIRECTORIES=/r|" + kTail},
  };
  for (const auto& c : cases) {
    Env got = HardenedEnv(c.inherited, c.ceiling, c.token);
    std::string joined;
    for (const auto& kv : got) joined += (joined.empty() ? "" : "|") + kv;
    EXPECT_EQ(joined, c.want) << c.name;
  }
}

TEST(HardenedEnv, RelativeCeilingWarnsEachTime) {
  LogCapture logs;
  (void)HardenedEnv(Env{}, "relative/repos", "");
  (void)HardenedEnv(Env{}, "", "");
  (void)HardenedEnv(Env{}, "/abs", "");
  std::vector<std::string> warnings;
  for (const auto& line : logs.lines()) {
    if (line.find("relative git ceiling") != std::string::npos) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("level=WARN"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("ceiling_dir=relative/repos"), std::string::npos) << warnings[0];
}

TEST(HardenedEnv, StartsFromTheRunnersEnvironment) {
  harbinet::testing::ScopedEnv dir("GIT_DIR", "/elsewhere/.git");
  harbinet::testing::ScopedEnv marker("HARBINET_ENV_MARKER", "kept");
  Env env = SubprocessEnv("/srv/repos");
  EXPECT_FALSE(base::env_lookup(env, "GIT_DIR").found);
  EXPECT_EQ(base::env_lookup(env, "HARBINET_ENV_MARKER").value, "kept");
  EXPECT_EQ(base::env_lookup(env, "GIT_CEILING_DIRECTORIES").value, "/srv/repos");
  EXPECT_EQ(env.back(), "GIT_ALLOW_PROTOCOL=https:http:ssh:git:file");
  std::set<std::string> keys;
  for (const auto& kv : env) {
    EXPECT_TRUE(keys.insert(kv.substr(0, kv.find('='))).second) << "repeated " << kv;
  }
}

TEST(Manager, ChildEnvironmentCarriesTheRoleToken) {
  harbinet::testing::ScopedEnv token("GH_TOKEN", "operator-token");
  Manager m{.BaseDir = "/srv/repos"};
  EXPECT_EQ(base::env_lookup(m.subprocessEnv(), "GH_TOKEN").value, "operator-token");
  m.RoleToken = "role-token";
  EXPECT_EQ(base::env_lookup(m.subprocessEnv(), "GH_TOKEN").value, "role-token");
  EXPECT_EQ(base::env_lookup(SubprocessEnv("/srv/repos"), "GH_TOKEN").value, "operator-token");
}

TEST(Manager, PrefixedBranch) {
  struct Case {
    std::string prefix;
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"runner/", "add-search", "runner/add-search"},
      {"runner/", "runner/add-search", "runner/add-search"},
      {"runner/", "runner", "runner/runner"},
      {"", "add-search", "add-search"},
      {"", "runner/x", "runner/x"},
  };
  for (const auto& c : cases) {
    Manager m{.BranchPrefix = c.prefix};
    EXPECT_EQ(m.PrefixedBranch(c.name), c.want) << c.prefix << " + " << c.name;
  }
}

}  // namespace
}  // namespace harbinet::git
