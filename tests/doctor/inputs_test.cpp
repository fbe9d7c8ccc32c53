// What the doctor reports on: the configuration (even one that fails validation) and the
// credentials with their sources.
#include <gtest/gtest.h>

#include "base/process.h"
#include "doctor/run.h"
#include "testing/temp_dir.h"

namespace harbinet::doctor {
namespace {

using credentials::credSource;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

TEST(DoctorConfig, InvalidConfigurationStillGetsAReport) {
  TempDir tmp;
  ScopedEnv key("KELDRA_API_KEY", std::nullopt);
  ASSERT_TRUE(base::run_process(base::Context::background(),
                                {.program = "git", .args = {"init", "-q", tmp.sub("repo")}})
                  .ok());
  // Fails validation: the base directory lies inside a worktree.
  WriteFile(tmp.sub("repo/etc/runner.yaml"),
            "keldra:\n  api_key: k\n  workspace_slug: acme\n"
            "llm:\n  mcp_config_path: mcp.json\ngit:\n  base_dir: clones\n");
  auto cfg = doctorConfigForReport(tmp.sub("repo/etc/runner.yaml"));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Git.BaseDir, tmp.sub("repo/etc/clones"));
  EXPECT_EQ(cfg->LLM.MCPConfigPath, tmp.sub("repo/etc/mcp.json"));
  EXPECT_EQ(cfg->Keldra.APIKey, "k");

  EXPECT_FALSE(doctorConfigForReport(tmp.sub("missing.yaml")).has_value());
  WriteFile(tmp.sub("bad.yaml"), "work_loop:\n  poll_interval: 120\n");
  EXPECT_FALSE(doctorConfigForReport(tmp.sub("bad.yaml")).has_value());
}

TEST(DoctorCredentials, ConfigurationValuesWithTheirSources) {
  TempDir tmp;
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  auto env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "KELDRA_API_KEY") return "env-key";
    return std::nullopt;
  };
  WriteFile(tmp.sub("work/mcp-config.json"), "{}");
  config::Config cfg = config::defaults();
  cfg.Keldra.APIKey = "env-key";  // as the environment override left it
  cfg.Keldra.WorkspaceSlug = "acme";
  cfg.Keldra.APIURL = "http://cfg";
  auto c = doctorCredentials(&cfg, tmp.sub("home"), tmp.sub("work"), env);
  EXPECT_EQ(c.APIKey, "env-key");
  EXPECT_EQ(c.APIKeySource, credSource::Environment);
  EXPECT_EQ(c.WorkspaceSource, credSource::ConfigFile);
  EXPECT_EQ(c.APIURLSource, credSource::ConfigFile);
  EXPECT_EQ(c.MCPConfigPath, tmp.sub("work/mcp-config.json"));  // discovered

  // A key the environment did not supply is the file's; a placeholder is no key at all.
  cfg.Keldra.APIKey = "${KELDRA_API_KEY}";
  cfg.LLM.MCPConfigPath = "/etc/mcp.json";
  c = doctorCredentials(&cfg, tmp.sub("home"), tmp.sub("work"), env);
  EXPECT_EQ(c.APIKey, "");
  EXPECT_EQ(c.APIKeySource, credSource::NotSet);
  EXPECT_EQ(c.MCPConfigPath, "/etc/mcp.json");
  cfg.Keldra.APIKey = "file-key";
  c = doctorCredentials(&cfg, tmp.sub("home"), tmp.sub("work"), env);
  EXPECT_EQ(c.APIKeySource, credSource::ConfigFile);

  // Without a configuration: the resolution as it stands.
  c = doctorCredentials(nullptr, tmp.sub("home"), tmp.sub("work"), env);
  EXPECT_EQ(c.APIKey, "env-key");
  EXPECT_EQ(c.APIURL, config::defaults().Keldra.APIURL);
}

}  // namespace
}  // namespace harbinet::doctor
