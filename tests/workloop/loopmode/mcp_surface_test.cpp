// The MCP tool-surface probe against real servers over standard input and output: the
// official TypeScript SDK's server (when npm installed it), and fake-mcp-server serving a list
// or misbehaving (hanging, crashing, flooding, printing garbage).
#include "workloop/loopmode/mcp_surface.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace harbinet::workloop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

const std::string kFakeServer = HARBINET_BINARY_DIR "/sandbox/fake-mcp-server";
// OfficialSDKServer skips itself when the SDK package is not found below this directory.
const std::string kSdkModules = HARBINET_BINARY_DIR "/mcp-sdk/node_modules";
// HARBINET_TEST_DATA is tests/workloop/testdata of the source tree.
const std::string kSdkServer =
    (fs::path(HARBINET_TEST_DATA) / "../../../sandbox/mcp_sdk_server/server.cjs")
        .lexically_normal()
        .string();

// Gives each test its own temporary directory, which holds the configuration files and the fake
// server's log. The probe is handed only the path of a configuration, so a test chooses a server
// by writing a file that names it.
class MCPProbe : public ::testing::Test {
 protected:
  // An MCP configuration whose keldra server is command with args and env.
  std::string config(const std::string& command, const json& args, const json& env = {}) {
    // nlohmann/json reads a braced list as an object when each element is a pair starting with a
    // string, and as an array otherwise. That is why callers can write args as {"--mode", mode,
    // ...} and env as {{"N", 3}} with no type named.
    json server = {{"command", command}, {"args", args}};
    // The default {} is a null json, not an empty object, so a call without env writes no env
    // member at all.
    if (!env.is_null()) server["env"] = env;
    // The counter gives each configuration its own file. The case tables below build all their
    // configurations before the first probe runs, so with one shared name every case would read
    // the last one written.
    const std::string path = dir_.sub("mcp-" + std::to_string(++configs_) + ".json");
    ::harbinet::testing::WriteFile(path, json{{"mcpServers", {{"keldra", server}}}}.dump());
    return path;
  }
  // Every fake server of a test logs to the same file, so a test that probes several servers and
  // looks at the log per case has to remove it in between.
  std::string fake(const std::string& mode, const std::string& tools = "") {
    return config(kFakeServer, {"--mode", mode, "--tools", tools, "--log", logPath()});
  }
  std::string logPath() const { return dir_.sub("server.jsonl"); }
  // Holds one JSON object for each line of the log. A missing file gives an empty list, so
  // expectServersGone checks nothing when no server got as far as logging.
  std::vector<json> serverLog() const {
    std::vector<json> out;
    std::ifstream in(logPath());
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // Every server the probe started has ended (its process is gone).
  void expectServersGone() const {
    for (const json& start : serverLog()) {
      const pid_t pid = start["pid"].get<pid_t>();
      // Signal 0 delivers nothing and only asks whether the process exists. ESRCH is required
      // because another error, such as EPERM, would mean it is still there. A process that has
      // exited but was not yet reaped still counts as existing, so this also shows that the
      // probe's child was waited for.
      EXPECT_TRUE(::harbinet::testing::Eventually([pid] {
        return kill(pid, 0) != 0 && errno == ESRCH;
      })) << "server "
          << pid << " outlived the probe";
    }
  }

  ::harbinet::testing::TempDir dir_;
  int configs_ = 0;
};

TEST(ToolsListScanner, ReadsTheFirstToolsAnswer) {
  struct Case {
    std::string name;
    Strings lines;
    // Unset means no tools answer was seen, while a set but empty list means the server answered
    // that it has none.
    std::optional<Strings> tools;
    bool overflow = false;
  };
  // The tools answer comes under id 2, under id 9 and with no id, so it is recognised by its
  // result.tools array and not by its id. A tools member that is no array does not count, and
  // inside an array the entries without a name are dropped one by one.
  const Case cases[] = {
      {"after the initialize answer",
       {R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05"}})",
        R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"a"},{"name":"set_board_loop"}]}})"},
       Strings{"a", "set_board_loop"}},
      {"garbage, arrays, errors and nameless tools are skipped",
       {"hello", "{broken", "[1,2]", R"({"error":{"code":-32601}})",
        R"({"result":{"tools":"not a list"}})",
        R"({"id":9,"result":{"tools":[{"title":"no name"},{"name":"b"},7]}})"},
       Strings{"b"}},
      {"an empty list is an answer", {R"({"result":{"tools":[]}})"}, Strings{}},
      {"no answer", {R"({"result":{}})", "x"}, std::nullopt},
      {"more than the total limit",
       {std::string(600, 'x'), std::string(600, 'x')},
       std::nullopt,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit counts all lines together: two lines of 600 bytes make 1200 and pass 1000 at the
    // second, though each would fit alone.
    ToolsListScanner scanner(1000);
    for (const std::string& line : c.lines) {
      if (scanner.feed(line)) break;
    }
    EXPECT_EQ(scanner.tools(), c.tools);
    EXPECT_EQ(scanner.overflowed(), c.overflow);
  }
}

