// Golden reports: the whole doctor run against keldra-sandbox with an injected program
// look-up and command runner, printed without colours (NO_COLOR).
#include <gtest/gtest.h>

#include "doctor/fakes.h"
#include "doctor/fix.h"
#include "doctor/report.h"
#include "doctor/run.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace harbinet::doctor {
namespace {

using credentials::credSource;
using testfakes::Machine;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Gives the tests three kinds of key: one of a user without an agent, one of an active agent and
// one of a deactivated agent. A key that is not listed here is unknown to the platform.
constexpr const char* kSeed = R"({
  "users": [{"id": "user-ada", "name": "Ada", "api_keys": ["user-key"]}],
  "workspaces": [{"id": "ws-acme", "slug": "acme"}],
  "agents": [
    {"id": "agent-1", "api_key": "kld_agent_builder", "name": "Builder", "is_active": true,
     "budget_usd": 10, "allowed_workspaces": ["acme"]},
    {"id": "agent-2", "api_key": "kld_agent_retired", "name": "Retired", "is_active": false}
  ]
})";

// Printed above the panel. The golden tests compare the whole output, so the blanks and the empty
// lines count.
const std::string kBanner =
    "█   █   ███   ████   ████   █████  █   █  █████  █████\n"
    "█   █  █   █  █   █  █   █    █    ██  █  █        █\n"
    "█████  █████  ████   ████     █    █ █ █  ████     █\n"
    "█   █  █   █  █  █   █   █    █    █  ██  █        █\n"
    "█   █  █   █  █   █  ████   █████  █   █  █████    █\n"
    "\n"
    "                                software factory control plane\n"
    "\n";

// Replaces every occurrence and goes on searching behind the inserted text, so a replacement that
// contains the searched text is not replaced again. The searched text must not be empty, because
// an empty one is found everywhere and the loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The placeholders are shorter than what they stand for, so the blanks that pad each panel
// line to the border are reduced to one (the panel's own tests check the padding).
std::string padless(std::string s) {
  // Takes away one blank per round and searches again from the start, until a single blank is left
  // before the border: "git   │" becomes "git  │" and then "git │". The expected text goes through
  // the same function, so both sides end up alike.
  for (size_t at = s.find("  │\n"); at != std::string::npos; at = s.find("  │\n")) {
    s.erase(at, 1);
  }
  return s;
}

// Gives each test its own sandbox, temporary directory and fake machine. A test adjusts machine_
// or the credentials first and then calls run(), or builds an environment itself when it needs
// more than the printed text.
class DoctorReport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::Sandbox::Start({.seed_json = kSeed});
    // A fatal failure in SetUp keeps the test body from running, so the tests can use sandbox_
    // without checking it.
    ASSERT_TRUE(started.has_value()) << started.error().message();
    sandbox_.emplace(std::move(*started));
    // Valid JSON under a name other than the template's, so the MCP check passes unless a test
    // changes the path.
    WriteFile(tmp_.sub("cfg/mcp-config.json"), R"({"mcpServers": {"keldra": {}}})");
  }

  // The sources follow from the values: an empty key or workspace is marked as not set, so
  // creds("") describes a machine without a key.
  credentials::Credentials creds(const std::string& key, const std::string& ws = "acme") {
    return {.APIKey = key,
            .APIURL = sandbox_->url(),
            .Workspace = ws,
            .APIKeySource = key.empty() ? credSource::NotSet : credSource::Environment,
            .APIURLSource = credSource::Environment,
            .WorkspaceSource = ws.empty() ? credSource::NotSet : credSource::ConfigFile,
            .MCPConfigPath = tmp_.sub("cfg/mcp-config.json")};
  }

  // Runs the doctor as the program does and returns what it printed, with the temporary
  // paths and the sandbox's address replaced by fixed names.
  std::string run(const credentials::Credentials& c, int wantStatus, bool fix = false) {
    config::Config cfg = config::defaults();
    // Must lie outside any git worktree, or the work dir check would fail in every report.
    cfg.Git.BaseDir = tmp_.sub("repos");
    std::ostringstream out;
    // Claims to be a terminal, so that the missing colours are due to NO_COLOR and not to output
    // into a stream.
    const tui::Theme theme = tui::Theme::New({.IsTerminal = true, .NoColor = "1"});
    // The environment refers to machine_, so a changed program list takes effect as long as it is
    // set before the checks run.
    DoctorEnv env = machine_.env(tmp_.sub("home"), tmp_.sub("work"));
    int status = fix ? runDoctorFix(base::Context::background(), &cfg, c, env, theme, out)
                     : runDoctor(base::Context::background(), &cfg, c, env, theme, out);
    EXPECT_EQ(status, wantStatus);
    // NO_COLOR on a terminal keeps bold; strip it for the golden text, and check that no
    // colour code was written.
    std::string text = out.str();
    // "38;" occurs in the escape sequences for extended foreground colours. The search covers the
    // raw output, before anything is stripped from it.
    EXPECT_EQ(text.find("38;"), std::string::npos);
    text = replaceAll(replaceAll(text, "\x1b[1m", ""), "\x1b[0m", "");
    // The panel was wrapped with the real paths and address, before they are replaced here. That
    // is why the golden text breaks after "url" although "<url>" would still fit on that line.
    text = replaceAll(text, tmp_.path().string(), "<tmp>");
    return padless(replaceAll(text, sandbox_->url(), "<url>"));
  }

  // Holds the directories that the checks look at; its path is replaced by "<tmp>" in the report.
  TempDir tmp_;
  // Starts with every program the doctor looks for, so tests take programs away instead of adding
  // them.
  Machine machine_;
  // Optional because starting the sandbox can fail, which is handled in SetUp and not in a
  // constructor.
  std::optional<testing::Sandbox> sandbox_;
};

