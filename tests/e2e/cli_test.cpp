// The built harbinet-runner program, started as an operator would start it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "run_program.h"
#include "runner/flags.h"
#include "testing/fake_agent.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"
#include "version/version.h"

namespace harbinet {
namespace {

using Strings = std::vector<std::string>;

// HARBINET_BINARY_DIR must be a string literal from the build: it is joined to the file name by
// literal concatenation, which a variable would not allow.
const std::string kBinary = HARBINET_BINARY_DIR "/harbinet-runner";

// The expected line is put together from the same version constants at run time, so a new version,
// commit or build time does not break the exact comparisons below.
std::string versionLine() {
  return std::string("harbinet-runner ") + version::Version + " (commit=" + version::GitCommit +
         " built=" + version::BuildTime + ")\n";
}

std::string unavailable(const std::string& mode) {
  return "error: " + mode + " mode is not available in this build\n";
}

// Each row starts the program once and compares the exit status and the full text of both streams.
// A successful -version writes to standard output, while the help text goes to standard error even
// with status 0. A refused command line gives status 2.
TEST(Cli, CommandLine) {
  // Taken from the runner itself, so the rows check that the usage text follows a message and not
  // how it is worded.
  const std::string usage = runner::usageText();
  // This message stands alone. The rows for bad flags and stray arguments append the usage text,
  // so an exact match here also proves that none follows.
  const std::string fixError =
      "error: -fix only applies to -doctor: rerun as `harbinet-runner -doctor -fix`\n";
  struct Case {
    Strings args;
    int status;
    std::string out;
    std::string err;
  };
  // Parse errors name a flag with one dash and without its value, however it was typed: "--nope=1"
  // is reported as "-nope". A malformed flag is quoted as given, so "---version" keeps its three
  // dashes.
  const Case cases[] = {
      {{"-version"}, 0, versionLine(), ""},
      {{"--version"}, 0, versionLine(), ""},
      {{"-version=true"}, 0, versionLine(), ""},
      {{"-version", "-fix"}, 0, versionLine(), ""},
      {{"-fix", "-version"}, 0, versionLine(), ""},
      // Positional arguments after the flags are left alone.
      {{"-version", "extra", "-x"}, 0, versionLine(), ""},
      {{"-fix"}, 2, "", fixError},
      {{"--fix=1", "-verbose"}, 2, "", fixError},
      // "-fix false": the bare flag is true and "false" merely ends the flags.
      {{"-fix", "false"}, 2, "", fixError},
      // Anything else left after the flags is refused rather than dropped unread.
      {{"foo", "-doctor"},
       2,
       "",
       "error: unexpected argument \"foo\": harbinet-runner takes flags only, and nothing after "
       "it was read\n" +
           usage},
      {{"-h"}, 0, "", usage},
      {{"-help"}, 0, "", usage},
      {{"--help"}, 0, "", usage},
      {{"-x"}, 2, "", "flag provided but not defined: -x\n" + usage},
      {{"-verbose", "--nope=1"}, 2, "", "flag provided but not defined: -nope\n" + usage},
      {{"-config"}, 2, "", "flag needs an argument: -config\n" + usage},
      {{"-doctor=x"}, 2, "", "invalid boolean value \"x\" for -doctor: parse error\n" + usage},
      {{"---version"}, 2, "", "bad flag syntax: ---version\n" + usage},
  };
  for (const Case& c : cases) {
    // Adds the arguments to any failure in this round of the loop. The expectations below do not
    // abort the test, so one bad row does not hide the rows after it.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testing::ProgramResult r = testing::RunProgram({.path = kBinary, .args = c.args});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Where the pipeline mode of a started runner stops on a platform without a pipeline: the
// last line of every start-up that got through.
const std::string kNoPipeline =
    "level=ERROR msg=\"failed to build work loop\" error=\"platform returned no pipeline_config "
    "— agent refuses to start\"\n";

// The whole of standard error, newline included, when no API key was found. The tests compare it
// for equality, so an additional log line before or after it would fail them.
const std::string kMissingKey =
    "error: config validation: keldra.api_key is required (set via config or KELDRA_API_KEY "
    "env)\n";

// /dev/null is a character device but not a terminal: a bare start with both standard
// input and output on it must not wait for keys in a wizard. It goes to the working
// start-up, which has no configuration file to read.
TEST(Cli, BareStartWithoutTerminalSkipsWizard) {
  ::harbinet::testing::TempDir home;
  // HOME is a fresh empty directory and XDG_CONFIG_HOME is blank, so no configuration of the
  // person running the tests can supply a key and change the outcome.
  testing::ProgramResult r =
      testing::RunProgram({.path = kBinary,
                           .args = {},
                           .env = {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", ""}},
                           .stdoutToDevNull = true});
  // Status 1 with the missing key message shows that the start reached configuration validation.
  // Standard output is not compared, as it went to /dev/null.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kMissingKey);
}

// A platform with one workspace and keys for each kind of caller.
const char* const kSeed = R"({
  "users": [{"id": "user-ada", "name": "Ada", "api_keys": ["user-key"]}],
  "workspaces": [{"id": "ws-acme", "slug": "acme"}, {"id": "ws-else", "slug": "elsewhere"}],
  "agents": [
    {"id": "agent-1", "api_key": "agent-key", "name": "Builder", "is_active": true,
     "agent_type": "coder", "allowed_workspaces": ["acme"]},
    {"id": "agent-2", "api_key": "off-key", "name": "Retired", "is_active": false},
    {"id": "agent-3", "api_key": "other-key", "name": "Roamer", "is_active": true,
     "allowed_workspaces": ["elsewhere"]}
  ]
})";

// How the texts in Expect::err are compared with standard error. One mode holds for the whole
// list, so Exact and Prefix are meant for a single text, while Contains can take several.
enum class Match { Exact, Prefix, Contains };

// What a start must leave behind. Standard output has no field because check() requires it to be
// empty in every case.
struct Expect {
  int status;
  std::vector<std::string> err;  // each must appear (Contains), or the whole text (Exact), ...
  // The default lets a row stop after its texts, as in {1, {"some text"}}. A row that sets
  // lastLine has to spell the mode out, since the fields are filled by position.
  Match match = Match::Contains;
  // The last line of standard error, when set.
  std::string lastLine = {};
};

// Compares one run with its expectation. The failures are not fatal, so a wrong status still
// leaves the error text to be examined and printed.
void check(const testing::ProgramResult& r, const Expect& want) {
  EXPECT_EQ(r.status, want.status);
  EXPECT_EQ(r.out, "");
  // An empty list checks nothing here, so a row with {} relies on its status and lastLine alone.
  for (const std::string& text : want.err) {
    switch (want.match) {
      case Match::Exact:
        EXPECT_EQ(r.err, text);
        break;
      case Match::Prefix:
        EXPECT_TRUE(r.err.starts_with(text)) << r.err;
        break;
      case Match::Contains:
        // Each search begins at the start of the text, so the order in which the messages appear
        // is not checked.
        EXPECT_NE(r.err.find(text), std::string::npos) << "missing: " << text << "\n" << r.err;
        break;
    }
  }
  // This compares the end of the text, so the value must include the final newline. It may be just
  // the tail of a line: the preflight rows pass only the part from error= onwards.
  if (!want.lastLine.empty()) {
    EXPECT_TRUE(r.err.ends_with(want.lastLine)) << r.err;
  }
}

// Gives each test its own platform, directory tree and program directory. The rows of a table
// inside one test share them, so files, recorded requests and faults carry over from one row to
// the next.
class WorkingStartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::Sandbox::Start({.seed_json = kSeed});
    // A platform that did not start ends the set-up here, before its result is dereferenced, and
    // the test body is then not run.
    ASSERT_TRUE(started.has_value()) << started.error().message();
    sandbox_.emplace(std::move(*started));
    // The good configuration: agent-key belongs to the active agent-1, which may work in acme.
    // Tests that need a failure write a variant of it.
    writeConfig("etc/runner.yaml", "agent-key", "acme");
    ::harbinet::testing::WriteFile(dir_.sub("etc/bare-number.yaml"),
                                   "work_loop:\n  poll_interval: 120\n");
    // The profile's own file holds "file-key", which the seed does not know. A start with this
    // profile can authenticate only if the key from the credentials file replaces it.
    writeProfile("acme", "KELDRA_API_KEY=agent-key\nKELDRA_WORKSPACE=acme\n", "file-key");
    // The reverse case: the credentials hold a valid key but the configuration file has none,
    // which must still fail validation.
    writeProfile("nokey", "KELDRA_API_KEY=agent-key\n", "");
    // The claude program comes from the initializer of tools_. Adding gh completes what the
    // default configuration looks for on PATH.
    tools_.install("gh", "/bin/true");
  }

