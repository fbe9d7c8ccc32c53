// Every state of every check, with its detail and fix texts.
#include "doctor/checks.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "doctor/fakes.h"
#include "testing/temp_dir.h"

namespace harbinet::doctor {
namespace {

using testfakes::Machine;
using testing::TempDir;
using testing::WriteFile;
using tui::CheckState;

// What a check should report, apart from its label. The passing cases below expect an empty fix,
// as there is nothing for the user to do.
struct Want {
  CheckState state;
  std::string detail;
  std::string fix;
};

// Compares the texts exactly, so a changed word in a check must be changed here too. EXPECT rather
// than ASSERT shows every differing field of a check in one run.
void expectCheck(const checkResult& got, const std::string& label, const Want& want) {
  EXPECT_EQ(got.Label, label);
  EXPECT_EQ(got.State, want.state);
  EXPECT_EQ(got.Detail, want.detail);
  EXPECT_EQ(got.Fix, want.fix);
}

// Kept apart from the Codex text because the check joins the two with "; or " when neither program
// is found.
const std::string kClaudeFix = "install Claude Code so a `claude` binary is on PATH";
const std::string kCodexFix =
    "install a stock `codex` (e.g. `brew install --cask codex`) and run `codex login` or set "
    "CODEX_API_KEY";

TEST(Checks, CodingAgents) {
  // rootBypass says that permissions are bypassed while running as root without IS_SANDBOX. The
  // check takes it as a plain flag, so the test needs neither root nor a changed environment.
  struct Case {
    std::set<std::string> programs;
    bool rootBypass;
    Want want;
  };
  // One agent on PATH is enough to pass, and the absent one is merely named in the detail. The
  // root flag matters when claude is present: the same machine passes with false and warns with
  // true.
  const Case cases[] = {
      {{"claude", "codex"}, false, {CheckState::Passed, "on PATH: claude, codex", ""}},
      {{"codex"}, false, {CheckState::Passed, "on PATH: codex · absent: claude", ""}},
      {{"claude"}, false, {CheckState::Passed, "on PATH: claude · absent: codex", ""}},
      {{},
       false,
       {CheckState::Failed, "none of claude, codex resolve on PATH",
        kClaudeFix + "; or " + kCodexFix}},
      {{"claude"},
       true,
       {CheckState::Warning,
        "on PATH: claude · absent: codex · claude refuses bypassed permissions as root and "
        "IS_SANDBOX is not set: every claude run would fail",
        "set IS_SANDBOX=1 in the runner's environment (for a container or sandbox), run as an "
        "unprivileged user, or set llm.dangerously_skip_permissions to false and "
        "llm.permission_mode to another mode"}},
      // Only codex: its runs are not affected.
      {{"codex"}, true, {CheckState::Passed, "on PATH: codex · absent: claude", ""}},
  };
  for (const Case& c : cases) {
    Machine m;
    m.programs = c.programs;
    // env() returns a temporary, but its LookPath holds a pointer to m. The machine therefore has
    // to outlive the call, which it does as a local of the loop body.
    expectCheck(checkCodingAgents(m.env().LookPath, c.rootBypass), "coding agents", c.want);
  }
}

// The two checks differ in weight: a missing or broken git is a failure, while a missing or
// logged-out gh is a warning, because a gitea forge does without it.
TEST(Checks, GitAndForge) {
  const auto ctx = base::Context::background();
  struct Case {
    std::set<std::string> programs;
    std::map<std::string, CommandResult> commands;
    Want git;
    Want forge;
  };
  // Program output is cut to one trimmed line: "  git version 2.39.5\nextra\n" becomes "git
  // version 2.39.5", and the error "exit status 127\nmore" loses its second line. For gh the
  // detail comes from the first line of output that is not blank, not from the "exit status 1"
  // error, since the output says what is wrong.
  const Case cases[] = {
      {{"git", "gh"},
       {{"git --version", {"  git version 2.39.5\nextra\n", {}}},
        {"gh auth status", {"Logged in\n", {}}}},
       {CheckState::Passed, "git version 2.39.5", ""},
       {CheckState::Passed, "gh authenticated", ""}},
      {{},
       {},
       {CheckState::Failed, "no `git` binary on PATH",
        "install git (e.g. `brew install git` or your distro's package)"},
       {CheckState::Warning, "no `gh` binary on PATH",
        "install the GitHub CLI and run `gh auth login` — not needed if git.forge is gitea"}},
      {{"git", "gh"},
       {{"git --version", {"", base::fail("exit status 127\nmore")}},
        {"gh auth status",
         {"\nYou are not logged into any GitHub hosts.\nRun gh auth login\n",
          base::fail("exit status 1")}}},
       {CheckState::Failed, "`git --version` failed: exit status 127",
        "reinstall git — the binary resolves but will not run"},
       {CheckState::Warning,
        "gh is installed but not authenticated: You are not logged into any GitHub hosts.",
        "run `gh auth login` — not needed if git.forge is gitea"}},
  };
  for (const Case& c : cases) {
    Machine m;
    m.programs = c.programs;
    m.commands = c.commands;
    // The functions in env read m when they are called. A command that is not in m.commands ends
    // in an error, so the keys must match the program and its arguments exactly, as in "gh auth
    // status".
    DoctorEnv env = m.env();
    expectCheck(checkGit(ctx, env.LookPath, env.Run), "git", c.git);
    expectCheck(checkForgeCLI(ctx, env.LookPath, env.Run), "forge cli", c.forge);
  }
}

TEST(Checks, Credentials) {
  using credentials::credSource;
  // The names after "export each of" are the unresolved ones, so the case that lacks just the
  // workspace needs its own text. The example at the end names KELDRA_API_KEY in both.
  const std::string fixFor2 =
      "run `harbinet-runner -interactive` and enter them once (the key is saved to a 0600 "
      "credentials file, the rest to runner.yaml) — or export each of KELDRA_API_KEY, "
      "KELDRA_WORKSPACE yourself, remembering that a bare `VAR=value` is not inherited by the "
      "child process (e.g. `export KELDRA_API_KEY=kld_agent_...`)";
  struct Case {
    credentials::Credentials creds;
    Want want;
  };
  // A missing key or workspace fails the check, and the detail lists what is missing in a fixed
  // order. Once both are there, the detail gives each value with its source in brackets. The key
  // is masked to its first four characters, so "kld_agent_secret" shows as "kld_…". A key of just
  // four characters, "abcd", would be given away whole by that rule and shows as "…".
  const Case cases[] = {
      {{.APIURL = "http://x"},
       {CheckState::Failed, "unresolved: KELDRA_API_KEY, KELDRA_WORKSPACE", fixFor2}},
      {{.APIKey = "k", .APIURL = "http://x"},
       {CheckState::Failed, "unresolved: KELDRA_WORKSPACE",
        "run `harbinet-runner -interactive` and enter them once (the key is saved to a 0600 "
        "credentials file, the rest to runner.yaml) — or export each of KELDRA_WORKSPACE "
        "yourself, remembering that a bare `VAR=value` is not inherited by the child process "
        "(e.g. `export KELDRA_API_KEY=kld_agent_...`)"}},
      {{.APIKey = "kld_agent_secret",
        .APIURL = "http://x",
        .Workspace = "acme",
        .APIKeySource = credSource::Environment,
        .APIURLSource = credSource::NotSet,
        .WorkspaceSource = credSource::ConfigFile},
       {CheckState::Passed,
        "key kld_… (environment) · workspace acme (config file) · url http://x (not set)", ""}},
      // Short keys show nothing of themselves.
      {{.APIKey = "abcd",
        .APIURL = "u",
        .Workspace = "w",
        .APIKeySource = credSource::CredentialsFile,
        .APIURLSource = credSource::CredentialsFile,
        .WorkspaceSource = credSource::EnteredHere},
       {CheckState::Passed,
        "key … (credentials file) · workspace w (entered here) · url u (credentials file)", ""}},
  };
  for (const Case& c : cases) expectCheck(checkCredentials(c.creds), "credentials", c.want);
  // The mask counts characters, not bytes. In UTF-8 these four letters take eight bytes, so a cut
  // after four bytes would leave only "ÄÖ".
  EXPECT_EQ(maskKey("ÄÖÜßxyz"), "ÄÖÜß…");
}

TEST(Checks, Backend) {
  // Identity and error stand for the two ways the platform request can end. The cases with an
  // error leave the identity empty, and the others pass nullopt.
  struct Case {
    BackendIdentity identity;
    std::optional<base::Error> err;
    Want want;
  };
  // errSkippedNoAPIKey is told apart from other errors because no request was made: its fix points
  // back to the credentials instead of to the URL and the key. Other errors appear in the detail
  // with their first line, so "body" is dropped. A key without an agent is a warning, whereas a
  // deactivated agent is a failure. An empty budget leaves out the " · " separator as well.
  const Case cases[] = {
      {{},
       errSkippedNoAPIKey,
       {CheckState::Failed, "skipped — no API key to authenticate with",
        "resolve the credentials above, then rerun to verify the backend"}},
      {{},
       base::Error("GET /api/me: 401 unauthorized\nbody"),
       {CheckState::Failed, "could not authenticate: GET /api/me: 401 unauthorized",
        "check keldra.api_url reachability and that the API key is valid and not revoked"}},
      {{.UserID = "u"},
       std::nullopt,
       {CheckState::Warning,
        "reachable, but the key resolved no agent — a plain user key cannot record executions",
        "mint an AGENT key on the platform and set it as keldra.api_key (KELDRA_API_KEY)"}},
      {{.AgentName = "Builder", .IsAgent = true, .AgentActive = true, .Budget = "$1.00 spent"},
       std::nullopt,
       {CheckState::Passed, "agent Builder · $1.00 spent", ""}},
      {{.AgentName = "Builder", .IsAgent = true, .AgentActive = true},
       std::nullopt,
       {CheckState::Passed, "agent Builder", ""}},
      {{.AgentName = "Retired", .IsAgent = true, .AgentActive = false},
       std::nullopt,
       {CheckState::Failed, "agent \"Retired\" is deactivated on the platform",
        "reactivate the agent on the platform, or mint a new agent key"}},
  };
  for (const Case& c : cases) expectCheck(checkBackend(c.identity, c.err), "backend", c.want);
}

TEST(Checks, MCPConfig) {
  TempDir tmp;
  // Pinned once here in full, then reused as the expected fix of several cases below.
  const std::string fix = mcpConfigFix();
  EXPECT_EQ(fix,
            "run `harbinet-runner` with no arguments — the wizard configures MCP interactively; "
            "or run `harbinet-runner -doctor -fix` to write mcp-config.json now");
  WriteFile(tmp.sub("good/mcp-config.json"), R"({"mcpServers": {}})");
  WriteFile(tmp.sub("bad/mcp-config.json"), "{not json");
  // Holds both placeholders that the check reports by name: the command path and the agent key.
  WriteFile(tmp.sub("ex1/mcp-config.example.json"),
            R"({"mcpServers": {"keldra": {"command": "/path/to/uvx",
                "env": {"KELDRA_API_KEY": "kld_agent_your_agent_key_here"}}}})");
  // Has the same content as good/mcp-config.json, which passes. The file name alone makes it the
  // template, and with no placeholders found the detail leaves out the "still holds" part.
  WriteFile(tmp.sub("ex2/mcp-config.example.json"), R"({"mcpServers": {}})");
  // A directory whose name looks like a configuration file: the path exists but holds no JSON to
  // read.
  std::filesystem::create_directories(tmp.sub("dir.json"));
  struct Case {
    std::string path;
    Want want;
  };
  // An empty path means that no configuration was found at all, while none.json is a named file
  // that was never created. The second gets the hint about absolute paths in front of the usual
  // fix.
  const Case cases[] = {
      {"",
       {CheckState::Failed,
        "no MCP server config found — the runner reaches the platform through MCP tools", fix}},
      {tmp.sub("none.json"),
       {CheckState::Failed,
        "cannot read " + tmp.sub("none.json") + ": open " + tmp.sub("none.json") +
            ": no such file or directory",
        "set llm.mcp_config_path to an ABSOLUTE path (a relative one resolves against the "
        "current directory, not the config's), or " +
            fix}},
      {tmp.sub("bad/mcp-config.json"),
       {CheckState::Failed, tmp.sub("bad/mcp-config.json") + " is not valid JSON",
        "fix the JSON syntax — the coding agent parses this file verbatim"}},
      {tmp.sub("ex1/mcp-config.example.json"),
       {CheckState::Warning,
        tmp.sub("ex1/mcp-config.example.json") +
            " is the shipped template, not a configured MCP server — still holds placeholder "
            "command path, agent key; a run would fail on its first platform call",
        fix}},
      {tmp.sub("ex2/mcp-config.example.json"),
       {CheckState::Warning,
        tmp.sub("ex2/mcp-config.example.json") +
            " is the shipped template, not a configured MCP server; a run would fail on its "
            "first platform call",
        fix}},
      {tmp.sub("good/mcp-config.json"), {CheckState::Passed, tmp.sub("good/mcp-config.json"), ""}},
  };
  for (const Case& c : cases) {
    // The expectations sit in a shared helper, so a failure there would not tell which path was
    // being checked.
    SCOPED_TRACE(c.path);
    expectCheck(checkMCPConfig(c.path), "mcp config", c.want);
  }
  // Just the state is pinned, not the wording for a directory.
  EXPECT_EQ(checkMCPConfig(tmp.sub("dir.json")).State, CheckState::Failed);
}