// With everything in order the panel ends after the last check, with no list of fixes. Nothing has
// been spent, so the seeded budget of 10 shows as "$10.00 of $10.00 remaining".
TEST_F(DoctorReport, ReadyGolden) {
  EXPECT_EQ(run(creds("kld_agent_builder"), 0),
            padless(kBanner +
                    "╭──────────────────────────────────────────────────────────────────────────╮\n"
                    "│ doctor — this machine                                                    │\n"
                    "│ ✓ coding agents                                                          │\n"
                    "│   on PATH: claude, codex                                                 │\n"
                    "│ ✓ git                                                                    │\n"
                    "│   git version 2.39.5                                                     │\n"
                    "│ ✓ forge cli                                                              │\n"
                    "│   gh authenticated                                                       │\n"
                    "│ ✓ credentials                                                            │\n"
                    "│   key kld_… (environment) · workspace acme (config file) · url           │\n"
                    "│   <url> (environment)                                                    │\n"
                    "│ ✓ backend                                                                │\n"
                    "│   agent Builder · $10.00 of $10.00 remaining                             │\n"
                    "│ ✓ mcp config                                                             │\n"
                    "│   <tmp>/cfg/mcp-config.json                                              │\n"
                    "│ ✓ work dir                                                               │\n"
                    "│   <tmp>/repos (outside any git worktree)                                 │\n"
                    "╰──────────────────────────────────────────────────────────────────────────╯\n"
                    "✓ verdict ready — 7 ok · 0 warning(s) · 0 failed\n"));
}

