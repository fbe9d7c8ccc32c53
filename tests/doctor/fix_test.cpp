// -doctor -fix: every outcome of writing the MCP configuration.
#include "doctor/fix.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "doctor/fakes.h"
#include "doctor/run.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace harbinet::doctor {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using tui::CheckState;

// A template with both placeholders, the command path and the agent key, and with launch arguments
// that name no version.
const std::string kExample =
    R"({"mcpServers": {"keldra": {"command": "/path/to/uvx", "args": ["harbinet-mcp"],
        "env": {"KELDRA_API_KEY": "kld_agent_your_agent_key_here"}}}})";

// Complete credentials, so that a test that wants something missing clears it afterwards. An empty
// mcp path means that no MCP configuration was found; configPath is the runner's configuration
// file, if there is one.
credentials::Credentials resolved(const std::string& mcp, const std::string& configPath = "") {
  return {.APIKey = "kld_agent_builder",
          .APIURL = "http://127.0.0.1:9",
          .Workspace = "acme",
          .ConfigPath = configPath,
          .MCPConfigPath = mcp};
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits and keeps the permissions: a regular file with st_mode 0100600 gives
  // 0600.
  return st.st_mode & 0777;
}

// Stands in for the look-up of uvx, so the outcome does not depend on what the test machine has
// installed.
auto uvx(bool present) {
  return [present] { return present; };
}

TEST(Fix, WritesBesideTheExampleFile) {
  TempDir tmp;
  const std::string example = tmp.sub("cfg/mcp-config.example.json");
  WriteFile(example, kExample);
  // The working directory differs from the template's directory, which shows that the template's
  // directory wins.
  fixOutcome out = fixMCPConfig(resolved(example), tmp.sub("work"), uvx(true));
  const std::string target = tmp.sub("cfg/mcp-config.json");
  EXPECT_EQ(out.WrittenPath, target);
  EXPECT_EQ(out.Check.State, CheckState::Passed);
  EXPECT_EQ(out.Check.Detail, target);
  // The template names no version, so the note explains how to pin one. A pinned configuration
  // gets a shorter note, checked in the next test.
  EXPECT_EQ(out.Note, "wrote " + target +
                          " (it runs the latest harbinet-mcp on every start; pin a version by "
                          "changing its args to harbinet-mcp@<version>)");
  // The file holds the agent key, so nobody but its owner may read it.
  EXPECT_EQ(modeOf(target), 0600u);
  // Reads back what is on disk: the placeholder command has become uvx and the placeholder key the
  // resolved one, while the template itself is a separate file.
  auto doc = nlohmann::json::parse(ReadFile(target));
  EXPECT_EQ(doc["mcpServers"]["keldra"]["command"], "uvx");
  EXPECT_EQ(doc["mcpServers"]["keldra"]["args"], nlohmann::json::array({"harbinet-mcp"}));
  EXPECT_EQ(doc["mcpServers"]["keldra"]["env"]["KELDRA_API_KEY"], "kld_agent_builder");
  EXPECT_EQ(doc["mcpServers"]["keldra"]["env"]["KELDRA_API_URL"], "http://127.0.0.1:9");
  // Uses contains because operator[] on a json object that is not const would add the missing
  // name.
  EXPECT_FALSE(doc["mcpServers"]["keldra"]["env"].contains("KELDRA_AGENT_EMAIL"));
}

TEST(Fix, PinsTheVersionTheReplacedConfigurationNames) {
  struct Case {
    std::string args;
    std::string want;
  };
  const Case cases[] = {
      {R"(["harbinet-mcp@1.4.2"])", "harbinet-mcp@1.4.2"},
      {R"(["harbinet-mcp==1.4.2"])", "harbinet-mcp@1.4.2"},
      {R"(["--from", "harbinet-mcp==0.9", "harbinet-mcp"])", "harbinet-mcp@0.9"},
      {R"(["harbinet-mcp@1;rm -rf"])", "harbinet-mcp"},
      {R"(["harbinet-mcp"])", "harbinet-mcp"},
  };
  for (const Case& c : cases) {
    // Needs a fresh directory for each case: an existing mcp-config.json is never overwritten, so
    // a second case in the same place would write nothing.
    TempDir tmp;
    const std::string example = tmp.sub("mcp-config.example.json");
    // The last three braces close the keldra entry, mcpServers and the document.
    WriteFile(example, R"({"mcpServers": {"keldra": {"command": "uvx", "args": )" + c.args + "}}}");
    // Checks the arguments first on their own and then, below, as they arrive in the written file.
    EXPECT_EQ(mcpLaunchArgs(example), std::vector<std::string>{c.want}) << c.args;
    fixOutcome out = fixMCPConfig(resolved(example), "", uvx(true));
    auto doc = nlohmann::json::parse(ReadFile(tmp.sub("mcp-config.json")));
    EXPECT_EQ(doc["mcpServers"]["keldra"]["args"][0], c.want);
    if (c.want != "harbinet-mcp") {
      EXPECT_EQ(out.Note, "wrote " + tmp.sub("mcp-config.json") + " (pinned to " + c.want + ")");
    }
  }
}

