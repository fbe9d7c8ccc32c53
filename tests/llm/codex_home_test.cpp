// The per-run Codex home and what it is made of: TOML texts, the merge with the operator's
// own config.toml, the links, the kept token totals and the API-key check.
#include "llm/codex_home.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <toml++/toml.h>

#include "llm/codex_cli.h"
#include "llm/codex_config.h"
#include "llm/codex_usage.h"
#include "testing/temp_dir.h"

namespace harbinet::llm {
namespace {

using harbinet::testing::ReadFile;
using harbinet::testing::TempDir;
using harbinet::testing::WriteFile;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// Uses lstat, so a symbolic link reports its own mode and not its target's. A path that can't be
// read gives 0, which matches none of the modes the tests expect, so a missing file fails the
// check. The mask drops the file type bits and keeps the permissions.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(TomlString, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\tb\nc\rd\fe\bf", R"("a\tb\nc\rd\fe\bf")"},
      {std::string("nul\0bell\a del\x7f esc\x1b", 19),
       R"("nul\u0000bell\u0007 del\u007F esc\u001B")"},
      {"héllo ✓", R"("héllo ✓")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tomlString(c.in), c.want);
    // What a TOML reader makes of it is the text again.
    auto doc = toml::parse("v = " + tomlString(c.in));
    EXPECT_EQ(doc["v"].value<std::string>(), c.in);
  }
}

// Letters, digits, dash and underscore stay bare. Anything else is quoted: an unquoted dot would
// split the key into two nested tables, and an empty key can't be written bare at all. In the last
// case the newline turns into an escape, so "[evil]" can't start a line and open a table.
TEST(TomlKey, BareOnlyWhenTomlAllowsIt) {
  EXPECT_EQ(tomlKey("KELDRA_API_URL"), "KELDRA_API_URL");
  EXPECT_EQ(tomlKey("a-b_9"), "a-b_9");
  EXPECT_EQ(tomlKey("my.var"), R"("my.var")");
  EXPECT_EQ(tomlKey("has space"), R"("has space")");
  EXPECT_EQ(tomlKey(""), R"("")");
  EXPECT_EQ(tomlKey("x=1\n[evil]"), R"("x=1\n[evil]")");
}

TEST(EncodeKeldraMCPServerTOML, Layout) {
  const Strings args = {"harbinet-mcp"};
  // The variables go in with the allowlist first and come out sorted by name, so the same settings
  // give the same text.
  EXPECT_EQ(encodeKeldraMCPServerTOML(
                "uvx", args,
                {{"KELDRA_MCP_ALLOWLIST", "a,b"}, {"KELDRA_API_URL", "http://127.0.0.1:8000"}}),
            "[mcp_servers.keldra]\n"
            "command = \"uvx\"\n"
            "args = [\"harbinet-mcp\"]\n"
            "\n"
            "[mcp_servers.keldra.env]\n"
            "KELDRA_API_URL = \"http://127.0.0.1:8000\"\n"
            "KELDRA_MCP_ALLOWLIST = \"a,b\"\n");
  // With no variables the env table is left out altogether. The approval line appears only when
  // the last argument is true, and it has to stand before any env header, since below one it would
  // be read as an environment variable.
  EXPECT_EQ(encodeKeldraMCPServerTOML("uv", Strings{"--directory", "/src/x", "run", "keldra-mcp"},
                                      {}, true),
            "[mcp_servers.keldra]\n"
            "command = \"uv\"\n"
            "args = [\"--directory\", \"/src/x\", \"run\", \"keldra-mcp\"]\n"
            "default_tools_approval_mode = \"approve\"\n");
  // Names and values that would break the file out of its table stay inside it.
  const std::string tricky = encodeKeldraMCPServerTOML(
      "uvx", Strings{}, {{"odd name", "v\"1\n[mcp_servers.evil]"}, {"X", "y"}});
  auto doc = toml::parse(tricky);
  EXPECT_EQ(doc["mcp_servers"]["keldra"]["env"]["odd name"].value<std::string>(),
            "v\"1\n[mcp_servers.evil]");
  EXPECT_FALSE(doc["mcp_servers"]["evil"]);
}

TEST(MergeCodexConfig, OperatorFileWithTheRunnersServer) {
  const std::string table =
      encodeKeldraMCPServerTOML("uvx", Strings{"harbinet-mcp"}, {{"KELDRA_MCP_ALLOWLIST", "x"}});
  // With nothing to keep, the result is the table's text byte for byte. A file holding only a
  // comment counts as empty, and the comment is not carried over.
  EXPECT_EQ(*mergeCodexConfig("", "keldra", table), table);
  EXPECT_EQ(*mergeCodexConfig("# only a comment\n", "keldra", table), table);

  const std::string own = R"(model_provider = "corp"
model = "gpt-5.5"

[model_providers.corp]
name = "corp"
base_url = "http://127.0.0.1:9/v1"
env_key = "CORP_KEY"
wire_api = "responses"

[mcp_servers.keldra]
command = "old-server"

[mcp_servers.keldra.env]
STALE = "1"

[mcp_servers.other]
command = "other-server"
)";
  // The result is parsed and not compared as text, so the test doesn't depend on how the merged
  // file is laid out.
  auto merged = mergeCodexConfig(own, "keldra", table);
  ASSERT_TRUE(merged) << merged.error().message();
  auto doc = toml::parse(*merged);
  EXPECT_EQ(doc["model_provider"].value<std::string>(), "corp");
  EXPECT_EQ(doc["model"].value<std::string>(), "gpt-5.5");
  EXPECT_EQ(doc["model_providers"]["corp"]["base_url"].value<std::string>(),
            "http://127.0.0.1:9/v1");
  EXPECT_EQ(doc["mcp_servers"]["other"]["command"].value<std::string>(), "other-server");
  EXPECT_EQ(doc["mcp_servers"]["keldra"]["command"].value<std::string>(), "uvx");
  // The operator's entry of the same name is replaced as a whole, not key by key: STALE stood in
  // its env table and must not reach the new server.
  EXPECT_FALSE(doc["mcp_servers"]["keldra"]["env"]["STALE"]);
  EXPECT_EQ(doc["mcp_servers"]["keldra"]["env"]["KELDRA_MCP_ALLOWLIST"].value<std::string>(), "x");