TEST_F(MCPProbe, ServerCommandFromTheConfiguration) {
  ::harbinet::testing::ScopedEnv inherited("HARBINET_PROBE_SETTING", "from-runner");
  // Only texts are kept from args, so 7, true and null disappear and the two strings close up. In
  // env the number 3 is dropped the same way.
  auto cmd = readMCPServerCommand(config("uvx", {"harbinet-mcp", 7, "--x", true, nullptr},
                                         {{"HARBINET_PROBE_SETTING", "from-file"}, {"N", 3}}));
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(cmd->program, "uvx");
  EXPECT_EQ(cmd->args, (Strings{"harbinet-mcp", "--x"}));
  int seen = 0;
  // The list holds NAME=value entries of the runner's own environment merged with the file's. The
  // name set in both must carry the file's value.
  for (const std::string& e : cmd->env) {
    if (e.starts_with("HARBINET_PROBE_SETTING=")) {
      ++seen;
      EXPECT_EQ(e, "HARBINET_PROBE_SETTING=from-file");
    }
    EXPECT_FALSE(e.starts_with("N=")) << "a value that is no text is left out";
  }
  // The inherited entry has to be replaced, not joined by a second one: with two entries of one
  // name, the value a server sees would depend on how it looks the name up.
  EXPECT_EQ(seen, 1);

  // An empty command is treated as a missing one, and the message names the server entry. A file
  // without mcpServers gets a different message below.
  auto none = readMCPServerCommand(config("", json::array()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "mcp template has no command for mcpServers.keldra");
  ::harbinet::testing::WriteFile(dir_.sub("bare.json"), R"({"servers": {}})");
  auto bare = readMCPServerCommand(dir_.sub("bare.json"));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "mcp template missing mcpServers");
}

TEST_F(MCPProbe, AsksAServerForItsTools) {
  auto tools = mcpServedTools(base::Context::background(),
                              fake("serve", "search_cards,set_board_loop,add_note"));
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_EQ(*tools, (Strings{"search_cards", "set_board_loop", "add_note"}));
  expectServersGone();
  // The file's arguments reach the server as they are, texts only.
  auto log = serverLog();
  // One probe leaves one log entry. argv[0] is the program, so the configuration's first argument
  // is at index 1.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["argv"][1], "--mode");
}