TEST_F(DoctorReport, WillNotRunGolden) {
  // Takes away both agents and gh. That gives one failure, since either agent would do, and one
  // warning.
  machine_.programs = {"git", "uvx"};
  // One missing key makes two checks fail: credentials, and backend, which has nothing to
  // authenticate with.
  auto c = creds("");
  c.MCPConfigPath = "";
  // The seven checks divide into 2 ok (git, work dir), 1 warning (forge cli) and 4 failed (coding
  // agents, credentials, backend, mcp config). The fixes follow an empty row in the order of the
  // checks, and passing checks have none there. Long texts wrap at the panel's width with their
  // continuation lines indented.
  EXPECT_EQ(run(c, 1),
            padless(kBanner +
                    "╭──────────────────────────────────────────────────────────────────────────╮\n"
                    "│ doctor — this machine                                                    │\n"
                    "│ ✗ coding agents                                                          │\n"
                    "│   none of claude, codex resolve on PATH                                  │\n"
                    "│ ✓ git                                                                    │\n"
                    "│   git version 2.39.5                                                     │\n"
                    "│ ! forge cli                                                              │\n"
                    "│   no `gh` binary on PATH                                                 │\n"
                    "│ ✗ credentials                                                            │\n"
                    "│   unresolved: KELDRA_API_KEY                                             │\n"
                    "│ ✗ backend                                                                │\n"
                    "│   skipped — no API key to authenticate with                              │\n"
                    "│ ✗ mcp config                                                             │\n"
                    "│   no MCP server config found — the runner reaches the platform through   │\n"
                    "│   MCP tools                                                              │\n"
                    "│ ✓ work dir                                                               │\n"
                    "│   <tmp>/repos (outside any git worktree)                                 │\n"
                    "│                                                                          │\n"
                    "│ → coding agents: install Claude Code so a `claude` binary is on PATH; or │\n"
                    "│   install a stock `codex` (e.g. `brew install --cask codex`) and run     │\n"
                    "│   `codex login` or set CODEX_API_KEY                                     │\n"
                    "│ → forge cli: install the GitHub CLI and run `gh auth login` — not needed │\n"
                    "│   if git.forge is gitea                                                  │\n"
                    "│ → credentials: run `harbinet-runner -interactive` and enter them once    │\n"
                    "│   (the key is saved to a 0600 credentials file, the rest to runner.yaml) │\n"
                    "│   — or export each of KELDRA_API_KEY yourself, remembering that a bare   │\n"
                    "│   `VAR=value` is not inherited by the child process (e.g. `export        │\n"
                    "│   KELDRA_API_KEY=kld_agent_...`)                                         │\n"
                    "│ → backend: resolve the credentials above, then rerun to verify the       │\n"
                    "│   backend                                                                │\n"
                    "│ → mcp config: run `harbinet-runner` with no arguments — the wizard       │\n"
                    "│   configures MCP interactively; or run `harbinet-runner -doctor -fix` to │\n"
                    "│   write mcp-config.json now                                              │\n"
                    "╰──────────────────────────────────────────────────────────────────────────╯\n"
                    "✗ verdict the runner will not run — 2 ok · 1 warning(s) · 4 failed; fix the "
                    "failed checks above\n"));
  // No key: the platform is never asked.
  EXPECT_TRUE(sandbox_->requests().empty());
}