  // Servers in an inline table, and a server table that is no table, are still merged.
  for (const char* form :
       {R"(mcp_servers = { other = { command = "o" }, keldra = { command = "k" } })",
        "mcp_servers = 7"}) {
    SCOPED_TRACE(form);
    // TOML doesn't allow an inline table to be extended by a later header, and a number can't hold
    // a subtable, so simply appending the server's text would give a file that doesn't parse in
    // both cases.
    auto m = mergeCodexConfig(form, "keldra", table);
    ASSERT_TRUE(m) << m.error().message();
    auto d = toml::parse(*m);
    EXPECT_EQ(d["mcp_servers"]["keldra"]["command"].value<std::string>(), "uvx");
  }

  auto bad = mergeCodexConfig("model = \n", "keldra", table);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse codex config: ")) << bad.error().message();
  EXPECT_NE(bad.error().message().find("line 1"), std::string::npos);
}

TEST(CodexModelProvider, WhichProviderAndWhereItsKeyIs) {
  struct Case {
    std::string name;
    std::string toml;
    CodexModelProvider want;
  };
  // The wanted values are the name, whether a [model_providers.<name>] table exists, and its
  // env_key. In the profile case the top level says "a", but profile "p" is active and says "b",
  // so the key's variable comes from b's table. Without any setting the name falls back to
  // "openai".
  const std::vector<Case> cases = {
      {"nothing set", "", {"openai", false, ""}},
      {"a declared provider",
       "model_provider = \"corp\"\n[model_providers.corp]\nenv_key = \"CORP_KEY\"\n",
       {"corp", true, "CORP_KEY"}},
      {"a declared provider without a key",
       "model_provider = \"local\"\n[model_providers.local]\nbase_url = \"http://x\"\n",
       {"local", true, ""}},
      {"the active profile's provider wins",
       "model_provider = \"a\"\nprofile = \"p\"\n[profiles.p]\nmodel_provider = \"b\"\n"
       "[model_providers.b]\nenv_key = \"B_KEY\"\n",
       {"b", true, "B_KEY"}},
      {"a built-in name not declared", "model_provider = \"ollama\"\n", {"ollama", false, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = codexModelProvider(c.toml);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->name, c.want.name);
    EXPECT_EQ(p->declared, c.want.declared);
    EXPECT_EQ(p->envKey, c.want.envKey);
  }
}

// Keeps three directories apart: the MCP template, the runner's state and the operator's own Codex
// home. A test can then tell which of them a file in the built home came from or a link points to.
class CodexHomeTest : public ::testing::Test {
 protected:
  CodexHomeTest() {
    // The template holds a number among the arguments and another in the env, to show what becomes
    // of values that aren't strings, and a second server that must not be carried over.
    WriteFile(mcp_, R"({"mcpServers": {"keldra": {"command": "uvx", "args": ["harbinet-mcp", 7],
      "env": {"KELDRA_API_KEY": "kld_secret", "N": 1}}, "other": {"command": "x"}}})",
              0600);
    WriteFile(operator_.sub("auth.json"), R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-1"})",
              0600);
  }

  CodexHomeSettings settings(bool approve = false) const {
    return {.stateDir = state_.sub("codex"),
            .operatorHome = operator_.path().string(),
            .approveTools = approve};
  }

  TempDir work_;
  TempDir state_;
  TempDir operator_;
  // Built from work_, so it must stay declared after it: members are initialized in the order they
  // are declared.
  std::string mcp_ = work_.sub("mcp.json");
};