TEST(Checks, WorkDir) {
  TempDir tmp;
  // Uses the real git, so the worktree is one that git itself made.
  auto git = base::run_process(base::Context::background(),
                               {.program = "git", .args = {"init", "-q", tmp.sub("repo")}});
  // Without the repository the inside case below would mean nothing, so the test stops here.
  ASSERT_TRUE(git.ok());
  // "repos" begins with the same letters as the worktree "repo" beside it. A comparison of bare
  // string prefixes would wrongly place it inside.
  const std::string outside = tmp.sub("repos");
  expectCheck(checkWorkDir(outside), "work dir",
              {CheckState::Passed, outside + " (outside any git worktree)", ""});
  // The clones directory does not exist yet, as on a first run, so the check has to find the
  // worktree from a parent directory.
  const std::string inside = tmp.sub("repo/clones");
  auto got = checkWorkDir(inside);
  EXPECT_EQ(got.State, CheckState::Failed);
  EXPECT_TRUE(got.Detail.starts_with("git.base_dir \"" + inside + "\" is inside the git worktree"))
      << got.Detail;
  EXPECT_EQ(got.Fix,
            "point git.base_dir outside any git worktree (e.g. /tmp/harbinet-runner-repos)");
}

}  // namespace
}  // namespace harbinet::doctor