TEST_F(DoctorReport, VerdictsAgainstThePlatform) {
  // backendLine may be found anywhere in the report, while verdictLine must be its very end.
  struct Case {
    std::string key;
    int status;
    std::string backendLine;
    std::string verdictLine;
  };
  // A warning leaves the exit status at 0, whereas one failed check makes it 1. In each case the
  // other six checks pass, so the counts differ by the backend alone. The text for the unknown key
  // stops in the middle of a row, as the rest of the message is not pinned here.
  const Case cases[] = {
      {"user-key", 0,
       "│ ! backend                                                                │\n"
       "│   reachable, but the key resolved no agent — a plain user key cannot     │\n"
       "│   record executions                                                      │\n",
       "! verdict ready, with caveats — 6 ok · 1 warning(s) · 0 failed; the warnings above are "
       "usable but limited\n"},
      {"kld_agent_retired", 1,
       "│ ✗ backend                                                                │\n"
       "│   agent \"Retired\" is deactivated on the platform                         │\n",
       "✗ verdict the runner will not run — 6 ok · 0 warning(s) · 1 failed; fix the failed "
       "checks above\n"},
      {"kld_agent_unknown", 1,
       "│ ✗ backend                                                                │\n"
       "│   could not authenticate: ",
       "✗ verdict the runner will not run — 6 ok · 0 warning(s) · 1 failed; fix the failed "
       "checks above\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::string report = run(creds(c.key), c.status);
    // The report has been through padless, so the expected rows must go through it too.
    EXPECT_NE(report.find(padless(c.backendLine)), std::string::npos) << report;
    EXPECT_TRUE(report.ends_with(c.verdictLine)) << report;
  }
}

// Calls gatherDoctorChecks directly, because run() builds its own configuration and environment
// and would not let the test set these values.
TEST_F(DoctorReport, RootWithBypassedPermissionsWarns) {
  config::Config cfg = config::defaults();
  cfg.Git.BaseDir = tmp_.sub("repos");
  // The warning concerns claude when it bypasses permissions, so the test chooses that provider
  // and turns the bypass on.
  cfg.LLM.Provider = "claude-cli";
  cfg.LLM.DangerouslySkipPermissions = true;
  DoctorEnv env = machine_.env(tmp_.sub("home"), tmp_.sub("work"));
  // The environment carries this as a plain value, so the test can set it without being root.
  env.RunningAsRoot = true;
  auto checks =
      gatherDoctorChecks(base::Context::background(), &cfg, creds("kld_agent_builder"), env);
  // The coding agents check comes first in the list. Its warning changes the verdict to "with
  // caveats" but not to a failure.
  EXPECT_EQ(checks[0].State, tui::CheckState::Warning);
  EXPECT_TRUE(doctorVerdict(checks).Text.starts_with("ready, with caveats — "));
  // IS_SANDBOX=1 is the operator saying the refusal does not apply.
  env.Getenv = [](std::string_view n) -> std::optional<std::string> {
    if (n == "IS_SANDBOX") return "1";
    return std::nullopt;
  };
  // Nothing but Getenv has changed since the first call, so the pass can come from IS_SANDBOX
  // alone.
  checks = gatherDoctorChecks(base::Context::background(), &cfg, creds("kld_agent_builder"), env);
  EXPECT_EQ(checks[0].State, tui::CheckState::Passed);
}

TEST_F(DoctorReport, InteractiveNextLineAndWizardRecord) {
  DoctorEnv env = machine_.env(tmp_.sub("home"), tmp_.sub("work"));
  std::ostringstream ok, bad;
  const tui::Theme plain = tui::Theme::PlainTheme();
  config::Config cfg = config::defaults();
  cfg.Git.BaseDir = tmp_.sub("repos");
  // Interactive mode prints the report and then a line on what to do next. Both runs return the
  // same kind of status as the plain doctor: 0 when ready, 1 when a check failed.
  EXPECT_EQ(runInteractiveDoctor(base::Context::background(), &cfg, creds("kld_agent_builder"), env,
                                 plain, ok),
            0);
  EXPECT_TRUE(ok.str().ends_with(
      "\nnext: rerun `harbinet-runner` and pick a mode — setup is checked, nothing else to "
      "configure\n"));
  // The empty key is enough for a failure, and the closing line changes from launching to
  // repairing.
  EXPECT_EQ(runInteractiveDoctor(base::Context::background(), &cfg, creds(""), env, plain, bad), 1);
  EXPECT_TRUE(bad.str().ends_with(
      "\nnext: fix the checks above, then rerun `harbinet-runner` to check again and launch\n"));

  // The wizard gets the result as data instead of printed text, and passes no configuration, just
  // the credentials and the environment.
  auto report = wizardDoctorReport(base::Context::background(), creds("user-key"), env);
  // ASSERT, because the loop and the index below read entries that a shorter list would not have.
  ASSERT_EQ(report.Checks.size(), 7u);
  const char* labels[] = {"coding agents", "git",        "forge cli", "credentials",
                          "backend",       "mcp config", "work dir"};
  // Pins the order as well as the names, since other tests pick checks by position.
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(report.Checks[i].Label, labels[i]);
  EXPECT_EQ(report.Failed, 0);
  // The user key resolves no agent, so the backend check, at index 4, is the one warning.
  EXPECT_EQ(report.Warned, 1);
  EXPECT_EQ(report.Checks[4].State, tui::CheckState::Warning);
  EXPECT_TRUE(report.Verdict.starts_with("ready, with caveats — "));
}

TEST(Budget, Text) {
  // No budget gives an empty text, for which the backend check prints the agent's name alone.
  EXPECT_EQ(budgetText(std::nullopt), "");
  // Amounts are shown with two decimals, so 7.5 becomes "$7.50". With a remaining amount known,
  // the text leaves out what was spent.
  EXPECT_EQ(
      budgetText(keldra::BudgetStatus{.budget_usd = 10, .spent_usd = 2.5, .remaining_usd = 7.5}),
      "$7.50 of $10.00 remaining");
  // Without a remaining amount the text falls back to the spending, and 1.234 is rounded to
  // "$1.23".
  EXPECT_EQ(budgetText(keldra::BudgetStatus{.spent_usd = 1.234}), "$1.23 spent");
  // The remaining amount alone selects the longer form; a limit that is not set is then printed as
  // $0.00.
  EXPECT_EQ(budgetText(keldra::BudgetStatus{.spent_usd = 0, .remaining_usd = 3}),
            "$3.00 of $0.00 remaining");
}

// The directory is looked for in three steps: the configuration, then a path below the home
// directory, and last a fixed one under /tmp for when the home directory is unknown too.
TEST(BaseDir, Fallbacks) {
  config::Config cfg = config::defaults();
  cfg.Git.BaseDir = "/srv/repos";
  EXPECT_EQ(doctorBaseDir(&cfg, "/home/me"), "/srv/repos");
  // A null configuration is allowed here, so a report is possible even when no configuration could
  // be loaded.
  EXPECT_EQ(doctorBaseDir(nullptr, "/home/me"), "/home/me/harbinet-runner/repos");
  EXPECT_EQ(doctorBaseDir(nullptr, ""), "/tmp/harbinet-runner-repos");
}

}  // namespace
}  // namespace harbinet::doctor