TEST_F(CodexHomeTest, HoldsTheServerTheLoginAndTheKeptSessions) {
  // Only names with the server's prefix count, and they lose it: "Read" is dropped and the
  // allowlist becomes "a,b".
  const Strings tools = {"mcp__keldra__a", "Read", "mcp__keldra__b"};
  // Declared outside the block because the home object is destroyed at the block's end, and the
  // path is needed afterwards to see that the directory went with it.
  std::string path;
  {
    auto home = codexMCPHome(mcp_, tools, settings(true));
    ASSERT_TRUE(home) << home.error().message();
    path = home->path();
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(state_.sub("codex/homes")));
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("codex-home-"));
    EXPECT_EQ(modeOf(path), 0700u);
    // The config carries the API key from the template's env, so only the owner may read it.
    EXPECT_EQ(modeOf(path + "/config.toml"), 0600u);
    // The argument 7 and the variable N come out as empty strings and aren't skipped, so later
    // arguments would keep their positions.
    EXPECT_EQ(ReadFile(path + "/config.toml"),
              "[mcp_servers.keldra]\n"
              "command = \"uvx\"\n"
              "args = [\"harbinet-mcp\", \"\"]\n"
              "default_tools_approval_mode = \"approve\"\n"
              "\n"
              "[mcp_servers.keldra.env]\n"
              "KELDRA_API_KEY = \"kld_secret\"\n"
              "KELDRA_MCP_ALLOWLIST = \"a,b\"\n"
              "N = \"\"\n");
    // Reading the link's target shows that the login is linked and not copied.
    EXPECT_EQ(fs::read_symlink(path + "/auth.json"), fs::path(operator_.sub("auth.json")));
    EXPECT_EQ(fs::read_symlink(path + "/sessions"), fs::path(state_.sub("codex/sessions")));
    EXPECT_EQ(modeOf(state_.sub("codex/sessions")), 0700u);
    // Written through the link, so the file lands in the state directory and must outlive this
    // home.
    WriteFile(path + "/sessions/2025/rollout-x.jsonl", "{}\n");
  }
  EXPECT_FALSE(fs::exists(path));
  // What the links pointed at is left as it was.
  EXPECT_EQ(ReadFile(operator_.sub("auth.json")),
            R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-1"})");
  EXPECT_EQ(ReadFile(state_.sub("codex/sessions/2025/rollout-x.jsonl")), "{}\n");
}