TEST(Fix, TargetDirectoryOrder) {
  TempDir tmp;
  // No MCP path: beside the configuration file that supplied credentials...
  fixOutcome a = fixMCPConfig(resolved("", tmp.sub("etc/runner.yaml")), tmp.sub("work"), uvx(true));
  // The working directory was offered too, but the runner's configuration file takes precedence.
  // That file is never created here; its path alone decides the directory.
  EXPECT_EQ(a.WrittenPath, tmp.sub("etc/mcp-config.json"));
  // ... else in the working directory.
  fixOutcome b = fixMCPConfig(resolved(""), tmp.sub("work"), uvx(true));
  EXPECT_EQ(b.WrittenPath, tmp.sub("work/mcp-config.json"));
}

// The steps share one directory and their order matters. The target must stay absent until the
// step that creates it, and later steps use that file as a configuration of its own.
TEST(Fix, OutcomesThatWriteNothing) {
  TempDir tmp;
  const std::string example = tmp.sub("cfg/mcp-config.example.json");
  WriteFile(example, kExample);
  const std::string target = tmp.sub("cfg/mcp-config.json");
  const std::string exampleDetail =
      example +
      " is the shipped template, not a configured MCP server — still holds placeholder command "
      "path, agent key; a run would fail on its first platform call";

  // Credentials missing.
  auto noKey = resolved(example);
  // Both are cleared so that the note has to list both names. The check keeps describing the
  // template, and its fix changes to the step that must come first.
  noKey.APIKey.clear();
  noKey.Workspace.clear();
  fixOutcome creds = fixMCPConfig(noKey, "", uvx(true));
  EXPECT_EQ(creds.Check.State, CheckState::Warning);
  EXPECT_EQ(creds.Check.Detail, exampleDetail);
  EXPECT_EQ(creds.Check.Fix,
            "configure credentials first — run `harbinet-runner` with no arguments and complete "
            "the wizard, then rerun `harbinet-runner -doctor -fix`");
  EXPECT_EQ(creds.Note, "not written: credentials unresolved (KELDRA_API_KEY, KELDRA_WORKSPACE)");
  EXPECT_EQ(creds.WrittenPath, "");

  // No uvx.
  fixOutcome noUvx = fixMCPConfig(resolved(example), "", uvx(false));
  EXPECT_EQ(noUvx.Check.State, CheckState::Warning);
  EXPECT_EQ(noUvx.Check.Detail,
            "cannot write one: `uvx` is not on PATH, so the generated config could not start");
  // The fix text is searched for its parts instead of being compared whole.
  EXPECT_NE(noUvx.Check.Fix.find("https://docs.astral.sh/uv/"), std::string::npos);
  EXPECT_NE(noUvx.Check.Fix.find("rerun `harbinet-runner -doctor -fix`"), std::string::npos);
  EXPECT_NE(noUvx.Check.Fix.find("checkout option"), std::string::npos);
  EXPECT_EQ(noUvx.Note, "not written: uvx is not on PATH");
  // Checked before the next step writes this very file, after which it could no longer show
  // anything.
  EXPECT_FALSE(std::filesystem::exists(target));

  // Already exists: left untouched.
  WriteFile(target, "{\"mine\": true}", 0644);
  fixOutcome exists = fixMCPConfig(resolved(example), "", uvx(true));
  EXPECT_EQ(exists.Check.State, CheckState::Warning);
  EXPECT_EQ(exists.Check.Detail, exampleDetail);
  // The fix names the target rather than the configured template, because the target is the file
  // that stands in the way.
  EXPECT_EQ(exists.Check.Fix, target +
                                  " already exists and was left untouched — edit it by hand, or "
                                  "move it aside and rerun `harbinet-runner -doctor -fix`");
  EXPECT_EQ(exists.Note, "not written: " + target + " already exists");
  EXPECT_EQ(ReadFile(target), "{\"mine\": true}");

  // A configured file that works, or is broken: nothing is attempted and there is no note.
  fixOutcome ok = fixMCPConfig(resolved(target), "", uvx(true));
  // The path now names the target itself. Its content is valid JSON and it is not the template, so
  // it passes and there is nothing to write.
  EXPECT_EQ(ok.Check.State, CheckState::Passed);
  EXPECT_EQ(ok.Note, "");
  WriteFile(tmp.sub("other/mcp.json"), "{broken");
  fixOutcome broken = fixMCPConfig(resolved(tmp.sub("other/mcp.json")), "", uvx(true));
  // A broken file belongs to the user, who is to repair it; no new one is written beside it, as
  // the last expectation shows.
  EXPECT_EQ(broken.Check.State, CheckState::Failed);
  EXPECT_EQ(broken.Note, "");
  EXPECT_FALSE(std::filesystem::exists(tmp.sub("other/mcp-config.json")));

  // Another failure: the target lies below a file.
  WriteFile(tmp.sub("file"), "x");
  fixOutcome cannot = fixMCPConfig(resolved(""), tmp.sub("file/sub"), uvx(true));
  // "file" is a regular file, so lstat below it reports "not a directory" instead of "no such
  // file". The target therefore does not count as merely absent, and the failed look-up is passed
  // on in the note.
  EXPECT_EQ(cannot.Note, "not written: checking " + tmp.sub("file/sub/mcp-config.json") +
                             ": lstat " + tmp.sub("file/sub/mcp-config.json") +
                             ": not a directory");
  EXPECT_TRUE(
      cannot.Check.Fix.starts_with("could not write " + tmp.sub("file/sub/mcp-config.json") + ": "))
      << cannot.Check.Fix;
}

