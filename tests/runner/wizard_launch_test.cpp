// What the interactive launch does with the wizard's answer: boards read from the platform
// (enriched a few at a time), runner.yaml merged or left alone, the profile saved, and the
// launch itself in doctor mode and in a working mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "config/config.h"
#include "keldra/client.h"
#include "profile/profile.h"
#include "runner/interactive.h"
#include "runner/interactive_files.h"
#include "runner/wizard_backend.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace harbinet::runner {
namespace {

using nlohmann::json;

// One workspace with `boards` boards and the agent whose key the tests use; board-3 has a loop.
json seed(int boards) {
  // Made an array at once, so that seed(0) would give an empty list and not null.
  json list = json::array();
  for (int i = 1; i <= boards; ++i) {
    json b = {{"id", "board-" + std::to_string(i)},
              {"slug", "b" + std::to_string(i)},
              {"name", "Board " + std::to_string(i)},
              {"columns", {"backlog", "active", "review", "done"}}};
    // Needs at least three boards; with fewer, no board has a loop.
    if (i == 3) b["loop"] = {{"enabled", true}, {"provider", "claude"}, {"model", "opus"}};
    list.push_back(b);
  }
  return {{"users", json::array({{{"id", "user-ada"}, {"name", "Ada"}}})},
          {"workspaces", json::array({{{"id", "ws-acme"}, {"slug", "acme"}, {"boards", list}}})},
          {"agents", json::array({{{"id", "agent-1"},
                                   {"api_key", "agent-key"},
                                   {"name", "builder"},
                                   {"agent_type", "claude_code"},
                                   {"allowed_workspaces", {"acme"}}}})}};
}

TEST(WizardBoards, EnrichesAtMostSixAtOnceAndKeepsTheListingOrder) {
  // Twenty boards, so that there is more work than may be in flight at one time.
  auto sb = testing::Sandbox::Start({.seed_json = seed(20).dump()});
  ASSERT_TRUE(sb) << sb.error().message();
  // Each board's first read is slow, so the boards being enriched overlap.
  sb->addFault({{"method", "GET"},
                {"path", "/api/workspaces/acme/boards/*/loop"},
                {"action", "delay"},
                {"delay_ms", 300},
                {"times", 20}});
  keldra::Client client(sb->url(), "agent-key");
  const auto ctx = base::Context::background();
  ASSERT_TRUE(client.Init(ctx));
  // Drops what Init sent, so that the counts below start with loadBoards.
  sb->clearRequests();

  auto boards = loadBoards(ctx, client, "acme");
  ASSERT_TRUE(boards) << boards.error().message();
  // A second, plain read of the listing gives the order that the enriched boards must keep,
  // although their slow reads overlap and may finish in another order.
  auto listing = client.ListBoards(ctx, "acme");
  ASSERT_TRUE(listing) << listing.error().message();
  ASSERT_EQ(boards->size(), 20u);
  ASSERT_EQ(listing->size(), 20u);
  for (size_t i = 0; i < boards->size(); ++i) {
    const wizard::BoardChoice& b = (*boards)[i];
    EXPECT_EQ(b.ID, (*listing)[i].id);
    EXPECT_EQ(b.LoopConfigured, b.ID == "board-3") << b.ID;
    // Holds for the boards without a loop as well: the two settings are independent.
    EXPECT_TRUE(b.PipelineConfigured) << b.ID;
    if (b.ID == "board-3") {
      EXPECT_EQ(b.LoopModel, "opus");
    }
  }

  size_t peak = 0, loopReads = 0;
  for (const json& r : sb->requests()) {
    // in_flight is read from each logged request, and the highest value is the peak; an entry
    // without it counts as 0.
    peak = std::max(peak, r.value("in_flight", size_t{0}));
    if (r.value("path", "").ends_with("/loop")) ++loopReads;
  }
  // One loop read per board, with none skipped or repeated.
  EXPECT_EQ(loopReads, 20u);
  EXPECT_LE(peak, kBoardEnrichLimit);
  // Two at once already proves overlap. Asking for the full limit here would make the test depend
  // on timing.
  EXPECT_GE(peak, 2u) << "the boards were enriched one by one";
}

// A complete pipeline answer to start from. The profile test adds a name and an MCP file; the
// launch test replaces the mode and the address. Nothing is contacted at the address given here:
// the save tests only write files.
wizard::Result answer(const std::string& dir) {
  wizard::Result r;
  r.Mode = "pipeline";
  r.APIURL = "http://127.0.0.1:9";
  r.APIKey = "agent-key";
  r.Workspace = "acme";
  r.WorkDir = dir + "/repos";
  r.Provider = "codex";
  r.Model = "gpt-5";
  return r;
}

TEST(WizardSave, RunnerYamlIsMergedOrLeftAlone) {
  struct Case {
    std::string name;
    std::optional<std::string> existing;  // nullopt: no file
    // A case that expects failure must have an existing text, because the comparison after the
    // refusal dereferences it.
    bool ok;
    std::string errorHas;
  };
  const Case cases[] = {
      {"no file: created", std::nullopt, true, ""},
      {"settings of its own: merged",
       "log_level: debug\nllm:\n  model: old-model\n  max_budget_usd: 9\nwork_loop:\n  "
       "poll_interval: 7s\ndaemon:\n  health_port: 8123\n",
       true, ""},
      {"does not parse: untouched", "llm: [model: {\n  : :\n", false, "does not parse"},
      {"holds a forge token: untouched", "git:\n  forge_token: ghp_secret\n", false, "forge_token"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const std::string path = dir.sub("runner.yaml");
    if (c.existing) testing::WriteFile(path, *c.existing);
    const wizard::Result r = answer(dir.path().string());
    // The answers as a runner configuration; saveWizardConfig takes both forms.
    const config::Config run = r.Apply(nullptr);
    auto saved = saveWizardConfig(path, r, run);
    const std::string after = testing::ReadFile(path);
    if (!c.ok) {
      ASSERT_FALSE(saved) << c.name;
      EXPECT_NE(saved.error().message().find(c.errorHas), std::string::npos)
          << c.name << ": " << saved.error().message();
      // A refused save leaves the file exactly as it was, byte for byte.
      EXPECT_EQ(after, *c.existing) << c.name << ": the file was changed";
      continue;
    }
    ASSERT_TRUE(saved) << c.name << ": " << saved.error().message();
    EXPECT_EQ(*saved, c.existing ? SaveOutcome::Merged : SaveOutcome::Created) << c.name;
    // The key must stay out of runner.yaml whether the file is new or merged.
    EXPECT_EQ(after.find("agent-key"), std::string::npos) << c.name << ": a key was written\n"
                                                          << after;
    // Reading the result back over the defaults checks what the runner would see, without tying
    // the test to the layout of the YAML.
    config::Config back = config::defaults();
    ASSERT_TRUE(config::Decode(after, back)) << c.name << "\n" << after;
    // The wizard's answers.
    EXPECT_EQ(back.LLM.Model, "gpt-5") << c.name;
    // The wizard's short name "codex" becomes the provider name that the configuration uses.
    EXPECT_EQ(back.LLM.Provider, "codex-cli") << c.name;
    EXPECT_EQ(back.Git.BaseDir, r.WorkDir) << c.name;
    EXPECT_EQ(back.Keldra.WorkspaceSlug, "acme") << c.name;
    EXPECT_EQ(back.Keldra.APIURL, "http://127.0.0.1:9") << c.name;
    if (c.existing) {
      // What the operator had and the wizard does not cover.
      EXPECT_EQ(back.LogLevel, "debug");
      // The merge works key by key: llm.model changes from old-model to gpt-5, while
      // max_budget_usd in the same section stays at 9.
      EXPECT_EQ(back.LLM.MaxBudgetUSD, 9);
      EXPECT_EQ(back.WorkLoop.PollInterval, std::chrono::seconds(7));
      EXPECT_EQ(back.Daemon.HealthPort, 8123);
    }
  }
}

TEST(WizardSave, ProfileHoldsTheAnswersAndIsNotReplacedUnasked) {
  testing::TempDir dir;
  const std::string root = dir.sub("profiles-home");
  testing::WriteFile(dir.sub("mcp.json"), R"({"mcpServers": {"keldra": {}}})");
  wizard::Result r = answer(dir.path().string());
  r.ProfileName = "acme@local";
  r.MCPConfigPath = dir.sub("mcp.json");
  const config::Config cfg = r.Apply(nullptr);

  ASSERT_TRUE(applyWizardProfile(root, r, cfg));
  // Opened on the root that applyWizardProfile wrote to, so the profile is checked through the
  // store's own reading and paths.
  profile::Store store(root);
  auto p = store.Load("acme@local");
  ASSERT_TRUE(p) << p.error().message();
  // The key is held with the profile's credentials; the YAML beside them must not repeat it.
  EXPECT_EQ(p->Credentials, (profile::Credentials{"agent-key", "http://127.0.0.1:9", "acme"}));
  const std::string yaml = testing::ReadFile(store.ConfigPath("acme@local"));
  EXPECT_NE(yaml.find("gpt-5"), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find("agent-key"), std::string::npos) << "the key in runner.yaml:\n" << yaml;
  // The profile has an MCP file of its own with the same content as the one the answer pointed to.
  EXPECT_EQ(testing::ReadFile(store.MCPConfigPath("acme@local")),
            R"({"mcpServers": {"keldra": {}}})");

  // The same name again: refused unless the result says to overwrite.
  r.Model = "other";
  // Built again because cfg was made from the answer before the model changed.
  const config::Config again = r.Apply(nullptr);
  auto refused = applyWizardProfile(root, r, again);
  ASSERT_FALSE(refused);
  // The error keeps its identity, so a caller can tell a name already taken from a failed write.
  EXPECT_TRUE(base::is(refused.error(), profile::ErrProfileExists)) << refused.error().message();
  r.ProfileOverwrite = true;
  ASSERT_TRUE(applyWizardProfile(root, r, again));
  // The new model in the file shows that overwriting replaced the configuration and did not merely
  // pass without an error.
  EXPECT_NE(testing::ReadFile(store.ConfigPath("acme@local")).find("other"), std::string::npos);
}

// The doctor's report as one line of words: its box sides and line breaks fall anywhere in
// a sentence.
std::string flatten(const std::string& text) {
  std::string out;
  // A gap seen but not yet written. Any run of blanks, line breaks and box sides becomes one
  // space, so "is the │\n│ shipped" comes out as "is the shipped".
  bool space = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "│") == 0) {
      // The box side takes three bytes in UTF-8: two are skipped here and the third by the loop's
      // own step.
      i += 2;
      space = true;
      continue;
    }
    if (text[i] == ' ' || text[i] == '\n') {
      space = true;
      continue;
    }
    // The space is written only when another character follows, so the result has none at its end,
    // and the check on out keeps one from its start.
    if (space && !out.empty()) out += ' ';
    space = false;
    out += text[i];
  }
  return out;
}