TEST_F(CodexHomeTest, StartsFromTheOperatorsConfig) {
  WriteFile(
      operator_.sub("config.toml"),
      "model_provider = \"corp\"\n[model_providers.corp]\nbase_url = \"http://127.0.0.1:9/v1\"\n"
      "[mcp_servers.keldra]\ncommand = \"theirs\"\n");
  auto home = codexMCPHome(mcp_, Strings{"mcp__keldra__*"}, settings());
  ASSERT_TRUE(home) << home.error().message();
  auto doc = toml::parse(ReadFile(home->path() + "/config.toml"));
  EXPECT_EQ(doc["model_provider"].value<std::string>(), "corp");
  EXPECT_EQ(doc["mcp_servers"]["keldra"]["command"].value<std::string>(), "uvx");
  EXPECT_EQ(doc["mcp_servers"]["keldra"]["env"]["KELDRA_MCP_ALLOWLIST"].value<std::string>(), "*");
  // The settings here leave approval off, and then the key is absent, not set to some other value.
  EXPECT_FALSE(doc["mcp_servers"]["keldra"]["default_tools_approval_mode"]);
}

TEST_F(CodexHomeTest, Failures) {
  WriteFile(work_.sub("no-servers.json"), "{}");
  auto noServers = codexMCPHome(work_.sub("no-servers.json"), Strings{"x"}, settings());
  ASSERT_FALSE(noServers);
  EXPECT_EQ(noServers.error().message(), "mcp template missing mcpServers");

  WriteFile(operator_.sub("config.toml"), "model = [\n");
  auto badOwn = codexMCPHome(mcp_, Strings{"x"}, settings());
  ASSERT_FALSE(badOwn);
  // Two prefixes are expected: the outer one names the operator's file, the inner one comes from
  // the merge.
  EXPECT_TRUE(badOwn.error().message().starts_with(
      "read codex config " + operator_.sub("config.toml") + ": parse codex config: "))
      << badOwn.error().message();
  // Without this the broken config would still be there, and the next case could fail for that
  // reason instead of the state directory.
  fs::remove(operator_.sub("config.toml"));

  // A regular file where a directory is needed makes creation fail whatever the user's rights are.
  WriteFile(state_.sub("file"), "not a directory");
  CodexHomeSettings s = settings();
  s.stateDir = state_.sub("file/codex");
  auto noState = codexMCPHome(mcp_, Strings{"x"}, s);
  ASSERT_FALSE(noState);
  EXPECT_TRUE(noState.error().message().starts_with("create codex home: "))
      << noState.error().message();
}

TEST(CodexUsage, EachTokenOnceAndOnlyThisRunsShare) {
  TempDir dir;
  CodexUsageBook book(dir.sub("usage"));
  const CodexUsage first{.input = 1200, .cached = 400, .output = 250, .reasoning = 50};
  Result r;
  // Nothing is recorded for this thread yet, so the full totals count. Input includes the cached
  // part, hence 1200 - 400 = 800, and the 50 reasoning tokens aren't added to the output. The
  // share is worked out before Record, which makes these totals the new baseline.
  applyCodexUsage(first, book.Last("thread-1"), r);
  EXPECT_EQ(r.InputTokens, 800);
  EXPECT_EQ(r.CacheReadTokens, 400);
  EXPECT_EQ(r.OutputTokens, 250);
  EXPECT_EQ(r.CacheCreationTokens, 0);
  ASSERT_TRUE(book.Record("thread-1", first));
  EXPECT_EQ(modeOf(dir.sub("usage/thread-1.json")), 0600u);

  const CodexUsage resumed{.input = 2000, .cached = 600, .output = 400, .reasoning = 80};
  Result again;
  // Totals run over the whole thread, so the last ones are subtracted: input grew by 800 and
  // cached by 200, which leaves 600 uncached, and output grew by 150.
  applyCodexUsage(resumed, book.Last("thread-1"), again);
  EXPECT_EQ(again.InputTokens, 600);
  EXPECT_EQ(again.CacheReadTokens, 200);
  EXPECT_EQ(again.OutputTokens, 150);

  // Totals that went down (a conversation kept elsewhere) never give negative counts.
  Result odd;
  applyCodexUsage({.input = 10, .cached = 0, .output = 1}, first, odd);
  EXPECT_EQ(odd.InputTokens, 0);
  EXPECT_EQ(odd.OutputTokens, 0);

  // The thread id becomes a file name, so one that leads out of the directory is refused both for
  // writing and for reading. Taken literally it would have landed one level up, where the last
  // check looks.
  EXPECT_FALSE(book.Record("../escape", first));
  EXPECT_EQ(book.Last("../escape"), std::nullopt);
  EXPECT_FALSE(fs::exists(dir.sub("escape.json")));
}