TEST(Fix, InsideAGitWorktreeSaysSoLoudly) {
  TempDir tmp;
  ASSERT_TRUE(base::run_process(base::Context::background(),
                                {.program = "git", .args = {"init", "-q", tmp.sub("repo")}})
                  .ok());
  // With neither a template nor a configuration file, the working directory is the target, and
  // here it is a worktree.
  fixOutcome out = fixMCPConfig(resolved(""), tmp.sub("repo"), uvx(true));
  const std::string target = tmp.sub("repo/mcp-config.json");
  // The worktree does not prevent the writing, it adds a warning to the note. ASSERT stops the
  // test before modeOf looks at a file that was not written.
  ASSERT_EQ(out.WrittenPath, target);
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_NE(out.Note.find("WARNING: it holds the agent key and lies inside the git worktree " +
                          tmp.sub("repo")),
            std::string::npos)
      << out.Note;
}

TEST(Fix, RunDoctorFixPrintsTheReportAndTheNote) {
  auto sb = testing::Sandbox::Start({.seed_json = R"({"agents": [{"id": "a1",
      "api_key": "kld_agent_builder", "name": "Builder", "is_active": true}]})"});
  ASSERT_TRUE(sb) << sb.error().message();
  TempDir tmp;
  const std::string example = tmp.sub("cfg/mcp-config.example.json");
  WriteFile(example, kExample);
  auto c = resolved(example);
  // The key from resolved() matches the seeded agent; with the sandbox's address the backend check
  // can authenticate it.
  c.APIURL = sb->url();
  testfakes::Machine machine;
  config::Config cfg = config::defaults();
  cfg.Git.BaseDir = tmp.sub("repos");
  std::ostringstream out;
  int status =
      runDoctorFix(base::Context::background(), &cfg, c,
                   machine.env(tmp.sub("home"), tmp.sub("work")), tui::Theme::PlainTheme(), out);
  EXPECT_EQ(status, 0);
  const std::string target = tmp.sub("cfg/mcp-config.json");
  // The report shows the state after the fix: the MCP row already passes and counts among the
  // seven, although the configured path is still the template.
  EXPECT_NE(out.str().find("│ ✓ mcp config"), std::string::npos) << out.str();
  EXPECT_TRUE(out.str().ends_with(
      "✓ verdict ready — 7 ok · 0 warning(s) · 0 failed\n"
      "✓ fix wrote " +
      target +
      " (it runs the latest harbinet-mcp on every start; pin a version by changing its args to "
      "harbinet-mcp@<version>)\n"))
      << out.str();

  // A second run finds the file it wrote... but the configuration still names the example:
  // it is left alone and the note says so.
  std::ostringstream again;
  status =
      runDoctorFix(base::Context::background(), &cfg, c,
                   machine.env(tmp.sub("home"), tmp.sub("work")), tui::Theme::PlainTheme(), again);
  EXPECT_EQ(status, 0);
  // The refusal is marked "!" and the status stays 0, because the MCP check now ends as a warning
  // and not as a failure.
  EXPECT_TRUE(again.str().ends_with("! fix not written: " + target + " already exists\n"))
      << again.str();
}

}  // namespace
}  // namespace harbinet::doctor
