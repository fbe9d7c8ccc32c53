#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/files.h"
#include "config/config.h"
#include "testing/temp_dir.h"
#include "tui/config_file.h"
#include "tui/mcp_file.h"
#include "tui/state_notes.h"

namespace harbinet::tui {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

config::Config secretConfig() {
  config::Config cfg = config::defaults();
  cfg.Keldra.APIKey = "hk_agent_supersecret";
  cfg.Keldra.APIURL = "http://127.0.0.1:8080";
  cfg.Keldra.WorkspaceSlug = "acme";
  cfg.LLM.AnthropicAPIKey = "sk-ant-secret";
  cfg.Git.ForgeToken = "ghp_forgesecret";
  cfg.Git.Tokens = {{"implement", "ghp_rolesecret"}};
  return cfg;
}

TEST(MarshalConfigYAML, WritesNoSecret) {
  config::Config cfg = secretConfig();
  auto text = MarshalConfigYAML(&cfg);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_TRUE(
      text->starts_with("# Written by `harbinet-runner` interactive setup.\n"
                        "# The API key is deliberately NOT stored here — it is read from the\n"
                        "# KELDRA_API_KEY environment variable at startup.\n"));
  for (const char* secret : {"supersecret", "sk-ant-secret", "forgesecret", "rolesecret"}) {
    EXPECT_EQ(text->find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(text->find("${KELDRA_API_KEY}"), std::string::npos);
  // The rest survives: it loads back with the same workspace.
  config::Config back = config::defaults();
  ASSERT_TRUE(config::Decode(*text, back));
  EXPECT_EQ(back.Keldra.WorkspaceSlug, "acme");
  EXPECT_EQ(back.Keldra.APIKey, "${KELDRA_API_KEY}");
  EXPECT_EQ(cfg.Git.ForgeToken, "ghp_forgesecret");  // the caller's record is untouched

  auto none = MarshalConfigYAML(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "marshaling config: nil config");
}

TEST(SaveConfig, RefusesAnExistingFileAndOverwriteNarrowsIt) {
  TempDir tmp;
  config::Config cfg = secretConfig();
  const std::string path = tmp.sub("nested/dir/runner.yaml");
  ASSERT_TRUE(SaveConfig(path, &cfg));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(tmp.sub("nested/dir")), 0700u);

  auto again = SaveConfig(path, &cfg);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::is(again.error(), ErrConfigExists));
  EXPECT_EQ(again.error().message(), "config file already exists: " + path);

  WriteFile(path, "old: true\n", 0644);
  ASSERT_TRUE(SaveConfigOverwrite(path, &cfg));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_NE(ReadFile(path).find("${KELDRA_API_KEY}"), std::string::npos);
}

TEST(MarshalMCPConfig, ShapeAndRefusals) {
  auto text = MarshalMCPConfig({.Command = "uvx", .APIURL = "http://127.0.0.1:9", .APIKey = "k"});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"keldra\": {\n"
            "      \"command\": \"uvx\",\n"
            "      \"args\": [],\n"
            "      \"env\": {\n"
            "        \"KELDRA_API_KEY\": \"k\",\n"
            "        \"KELDRA_API_URL\": \"http://127.0.0.1:9\"\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}\n");
  auto withEmail = MarshalMCPConfig({.Command = "uv",
                                     .Args = {"--directory", "/src/mcp", "run", "keldra-mcp"},
                                     .APIURL = "u",
                                     .APIKey = "k",
                                     .AgentEmail = "a@x"});
  ASSERT_TRUE(withEmail);
  auto doc = nlohmann::json::parse(*withEmail);
  EXPECT_EQ(doc["mcpServers"]["keldra"]["args"].size(), 4u);
  EXPECT_EQ(doc["mcpServers"]["keldra"]["env"]["KELDRA_AGENT_EMAIL"], "a@x");

  struct Case {
    MCPSeed seed;
    std::string want;
  };
  const Case cases[] = {
      {{.APIURL = "u", .APIKey = "k"}, "marshaling mcp config: launch command is empty"},
      {{.Command = "uvx", .APIKey = "k"}, "marshaling mcp config: api url is empty"},
      {{.Command = "uvx", .APIURL = "u"}, "marshaling mcp config: api key is empty"},
  };
  for (const Case& c : cases) {
    auto got = MarshalMCPConfig(c.seed);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(WriteMCPConfig, OwnerOnlyAndNeverReplaces) {
  TempDir tmp;
  const std::string path = tmp.sub("cfg/mcp-config.json");
  const MCPSeed seed{.Command = "uvx", .Args = {"harbinet-mcp"}, .APIURL = "u", .APIKey = "k"};
  ASSERT_TRUE(WriteMCPConfig(path, seed));
  EXPECT_EQ(modeOf(path), 0600u);
  const std::string first = ReadFile(path);

  auto again = WriteMCPConfig(path, {.Command = "other", .APIURL = "u", .APIKey = "k2"});
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::is(again.error(), ErrMCPConfigExists));
  EXPECT_EQ(again.error().message(), "mcp config file already exists: " + path);
  EXPECT_EQ(ReadFile(path), first);
  // No temporary file is left beside it.
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(tmp.sub("cfg"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(WriteMCPConfig, ConcurrentWritersOnlyOneWins) {
  TempDir tmp;
  const std::string path = tmp.sub("mcp-config.json");
  std::vector<std::jthread> writers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      MCPSeed seed{.Command = "uvx", .APIURL = "u", .APIKey = "k" + std::to_string(i)};
      if (WriteMCPConfig(path, seed)) ++ok;
    });
  }
  writers.clear();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_TRUE(nlohmann::json::accept(ReadFile(path)));
}

TEST(StateNotes, Loop) {
  struct Case {
    std::string state;
    bool enabled, configured, actionable;
    int ready, blocked, repos;
    std::string want;
  };
  const Case cases[] = {
      {"waiting", true, true, false, 0, 2, 1, "parked · nothing ready · 2 blocked"},
      {"waiting", true, true, true, 3, 0, 1, "waiting · 3 ready"},
      {"", false, false, false, 0, 0, 0, "loop not set up · no repo linked"},
      {"", false, false, true, 4, 1, 1, "loop not set up"},
      {"", true, true, true, 4, 0, 2, "loop on · 4 ready"},
      {"", false, true, false, 4, 0, 1, "loop off · nothing ready"},
      {"running", true, true, true, 0, 0, 0, "running · nothing ready · no repo linked"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        StateNoteFor(c.state, c.enabled, c.configured, c.actionable, c.ready, c.blocked, c.repos),
        c.want);
  }
}

TEST(StateNotes, Pipeline) {
  EXPECT_EQ(PipelineStateNoteFor(false, 3, 2, 1), "pipeline not set up");
  EXPECT_EQ(PipelineStateNoteFor(false, 3, 2, 0), "pipeline not set up · no repo linked");
  EXPECT_EQ(PipelineStateNoteFor(true, 0, 2, 1), "nothing ready · 2 blocked");
  EXPECT_EQ(PipelineStateNoteFor(true, 5, 0, 1), "5 ready");
}

}  // namespace
}  // namespace harbinet::tui