TEST(CheckCodexAPIKey, WhereTheKeyIsLookedFor) {
  TempDir home;
  const std::string h = home.path().string();
  const std::string missingOpenAI =
      "codex: no API key: set CODEX_API_KEY in the runner's environment, or log in with `codex "
      "login` (it writes " +
      h + "/auth.json)";
  // An empty config or auth means that file doesn't exist, and an empty wantError means the check
  // must pass.
  struct Case {
    std::string name;
    std::string optionsKey;
    Strings env;
    std::string config;
    std::string auth;
    std::string wantError;
  };
  // The configured provider decides where the key is looked for: with "corp" declared, only
  // CORP_KEY counts and a set CODEX_API_KEY doesn't help, while a declared provider that names no
  // variable needs no key.
  const std::vector<Case> cases = {
      {"nothing anywhere", "", {}, "", "", missingOpenAI},
      {"the options' key", "sk-x", {}, "", "", ""},
      {"CODEX_API_KEY", "", {"CODEX_API_KEY=sk-x"}, "", "", ""},
      {"an empty CODEX_API_KEY is none", "", {"CODEX_API_KEY="}, "", "", missingOpenAI},
      {"OPENAI_API_KEY is not read by codex", "", {"OPENAI_API_KEY=sk-x"}, "", "", missingOpenAI},
      {"a key in auth.json", "", {}, "", R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-1"})", ""},
      {"a login in auth.json", "", {}, "", R"({"tokens":{"access_token":"t"}})", ""},
      {"an auth.json without either", "", {}, "", R"({"OPENAI_API_KEY":""})", missingOpenAI},
      {"a declared provider's variable",
       "",
       {"CORP_KEY=k"},
       "model_provider = \"corp\"\n[model_providers.corp]\nenv_key = \"CORP_KEY\"\n",
       "",
       ""},
      {"a declared provider's variable missing",
       "",
       {"CODEX_API_KEY=sk-x"},
       "model_provider = \"corp\"\n[model_providers.corp]\nenv_key = \"CORP_KEY\"\n",
       "",
       "codex: no API key: the model provider \"corp\" (" + h +
           "/config.toml) takes it from the environment variable CORP_KEY, which is not set"},
      {"a declared provider without a key",
       "",
       {},
       "model_provider = \"local\"\n[model_providers.local]\n",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one home, so files from the case before must go first. Removing a file that
    // isn't there is no error.
    fs::remove(home.sub("config.toml"));
    fs::remove(home.sub("auth.json"));
    if (!c.config.empty()) WriteFile(home.sub("config.toml"), c.config);
    if (!c.auth.empty()) WriteFile(home.sub("auth.json"), c.auth, 0600);
    base::Status st = checkCodexAPIKey(c.optionsKey, c.env, h);
    EXPECT_EQ(st ? "" : st.error().message(), c.wantError);
  }
}

}  // namespace
}  // namespace harbinet::llm
