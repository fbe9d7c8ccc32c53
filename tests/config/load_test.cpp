/*
 * Drives Load from a YAML file on disk to a finished Config or one exact error message. A load
 * reads the file, parses it over the defaults, applies environment overrides, then validates and
 * resolves paths, and the message prefix tells which stage failed. The fixture gives each test its
 * own temporary directory and an environment without the override variables; tests then set what
 * they need through scoped objects. Because the working directory and the environment belong to
 * the whole process, these tests must not run concurrently in threads.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "config/config.h"
#include "test_support.h"
#include "testing/temp_dir.h"

namespace harbinet::config {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

// Holds just the three values validation insists on. It ends with a newline so that tests can
// append further top-level sections to it.
const std::string kMinimal =
    "keldra:\n  api_key: key\n  workspace_slug: acme\nllm:\n  mcp_config_path: mcp-config.json\n";

// Messages are compared as whole texts, so a change of this wording has to be made here and in the
// identical kTail of the worktree tests.
const std::string kWorktreeTail =
    ": the runner hard-resets clones under this directory, and git would walk up and rewind "
    "that repository \u2014 point base_dir outside any git worktree (e.g. "
    "/tmp/harbinet-runner-repos)";

// Changes the working directory of the whole process for one scope. Restoring it in the destructor
// also covers an ASSERT that leaves the test early.
class ScopedCwd {
 public:
  // The initialiser runs before the body, so before_ holds the old directory by the time the
  // change is made.
  explicit ScopedCwd(const fs::path& dir) : before_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(before_); }

 private:
  fs::path before_;
};

// Members outlive the locals of a test body, so a ScopedEnv or ScopedCwd declared in a test is
// undone before env_ and dir_ are destroyed.
class LoadTest : public ::testing::Test {
 protected:
  // Returns the full path, ready to be handed to Load. Writing the same name again replaces the
  // earlier text, which the table tests rely on.
  std::string write(const std::string& rel, const std::string& text) {
    WriteFile(dir_.path() / rel, text);
    return dir_.sub(rel);
  }
  CleanEnv env_;
  TempDir dir_;
};

// The whole Config is compared, so a default that changes on the way through Load shows up too.
// The two paths differ from defaults(): the relative MCP path is joined to the directory of the
// file, and the empty base_dir becomes that directory itself.
TEST_F(LoadTest, MinimalFileLoadsWithEveryOtherDefault) {
  auto cfg = Load(write("runner.yaml", kMinimal));
  // The streamed part is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value. The same pattern is used throughout.
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  Config want = defaults();
  want.Keldra.APIKey = "key";
  want.Keldra.WorkspaceSlug = "acme";
  want.LLM.MCPConfigPath = dir_.sub("mcp-config.json");
  want.Git.BaseDir = dir_.path().string();
  EXPECT_EQ(*cfg, want);
}

// With base_dir unset, the directory of the config file is used, here repo/configs. The search for
// a worktree climbs to repo, where an empty .git directory is enough to have the load refused.
TEST_F(LoadTest, MinimalFileInsideACheckoutIsRefused) {
  fs::create_directories(dir_.path() / "repo" / ".git");
  fs::create_directories(dir_.path() / "repo" / "configs");
  auto cfg = Load(write("repo/configs/runner.yaml", kMinimal));
  ASSERT_FALSE(cfg.has_value());
  const std::string base = dir_.sub("repo/configs"), root = dir_.sub("repo");
  EXPECT_EQ(cfg.error().message(), "config validation: git.base_dir \"" + base +
                                       "\" is inside the git worktree \"" + root + "\"" +
                                       kWorktreeTail);
}

TEST_F(LoadTest, ValidationMessages) {
  struct Case {
    std::string yaml;
    // An empty optional leaves the variable unset, which differs from setting it to an empty
    // string.
    std::optional<std::string> envKey;
    std::optional<std::string> envWorkspace;
    std::string want;  // empty: loads
  };
  // The empty document lacks all three required values but reports only the API key, which shows
  // that this check comes first. The two from-env cases show that the environment is applied
  // before validation, since it supplies what the file lacks.
  const Case cases[] = {
      // Validation stops at the first failure, in the order of the checks.
      {"",
       {},
       {},
       "config validation: keldra.api_key is required (set via config or "
       "KELDRA_API_KEY env)"},
      {"keldra:\n  api_key: k\n",
       {},
       {},
       "config validation: keldra.workspace_slug is required (set via config or "
       "KELDRA_WORKSPACE env)"},
      {"llm:\n  mcp_config_path: m.json\nkeldra:\n  workspace_slug: w\n",
       {},
       {},
       "config validation: keldra.api_key is required (set via config or KELDRA_API_KEY env)"},
      {"llm:\n  mcp_config_path: m.json\nkeldra:\n  api_key: k\n",
       {},
       {},
       "config validation: keldra.workspace_slug is required (set via config or "
       "KELDRA_WORKSPACE env)"},
      {"keldra:\n  api_key: k\n  workspace_slug: w\n",
       {},
       {},
       "config validation: llm.mcp_config_path is required (path to MCP server config for "
       "claude -p)"},
      {"llm:\n  mcp_config_path: m.json\nkeldra:\n  workspace_slug: w\n", "from-env", {}, ""},
      {"llm:\n  mcp_config_path: m.json\nkeldra:\n  api_key: k\n", {}, "ws-env", ""},
      // Nothing is expanded: the wizard's placeholder passes and is used as it stands.
      {"keldra:\n  api_key: ${KELDRA_API_KEY}\n  workspace_slug: w\nllm:\n"
       "  mcp_config_path: m.json\n",
       {},
       {},
       ""},
  };
  for (const auto& c : cases) {
    // Both guards are rebuilt on each pass, so a variable set for one case cannot satisfy a check
    // in the next.
    ScopedEnv key("KELDRA_API_KEY", c.envKey);
    ScopedEnv ws("KELDRA_WORKSPACE", c.envWorkspace);
    auto cfg = Load(write("runner.yaml", c.yaml));
    if (c.want.empty()) {
      EXPECT_TRUE(cfg.has_value()) << c.yaml << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg.has_value()) << c.yaml;
      EXPECT_EQ(cfg.error().message(), c.want);
    }
  }
}

// Comparing the full message catches a prefix that is missing or added twice. Reading and parsing
// each have their own prefix, and neither failure carries the one used for validation.
TEST_F(LoadTest, EachFailureIsWrappedOnce) {
  const std::string missing = dir_.sub("missing.yaml");
  auto cfg = Load(missing);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(),
            "reading config file: open " + missing + ": no such file or directory");

  // A directory can be opened for reading on Linux but not read, so the message says read where
  // the missing file says open.
  cfg = Load(dir_.path().string());
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(),
            "reading config file: read " + dir_.path().string() + ": is a directory");

  // A wrong path must not make the reader swallow a device or a huge file whole.
  cfg = Load("/dev/zero");
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(), "reading config file: read /dev/zero: file too large");
  // The limit is 256 * 1024 = 262144 bytes and is inclusive: a file of exactly this size loads,
  // and one more byte is refused.
  const size_t limit = 256 << 10;
  // The filler is a YAML comment, so only the size changes and not the configuration. The 2 that
  // is subtracted makes room for the # and the final newline.
  const std::string padded = kMinimal + "#" + std::string(limit - kMinimal.size() - 2, 'x') + "\n";
  ASSERT_EQ(padded.size(), limit);
  cfg = Load(write("big.yaml", padded));
  EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
  cfg = Load(write("big.yaml", padded + "\n"));
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(),
            "reading config file: read " + dir_.sub("big.yaml") + ": file too large");

  // A bare 120 is valid YAML but not a duration, so it fails while parsing, before validation
  // runs. The message names the full key path.
  cfg = Load(write("bad.yaml", kMinimal + "work_loop:\n  poll_interval: 120\n"));
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(),
            "parsing config file: work_loop.poll_interval: time: missing unit in duration \"120\"");

  cfg = Load(write("ok.yaml", kMinimal + "work_loop:\n  poll_interval: 2m\n"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->WorkLoop.PollInterval, std::chrono::minutes(2));
}

TEST_F(LoadTest, PlaceholderKeyIsRecognisable) {
  auto cfg = Load(write("runner.yaml",
                        "keldra:\n  api_key: ${KELDRA_API_KEY}\n"
                        "  workspace_slug: w\nllm:\n  mcp_config_path: m.json\n"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->Keldra.APIKey, "${KELDRA_API_KEY}");
  EXPECT_TRUE(IsUnexpandedPlaceholder(cfg->Keldra.APIKey));
}

// Each case changes one variable and states its effect as an edit of the base configuration. An
// empty API key leaves the value of the file in place. Among the values tried for
// KELDRA_WS_ENABLED only the exact texts 0 and false switch the socket off; no, FALSE and the
// empty string leave it on.
TEST_F(LoadTest, EnvironmentOverrides) {
  struct Case {
    std::string variable, value;
    std::function<void(Config&)> want;
  };
  const Case cases[] = {
      {"KELDRA_API_URL", "https://k.example",
       [](Config& c) { c.Keldra.APIURL = "https://k.example"; }},
      {"KELDRA_API_KEY", "env-key", [](Config& c) { c.Keldra.APIKey = "env-key"; }},
      {"KELDRA_WORKSPACE", "env-ws", [](Config& c) { c.Keldra.WorkspaceSlug = "env-ws"; }},
      {"KELDRA_API_KEY", "", [](Config&) {}},
      {"KELDRA_WS_ENABLED", "0", [](Config& c) { c.WebSocket.Enabled = false; }},
      {"KELDRA_WS_ENABLED", "false", [](Config& c) { c.WebSocket.Enabled = false; }},
      {"KELDRA_WS_ENABLED", "no", [](Config&) {}},
      {"KELDRA_WS_ENABLED", "FALSE", [](Config&) {}},
      {"KELDRA_WS_ENABLED", "", [](Config&) {}},
  };
  const std::string path = write("runner.yaml", kMinimal);
  auto base = Load(path);
  ASSERT_TRUE(base.has_value()) << base.error().message();
  for (const auto& c : cases) {
    ScopedEnv set(c.variable, c.value);
    auto cfg = Load(path);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    // Starting from a fresh copy keeps edits from piling up across cases, and comparing everything
    // shows an override that touches a second field.
    Config want = *base;
    c.want(want);
    EXPECT_EQ(*cfg, want) << c.variable << "=" << c.value;
  }
}

// An empty path is not a read error: the load goes on without a file. With the key and workspace
// supplied, the MCP path is the first check that can fail.
TEST_F(LoadTest, EmptyPathTakesEverythingFromTheEnvironment) {
  ScopedEnv key("KELDRA_API_KEY", "k");
  ScopedEnv ws("KELDRA_WORKSPACE", "w");
  // The MCP path cannot come from the environment, so this load stops there.
  auto cfg = Load("");
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(),
            "config validation: llm.mcp_config_path is required (path to MCP server config for "
            "claude -p)");
}

// Paths are joined to the directory of the config file and tidied as text, so sub/.. disappears
// although sub is never created. The tilde stands for HOME only when alone or followed by a slash;
// ~other is an ordinary relative name.
TEST_F(LoadTest, RelativePathsResolveAgainstTheConfigDirectory) {
  ScopedEnv home("HOME", "/home/tester");
  struct Case {
    std::string mcp, want;
  };
  const std::string d = dir_.sub("etc/harbinet");
  const Case cases[] = {
      {"mcp-config.json", d + "/mcp-config.json"},
      {"sub/../mcp.json", d + "/mcp.json"},
      {"./x//y.json", d + "/x/y.json"},
      {"/abs/mcp.json", "/abs/mcp.json"},
      {"~/mcp.json", "/home/tester/mcp.json"},
      {"~", "/home/tester"},
      {"~other/mcp.json", d + "/~other/mcp.json"},
  };
  for (const auto& c : cases) {
    // The path is quoted because YAML would read a lone ~ as null instead of text.
    auto cfg =
        Load(write("etc/harbinet/runner.yaml",
                   "keldra:\n  api_key: k\n  workspace_slug: w\nllm:\n  mcp_config_path: \"" +
                       c.mcp + "\"\ngit:\n  base_dir: repos\n"));
    ASSERT_TRUE(cfg.has_value()) << c.mcp << ": " << cfg.error().message();
    EXPECT_EQ(cfg->LLM.MCPConfigPath, c.want) << c.mcp;
    EXPECT_EQ(cfg->Git.BaseDir, d + "/repos");
  }
}

// A relative config path is itself resolved against the working directory first. Otherwise the MCP
// path and base_dir would stay relative and change meaning after a later change of directory.
TEST_F(LoadTest, RelativeConfigPathIsMadeAbsolute) {
  write("conf/runner.yaml", kMinimal);
  ScopedCwd cwd(dir_.path());
  auto cfg = Load("conf/runner.yaml");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->LLM.MCPConfigPath, dir_.sub("conf/mcp-config.json"));
  EXPECT_EQ(cfg->Git.BaseDir, dir_.sub("conf"));
}

// Validate does more than check: it rewrites the paths in the Config it is given. With an empty
// config directory the working directory takes its place, also for the unset base_dir.
TEST_F(LoadTest, WithoutConfigDirectoryRelativePathsUseTheWorkingDirectory) {
  ScopedCwd cwd(dir_.path());
  Config cfg = defaults();
  cfg.Keldra.APIKey = "k";
  cfg.Keldra.WorkspaceSlug = "w";
  cfg.LLM.MCPConfigPath = "mcp.json";
  auto st = Validate(cfg, "");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(cfg.LLM.MCPConfigPath, dir_.sub("mcp.json"));
  EXPECT_EQ(cfg.Git.BaseDir, dir_.path().string());
}

// The absolute /m.json in the second case needs no HOME, which lets the load get as far as
// base_dir and fail there.
TEST_F(LoadTest, TildeWithoutHomeFails) {
  ScopedEnv home("HOME", std::nullopt);
  struct Case {
    std::string yaml, want;
  };
  const Case cases[] = {
      {"llm:\n  mcp_config_path: ~/mcp.json\n",
       "config validation: resolving mcp_config_path: expanding \"~/mcp.json\": $HOME is not "
       "defined"},
      {"llm:\n  mcp_config_path: /m.json\ngit:\n  base_dir: ~/repos\n",
       "config validation: resolving git.base_dir: expanding \"~/repos\": $HOME is not defined"},
      // The MCP path is resolved first.
      {"llm:\n  mcp_config_path: ~/m.json\ngit:\n  base_dir: ~/repos\n",
       "config validation: resolving mcp_config_path: expanding \"~/m.json\": $HOME is not "
       "defined"},
  };
  for (const auto& c : cases) {
    // The key and workspace are always supplied, since their checks come earlier and would hide
    // the path errors.
    auto cfg = Load(write("runner.yaml", "keldra:\n  api_key: k\n  workspace_slug: w\n" + c.yaml));
    ASSERT_FALSE(cfg.has_value()) << c.yaml;
    EXPECT_EQ(cfg.error().message(), c.want);
  }
}

}  // namespace
}  // namespace harbinet::config

namespace harbinet::config {
namespace {

// Settings that would make the runner spin against the platform or listen on a port it was
// not given are refused at load.
TEST_F(LoadTest, RefusesAPollWithoutPauseAndAPortOutOfRange) {
  struct Case {
    std::string yaml;
    std::string want;  // empty: loads
  };
  // The load is refused only if both intervals are 0 or less; a positive value in either one is
  // enough to pass, as the third and fourth cases show.
  const std::string noPause =
      "config validation: work_loop.poll_interval must be above 0 (with max_idle_interval also 0 "
      "or less the runner would poll without pause)";
  // 4294967297 is 2^32 + 1 and would turn into port 1 if cut to 32 bits, so the range check has to
  // see the full value. Only the upper bound is enforced here: -1 loads.
  const Case cases[] = {
      {"work_loop:\n  poll_interval: 0s\n  max_idle_interval: 0s\n", noPause},
      {"work_loop:\n  poll_interval: -1s\n  max_idle_interval: -5m\n", noPause},
      {"work_loop:\n  poll_interval: 0s\n  max_idle_interval: 1m\n", ""},
      {"work_loop:\n  poll_interval: 10s\n  max_idle_interval: 0s\n", ""},
      {"daemon:\n  health_port: 65536\n",
       "config validation: daemon.health_port 65536 is not a TCP port (1-65535, or 0 to disable "
       "the health server)"},
      {"daemon:\n  health_port: 4294967297\n",
       "config validation: daemon.health_port 4294967297 is not a TCP port (1-65535, or 0 to "
       "disable the health server)"},
      {"daemon:\n  health_port: 65535\n", ""},
      {"daemon:\n  health_port: -1\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = Load(write("runner.yaml",
                          "keldra:\n  api_key: k\n  workspace_slug: w\nllm:\n  mcp_config_path: "
                          "/m.json\n" +
                              c.yaml));
    if (c.want.empty()) {
      EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace harbinet::config