  // `llmAndMore` continues the llm section (and may open further sections).
  void writeConfig(const std::string& rel, const std::string& key, const std::string& ws,
                   const std::string& llmAndMore = "") {
    // Writes the smallest configuration that passes validation when a key is given. The path is
    // relative to the test directory.
    std::string text = "keldra:\n";
    // With an empty key the line is left out altogether, so the file has no api_key entry instead
    // of a blank one.
    if (!key.empty()) text += "  api_key: \"" + key + "\"\n";
    // The llm section must stay last, because the indentation of the added text decides where it
    // lands: "  model: opus\n" becomes llm.model, while "git:\n  forge: gitea\n" opens a new
    // section.
    text += "  workspace_slug: " + ws + "\nllm:\n  mcp_config_path: mcp.json\n" + llmAndMore;
    ::harbinet::testing::WriteFile(dir_.sub(rel), text);
  }

  // Creates both files of a profile. `creds` is written as given with mode 0600, while `key` goes
  // into runner.yaml, so a test can make the two disagree.
  void writeProfile(const std::string& name, const std::string& creds, const std::string& key) {
    ::harbinet::testing::WriteFile(xdg() + "/harbinet/profiles/" + name + "/credentials", creds,
                                   0600);
    // writeConfig() adds the test directory itself, so the relative path repeats the "xdg" of
    // xdg(). The two must change together or the files of a profile end up in different trees.
    writeConfig("xdg/harbinet/profiles/" + name + "/runner.yaml", key, "acme");
  }