TEST_F(MCPProbe, NoServerHoldsTheProbeUp) {
  struct Case {
    std::string name;
    std::string config;
    std::optional<Strings> tools;
    std::string error;
  };
  // The timeout ends the cases where the server stays alive without answering. maxTotal is 1 << 20
  // = 1048576, the number that appears in the flood case's message, so the two must change
  // together.
  const MCPProbeLimits quick{.timeout = 2s, .maxLine = 4096, .maxTotal = 1 << 20};
  // A hang, a crash, silence and an endless line all end in the same message; only the flood and
  // the failed start are told apart.
  const Case cases[] = {
      {"garbage around the answers", fake("garbage", "set_board_loop"), Strings{"set_board_loop"},
       ""},
      {"answers initialize, then never again", fake("hang", "x"), std::nullopt,
       "mcp server closed without answering tools/list"},
      {"dies on tools/list", fake("crash", "x"), std::nullopt,
       "mcp server closed without answering tools/list"},
      {"floods its output", fake("flood"), std::nullopt,
       "read mcp response: mcp server wrote more than 1048576 bytes without answering "
       "tools/list"},
      {"one line without end", fake("long-line"), std::nullopt,
       "mcp server closed without answering tools/list"},
      {"says nothing", fake("silent"), std::nullopt,
       "mcp server closed without answering tools/list"},
      {"cannot be started", config(dir_.sub("no-such-server"), json::array()), std::nullopt,
       "spawn mcp server: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's entries, so that expectServersGone looks only at the server of
    // this case.
    fs::remove(logPath());
    auto tools = mcpServedTools(base::Context::background(), c.config, quick);
    if (c.tools) {
      ASSERT_TRUE(tools) << tools.error().message();
      EXPECT_EQ(*tools, *c.tools);
    } else {
      ASSERT_FALSE(tools);
      // Compares the beginning only, because the failed start adds a reason after the colon that
      // the table does not fix.
      EXPECT_TRUE(tools.error().message().starts_with(c.error)) << tools.error().message();
    }
    // Runs after successes and failures alike: a server that ignored the probe must not be left
    // running either.
    expectServersGone();
  }
}

TEST_F(MCPProbe, WarnsOnlyWhenTheOffSwitchIsNotServed) {
  struct Case {
    std::string name;
    std::string config;
    bool warn;
    std::string inconclusive;
  };
  // A warning needs a list that was read and lacks the tool, under its bare or its prefixed name.
  // A probe that fails says nothing about what is served, so it gives the inconclusive entry
  // instead, and an empty path logs nothing at all.
  const Case cases[] = {
      {"served bare", fake("serve", "search_cards,set_board_loop"), false, ""},
      {"served with the prefix", fake("serve", "mcp__keldra__set_board_loop"), false, ""},
      {"not served", fake("serve", "search_cards,add_note"), true, ""},
      {"no command", config("", json::array()), false,
       "mcp template has no command for mcpServers.keldra"},
      {"no configuration", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::harbinet::testing::LogCapture logs;
    // Returns nothing to check, so the captured log is the only evidence of what was decided.
    warnUnservedOffSwitch(base::Context::background(), c.config, "b1");
    auto warned = logs.find(
        "loop mode: mcp__keldra__set_board_loop is allowlisted and callable but the configured "
        "MCP server does NOT serve it — the session will have no off-switch, so a safety rail "
        "(max_iterations or budget_usd) will be the only stop; the MCP server build is stale or "
        "misconfigured");
    EXPECT_EQ(warned.has_value(), c.warn);
    if (warned) {
      // Attributes are compared as text; 2 is the number of tools in the one case that warns,
      // search_cards and add_note.
      EXPECT_EQ(warned->attrs.at("served_tools"), "2");
      EXPECT_EQ(warned->attrs.at("board_id"), "b1");
      EXPECT_EQ(warned->attrs.at("mcp_config"), c.config);
    }
    auto debug = logs.find("loop mode: MCP tool-surface probe inconclusive");
    EXPECT_EQ(debug.has_value(), !c.inconclusive.empty());
    if (debug) {
      EXPECT_EQ(debug->attrs.at("error"), c.inconclusive);
    }
    if (c.config.empty()) {
      EXPECT_TRUE(logs.lines().empty());
    }
  }
}

// The platform's real server is built on the official TypeScript SDK; so is this stand-in.
TEST_F(MCPProbe, OfficialSDKServer) {
  // Looks for the package's own file and not just node_modules, so an empty directory also leads
  // to the skip.
  if (!fs::exists(kSdkModules + "/@modelcontextprotocol/sdk/package.json")) {
    GTEST_SKIP() << "the MCP TypeScript SDK is not installed in " << kSdkModules
                 << " (scripts/install-mcp-sdk.sh needs npm)";
  }
  struct Case {
    std::string tools;
    Strings want;
    bool offSwitch;
  };
  // In the last case the server offers no tools, and the probe must report success with an empty
  // list, not an error.
  const Case cases[] = {
      {"search_cards,set_board_loop", {"search_cards", "set_board_loop"}, true},
      {"search_cards,add_note,get_card", {"search_cards", "add_note", "get_card"}, false},
      {"", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tools);
    // NODE_PATH lets the CommonJS script load the SDK from the build directory, which is not among
    // the node_modules directories above the script.
    const std::string cfg =
        config("node", {kSdkServer}, {{"NODE_PATH", kSdkModules}, {"MCP_SDK_TOOLS", c.tools}});
    auto tools = mcpServedTools(base::Context::background(), cfg);
    ASSERT_TRUE(tools) << tools.error().message();
    EXPECT_EQ(*tools, c.want);
    EXPECT_EQ(offSwitchInCatalog(*tools), c.offSwitch);
  }
}

}  // namespace
}  // namespace harbinet::workloop