// The launch after the wizard with only the shipped example MCP file: the doctor still runs
// (and says what is wrong with the file); a working mode refuses to start.
TEST(WizardLaunch, ExampleMCPFileRunsTheDoctorButBlocksAWorkingMode) {
  auto sb = testing::Sandbox::Start({.seed_json = seed(1).dump()});
  ASSERT_TRUE(sb) << sb.error().message();
  struct Case {
    std::string mode;
    int status;  // -1: any
    std::string outHas, errHas;
  };
  // The doctor is judged by its report alone and its status is left open; pipeline mode must end
  // with status 1.
  const Case cases[] = {
      {"doctor", -1, "is the shipped template, not a configured MCP server", ""},
      {"pipeline", 1, "", "is the shipped template, not a working MCP config"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    // Both variables point into this case's own directory, so that paths built from them stay away
    // from the real home of whoever runs the test.
    testing::ScopedEnv home("HOME", dir.sub("home"));
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", dir.sub("xdg"));
    const std::string example = dir.sub("configs/mcp-config.example.json");
    testing::WriteFile(example,
                       R"({"mcpServers": {"keldra": {"command": "/path/to/keldra-mcp"}}})");
    credentials::Credentials creds;
    creds.APIURL = sb->url();
    creds.APIKey = "agent-key";
    creds.Workspace = "acme";
    // The example file reaches the launch through the credentials; the wizard's result names no
    // MCP file.
    creds.MCPConfigPath = example;
    wizard::Result r = answer(dir.path().string());
    r.Mode = c.mode;
    r.APIURL = sb->url();
    std::ostringstream out, err;
    // This getenv finds no variable at all, so nothing looked up through it can change the
    // outcome.
    Invocation inv{.args = {}, .out = out, .err = err, .getenv = [](std::string_view) {
                     return std::optional<std::string>();
                   }};
    const int status = launchWizardResult(inv, RunnerFlags{}, creds, r);
    if (c.status >= 0) {
      EXPECT_EQ(status, c.status) << c.mode << "\n" << err.str();
    }
    // An empty expected text is found in any output, so each case really checks only the stream it
    // names.
    EXPECT_NE(flatten(out.str()).find(c.outHas), std::string::npos) << c.mode << "\n" << out.str();
    EXPECT_NE(err.str().find(c.errHas), std::string::npos) << c.mode << "\n" << err.str();
    // The refusal has to come from the MCP file, not from a mode name the launch does not know.
    EXPECT_EQ(err.str().find("error: unknown mode"), std::string::npos) << c.mode;
  }
}

}  // namespace
}  // namespace harbinet::runner