  std::string xdg() const { return dir_.sub("xdg"); }
  std::string path(const std::string& rel) const { return dir_.sub(rel); }

  // Runs the program inside the test directory. `env` is taken by value, so the additions below do
  // not reach the caller's table.
  testing::ProgramResult start(const Strings& args, std::map<std::string, std::string> env = {}) {
    // HOME and XDG_CONFIG_HOME are set whatever the caller passed, which keeps the program's files
    // under dir_. The platform URL and PATH are only defaults that a row can replace.
    env["HOME"] = dir_.sub("home");
    env["XDG_CONFIG_HOME"] = xdg();
    if (!env.contains("KELDRA_API_URL")) env["KELDRA_API_URL"] = sandbox_->url();
    // Only the programs the test installs are found: the preflight looks for them.
    if (!env.contains("PATH")) env["PATH"] = tools_.binDir();
    return testing::RunProgram({.path = kBinary, .args = args, .env = env});
  }

  ::harbinet::testing::TempDir dir_;
  // The agent program and gh that the default configuration needs on PATH.
  ::harbinet::testing::FakeAgent tools_{{"claude"}, false};
  // Optional because starting the platform can fail: it is filled in SetUp and holds a value
  // whenever a test body runs.
  std::optional<testing::Sandbox> sandbox_;
};

// Configuration path, file and validation: every failure is one "error: " line.
TEST_F(WorkingStartUp, ConfigurationErrors) {
  const std::string good = path("etc/runner.yaml");
  struct Case {
    Strings args;
    std::map<std::string, std::string> env;
    Expect want;
  };
  // The first three rows use no file and supply one more value each, which shows the order of
  // validation: first the key, then the workspace, then llm.mcp_config_path. Conflicting flags
  // give status 2, as on the command line, and the other failures give status 1. In
  // bare-number.yaml the interval 120 has no unit and is refused while parsing.
  const Case cases[] = {
      {{}, {}, {1, {kMissingKey}, Match::Exact}},
      {{},
       {{"KELDRA_API_KEY", "k"}},
       {1,
        {"error: config validation: keldra.workspace_slug is required (set via config or "
         "KELDRA_WORKSPACE env)\n"},
        Match::Exact}},
      {{},
       {{"KELDRA_API_KEY", "k"}, {"KELDRA_WORKSPACE", "w"}},
       {1,
        {"error: config validation: llm.mcp_config_path is required (path to MCP server config "
         "for claude -p)\n"},
        Match::Exact}},
      {{"-config", path("etc/none.yaml")},
       {},
       {1, {"error: reading config file: "}, Match::Prefix}},
      {{"-config", path("etc/bare-number.yaml")},
       {},
       {1, {"error: parsing config file: "}, Match::Prefix}},
      {{"-config", good, "-profile", "acme"},
       {},
       {2, {"error: -config and -profile are mutually exclusive\n"}, Match::Exact}},
      {{"-doctor", "-config", good, "-profile", "acme"},
       {},
       {2, {"error: -config and -profile are mutually exclusive\n"}, Match::Exact}},
      {{"-profile", ".hidden"},
       {},
       {1, {"error: invalid profile name: \".hidden\"\n"}, Match::Exact}},
      {{"-profile", "ghost"}, {}, {1, {"error: profile not found: \"ghost\"\n"}, Match::Exact}},
      // Validation sees the file's own values, before the profile's stored key is applied.
      {{"-profile", "nokey"}, {}, {1, {kMissingKey}, Match::Exact}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    check(start(c.args, c.env), c.want);
  }
  // The record covers all the rows above, so one request from any of them fails the test.
  EXPECT_TRUE(sandbox_->requests().empty()) << "no platform call before the configuration is good";
}

// Authentication, the agent checks and the first heartbeat against the platform, up to
// the hand-over to pipeline mode, which finds no pipeline on this platform.
TEST_F(WorkingStartUp, Authentication) {
  const std::string good = path("etc/runner.yaml");
  // The key decides how far each variant gets: off-key is an inactive agent, other-key an active
  // agent allowed only in elsewhere, user-key a person without an agent, and wrong-key is unknown
  // to the platform.
  writeConfig("etc/off.yaml", "off-key", "acme");
  writeConfig("etc/other.yaml", "other-key", "acme");
  writeConfig("etc/user.yaml", "user-key", "acme");
  writeConfig("etc/wrong.yaml", "wrong-key", "acme");
  // Rows using this file do not set KELDRA_API_KEY, so the placeholder has nothing to expand to
  // and must be reported as such.
  writeConfig("etc/placeholder.yaml", "${KELDRA_API_KEY}", "acme");
  struct Case {
    Strings args;
    std::map<std::string, std::string> env;
    Expect want;
  };
  // Rows ending in kNoPipeline passed every check before the hand-over. The raw strings keep their
  // backslashes on purpose: the log escapes quotes inside a quoted value, so \"Retired\" appears
  // in the output with them. The loop row with a personal key names a board, which leaves the
  // missing agent as the only reason to fail.
  const Case cases[] = {
      {{"-config", good},
       {},
       {1,
        {"msg=authenticated user_id=", "msg=\"agent identity resolved\" agent_id=agent-1",
         "allowed_workspaces=[acme]"},
        Match::Contains,
        kNoPipeline}},
      // Loop mode needs a board: none configured, none bound on the platform.
      {{"-config", good, "-loop", "-keep-alive=false"},
       {},
       {1,
        {},
        Match::Contains,
        "level=ERROR msg=\"loop mode board resolution failed\" error=\"loop mode requires a "
        "board: pass -loop-board, set exactly one entry in keldra.board_ids, or bind the agent to "
        "a board on the platform\"\n"}},
      // ... and an agent: a personal key records no executions.
      {{"-config", path("etc/user.yaml"), "-loop", "-loop-board", "board-1"},
       {},
       {1,
        {"level=ERROR msg=\"loop mode agent resolution failed\" error=\"loop mode requires an "
         "AGENT key: the API key resolved no usable agent"}}},
      {{"-interactive", "-config", good}, {}, {1, {}, Match::Contains, kNoPipeline}},
      {{"-config", path("etc/user.yaml")},
       {},
       {1,
        {"level=WARN msg=\"no agent linked to API key, running as plain user\"",
         // A plain user has no agent configuration to work from.
         "level=ERROR msg=\"failed to build work loop\" error=\"fetching platform config: keldra "
         "API error (HTTP 404)"}}},
      {{"-config", path("etc/off.yaml")},
       {},
       {1,
        {"level=ERROR msg=\"agent config validation failed\"",
         R"(agent \"Retired\" is deactivated on the platform)"}}},
      {{"-config", path("etc/other.yaml")},
       {},
       {1, {R"(workspace \"acme\" not in agent's allowed_workspaces [elsewhere])"}}},
      {{"-config", path("etc/wrong.yaml")},
       {},
       {1, {"level=ERROR msg=\"failed to authenticate\"", "keldra API error (HTTP 401)"}}},
      {{"-config", path("etc/placeholder.yaml")},
       {},
       {1, {"msg=\"failed to authenticate\"", "unexpanded placeholder"}}},
      {{"-profile", "acme"}, {}, {1, {"msg=authenticated"}, Match::Contains, kNoPipeline}},
      {{"-profile", "acme"},
       {{"KELDRA_WORKSPACE", "other"}},
       {1,
        {"warning: ignoring KELDRA_WORKSPACE from the environment: profile \"acme\" pins a "
         "different value\n"},
        Match::Contains,
        kNoPipeline}},
      // Nothing listens there: authentication fails, it does not hang.
      {{"-config", good},
       {{"KELDRA_API_URL", "http://127.0.0.1:1"}},
       {1, {"msg=\"failed to authenticate\"", "HTTP request failed"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    check(start(c.args, c.env), c.want);
  }
}

TEST_F(WorkingStartUp, SendsOneHeartbeatAndSurvivesItsFailure) {
  const std::string good = path("etc/runner.yaml");
  // From here on the record holds only what the next start sends.
  sandbox_->clearRequests();
  check(start({"-config", good}), {1, {}, Match::Contains, kNoPipeline});
  // Each request is reduced to its method and target in order of arrival, so the comparison below
  // checks the sequence and the count. A second heartbeat or a repeated lookup would fail it.
  std::vector<std::string> targets;
  for (const auto& entry : sandbox_->requests()) {
    targets.push_back(entry["method"].get<std::string>() + " " +
                      entry["target"].get<std::string>());
  }
  EXPECT_EQ(targets, (Strings{"GET /api/me", "GET /api/agents/me", "POST /api/agents/me/heartbeat",
                              "GET /api/agents/me/config?workspace_slug=acme"}));

  // Added only after the first start, which needed a working heartbeat. The second start gets
  // status 500, logs a warning and must still reach the same last line.
  sandbox_->addFault({{"method", "POST"},
                      {"path", "/api/agents/me/heartbeat"},
                      {"action", "respond"},
                      {"status", 500},
                      {"body", "down"}});
  check(start({"-config", good}),
        {1, {"level=WARN msg=\"initial heartbeat failed\""}, Match::Contains, kNoPipeline});
}

// The programs the configuration needs, then the providers, before any mode starts.
TEST_F(WorkingStartUp, PreflightAndProviders) {
  // Starts at error= and has no newline, so it can follow the message prefix in one check and,
  // with a newline added, serve as the end of the output in another. Its final quote closes the
  // one opened after error=.
  const std::string claudeMissing =
      R"(error="llm.provider=claude-cli requires a \"claude\" binary on PATH but it was not )"
      "found — install Claude Code so a `claude` binary is on PATH\"";
  const std::string ghMissing =
      R"(error="git.forge=github requires a \"gh\" binary on PATH but it was not found — )"
      "install the GitHub CLI and run `gh auth login`\"";
  ::harbinet::testing::FakeAgent onlyGh({}, false);
  onlyGh.install("gh", "/bin/true");
  ::harbinet::testing::FakeAgent onlyClaude({"claude"}, false);
  ::harbinet::testing::FakeAgent withCodex({"claude", "codex"}, false);
  // The gitea forge does without gh, which lets this file start with only claude on PATH.
  writeConfig("etc/gitea.yaml", "agent-key", "acme",
              "git:\n  forge: gitea\n  forge_base_url: http://127.0.0.1:1\n  forge_token: t\n");
  writeConfig("etc/GitHub.yaml", "agent-key", "acme", "git:\n  forge: GitHub\n");
  // The two leading spaces place the entry in the llm section that writeConfig() left open.
  writeConfig("etc/unknown.yaml", "agent-key", "acme", "  extra_providers: [mystery]\n");
  // It uses gitea because the withCodex directory has no gh: with the default forge the preflight
  // would stop the start before codex is built.
  writeConfig("etc/codex.yaml", "agent-key", "acme",
              "  extra_providers: [codex-cli]\ngit:\n  forge: gitea\n  forge_base_url: "
              "http://127.0.0.1:1\n  forge_token: t\n");
  // The provider is written as an explicit empty string. Leaving it out would select the default,
  // claude-cli, as the other rows show.
  writeConfig("etc/nodefault.yaml", "agent-key", "acme",
              "  provider: \"\"\n  tier_providers:\n    cheap: [claude-cli]\n");
  // claude-cli is named again although it is already the default provider. The expected list is
  // still [claude-cli], so the duplicate is not listed twice.
  writeConfig("etc/model.yaml", "agent-key", "acme",
              "  model: opus\n  extra_providers: [claude-cli]\n");
  // Ends before the model, so rows can add the one they expect: sonnet when none is configured,
  // opus for etc/model.yaml.
  const std::string ready =
      "level=INFO msg=\"llm providers ready\" default=claude-cli available=[claude-cli]";
  struct Case {
    std::string name;
    std::string config;
    std::string path;
    Expect want;
  };
  // The last lines show the order of the stages: the preflight looks for programs, then the
  // providers are built, then the forge is selected. That is why "GitHub" is rejected only after
  // the ready line, and why the unknown provider needs a PATH that satisfies the preflight.
  const Case cases[] = {
      {"everything there",
       "etc/runner.yaml",
       tools_.binDir(),
       {1, {ready + " model=sonnet\n"}, Match::Contains, kNoPipeline}},
      {"no claude",
       "etc/runner.yaml",
       onlyGh.binDir(),
       {1,
        {"level=ERROR msg=\"provider preflight failed\" " + claudeMissing},
        Match::Contains,
        claudeMissing + "\n"}},
      {"no gh",
       "etc/runner.yaml",
       onlyClaude.binDir(),
       {1,
        {"level=ERROR msg=\"provider preflight failed\" " + ghMissing},
        Match::Contains,
        ghMissing + "\n"}},
      {"gitea needs no gh",
       "etc/gitea.yaml",
       onlyClaude.binDir(),
       {1, {ready}, Match::Contains, kNoPipeline}},
      {"GitHub in other letters is not github",
       "etc/GitHub.yaml",
       onlyClaude.binDir(),
       {1,
        {ready},
        Match::Contains,
        "level=ERROR msg=\"failed to build work loop\" error=\"selecting forge: unknown "
        "git.forge \\\"GitHub\\\" (supported: github, gitea)\"\n"}},
      {"an unknown provider passes the preflight and stops the start",
       "etc/unknown.yaml",
       tools_.binDir(),
       {1,
        {"level=ERROR msg=\"unknown LLM provider\" provider=mystery\n"},
        Match::Contains,
        "level=ERROR msg=\"unknown LLM provider\" provider=mystery\n"}},
      {"codex is checked, then stops the start without an API key",
       "etc/codex.yaml",
       withCodex.binDir(),
       {1,
        {"level=ERROR msg=\"codex cannot find an API key\" provider=codex-cli error=\"codex: no "
         "API key: set CODEX_API_KEY in the runner's environment, or log in with `codex login` "
         "(it writes " +
         path("home/.codex/auth.json") + ")\"\n"}}},
      {"no default provider",
       "etc/nodefault.yaml",
       tools_.binDir(),
       {1, {"level=ERROR msg=\"no default LLM provider configured (llm.provider is empty)\"\n"}}},
      {"the model is named",
       "etc/model.yaml",
       tools_.binDir(),
       {1, {ready + " model=opus\n"}, Match::Contains, kNoPipeline}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both codex variables are blank, so the key file is expected in .codex below HOME. start()
    // sets HOME to "home" in the test directory, which is the path the codex row spells out.
    testing::ProgramResult r = start({"-config", path(c.config)},
                                     {{"PATH", c.path}, {"CODEX_API_KEY", ""}, {"CODEX_HOME", ""}});
    check(r, c.want);
  }
  // With a key codex is built beside claude.
  check(start({"-config", path("etc/codex.yaml")},
              {{"PATH", withCodex.binDir()}, {"CODEX_API_KEY", "sk-k"}, {"CODEX_HOME", ""}}),
        {1,
         {"level=INFO msg=\"llm providers ready\" default=claude-cli "
          "available=\"[claude-cli codex-cli]\""},
         Match::Contains,
         kNoPipeline});
}

// As root, bypassed permissions make every claude run fail unless IS_SANDBOX=1; start-up
// says so once.
TEST_F(WorkingStartUp, WarnsWhenRootBypassWillBeRefused) {
  // Only the beginning of the message, with its quote left open, so the text after it can change
  // without breaking the test.
  const std::string warning = "msg=\"claude refuses bypassed permissions when run as root";
  // Bypassing is switched off here, so no warning is due even for root.
  writeConfig("etc/asked.yaml", "agent-key", "acme", "  dangerously_skip_permissions: false\n");
  // The flag is off but the permission mode asks for the same bypass, so either setting alone is
  // enough to cause the warning.
  writeConfig("etc/mode.yaml", "agent-key", "acme",
              "  dangerously_skip_permissions: false\n  permission_mode: bypassPermissions\n");
  struct Case {
    std::string config;
    std::map<std::string, std::string> env;
    bool warned;
  };
  // The started program runs as the same user as the test, so the expectation follows the current
  // user. For an ordinary user every row expects no warning.
  const bool root = geteuid() == 0;
  // Only the exact value "1" silences the warning: "true" counts as unset.
  const Case cases[] = {
      {"etc/runner.yaml", {{"IS_SANDBOX", ""}}, root},  // the default bypasses permissions
      {"etc/runner.yaml", {{"IS_SANDBOX", "1"}}, false},
      {"etc/runner.yaml", {{"IS_SANDBOX", "true"}}, root},
      {"etc/asked.yaml", {{"IS_SANDBOX", ""}}, false},
      {"etc/mode.yaml", {{"IS_SANDBOX", ""}}, root},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config + " " + ::testing::PrintToString(c.env));
    testing::ProgramResult r = start({"-config", path(c.config)}, c.env);
    // Comparing two booleans checks both directions: a missing warning fails the row, and so does
    // an unexpected one.
    EXPECT_EQ(r.err.find(warning) != std::string::npos, c.warned) << r.err;
    // The warning does not stop the start, which goes on to the usual last line.
    EXPECT_TRUE(r.err.ends_with(kNoPipeline)) << r.err;
  }
}

// A platform URL without its scheme is refused before anything is sent: a transport would
// guess plain http and send the key unencrypted.
TEST_F(WorkingStartUp, PlatformURLWithoutSchemeIsRefused) {
  sandbox_->clearRequests();
  // The real port of the running platform is used on purpose: if the program guessed http, its
  // request would arrive and be recorded, and the last check would catch it.
  const std::string hostPort = "localhost:" + std::to_string(sandbox_->port());
  check(
      start({"-config", path("etc/runner.yaml")}, {{"KELDRA_API_URL", hostPort}}),
      {1, {"level=ERROR msg=\"invalid platform URL\"", "does not start with http:// or https://"}});
  // On failure the recorded requests are printed, which shows what was sent despite the refusal.
  EXPECT_TRUE(sandbox_->requests().empty()) << sandbox_->requests().dump(2);
}

}  // namespace
}  // namespace harbinet
