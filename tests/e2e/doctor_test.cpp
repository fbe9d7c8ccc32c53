// The built program in doctor mode: through pipes against keldra-sandbox, and once under a
// real terminal (script(1) from bsdutils gives it a pseudo-terminal) to see colours on, and
// off again with NO_COLOR.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "run_program.h"
#include "testing/fake_agent.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace harbinet {
namespace {

// Starts the built program with -doctor and checks its exit status, its printed table and the file
// that -fix leaves behind. The fixture points the configuration at an example MCP file, so a plain
// run has something to warn about and a -fix run something to write. One test reads the output
// through a pipe, the other through a pseudo-terminal with the terminal variables added to the
// same environment.
const std::string kBinary = HARBINET_BINARY_DIR "/harbinet-runner";

class DoctorProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::Sandbox::Start({.seed_json = R"({"agents": [{"id": "a1",
        "api_key": "kld_agent_builder", "name": "Builder", "is_active": true}]})"});
    ASSERT_TRUE(started.has_value()) << started.error().message();
    sandbox_.emplace(std::move(*started));
    tools_.install("gh", "/bin/true");
    // PATH leads only to this directory. git is the real program, while gh and uvx are stubs that
    // merely succeed.
    tools_.install("git", "/usr/bin/git");
    tools_.install("uvx", "/bin/true");
    ::harbinet::testing::WriteFile(
        dir_.sub("etc/runner.yaml"),
        "keldra:\n  api_key: kld_agent_builder\n  workspace_slug: acme\n"
        "llm:\n  mcp_config_path: mcp-config.example.json\ngit:\n  base_dir: " +
            dir_.sub("repos") + "\n");
    ::harbinet::testing::WriteFile(dir_.sub("etc/mcp-config.example.json"),
                                   R"({"mcpServers": {"keldra": {"command": "/path/to/uvx"}}})");
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", dir_.sub("home")},
            {"XDG_CONFIG_HOME", dir_.sub("xdg")},
            {"KELDRA_API_URL", sandbox_->url()},
            {"PATH", tools_.binDir()}};
  }

  ::harbinet::testing::TempDir dir_;
  ::harbinet::testing::FakeAgent tools_{{"claude"}, false};
  std::optional<testing::Sandbox> sandbox_;
};

TEST_F(DoctorProgram, FixWritesTheMCPConfigurationAndReportsIt) {
  auto before = testing::RunProgram(
      {.path = kBinary, .args = {"-doctor", "-config", dir_.sub("etc/runner.yaml")}, .env = env()});
  // The open item is a warning, marked with !, and does not change the exit status.
  EXPECT_EQ(before.status, 0) << before.out << before.err;
  EXPECT_EQ(before.err, "");
  EXPECT_NE(before.out.find("│ ! mcp config"), std::string::npos) << before.out;
  EXPECT_NE(before.out.find("agent Builder"), std::string::npos) << before.out;
  EXPECT_EQ(before.out.find("\x1b["), std::string::npos) << "no escape codes into a pipe";

  auto fix =
      testing::RunProgram({.path = kBinary,
                           .args = {"-doctor", "-fix", "-config", dir_.sub("etc/runner.yaml")},
                           .env = env()});
  EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
  // The fix writes a new file without .example in its name, not the file that runner.yaml points
  // to.
  const std::string target = dir_.sub("etc/mcp-config.json");
  EXPECT_NE(fix.out.find("│ ✓ mcp config"), std::string::npos) << fix.out;
  EXPECT_NE(fix.out.find("\n✓ fix wrote " + target), std::string::npos) << fix.out;
  // The struct keyword is needed because the function stat hides the type of the same name.
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries; 0600 is read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DoctorProgram, ColoursOnATerminalAndNoneWithNoColor) {
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script(1) is not installed";
  auto underTerminal = [&](std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> e = env();
    e["TERM"] = "xterm-256color";
    e["COLORTERM"] = "truecolor";
    for (auto& [k, v] : extra) e[k] = v;
    // script hands this string to a shell, so the quotes keep each path in one piece. Its -e
    // option passes on the exit status of the command, which the status checks below rely on.
    const std::string cmd =
        "'" + kBinary + "' -doctor -config '" + dir_.sub("etc/runner.yaml") + "'";
    // script runs the command on a new pseudo-terminal and copies what it printed.
    return testing::RunProgram(
        {.path = "/usr/bin/script", .args = {"-q", "-e", "-c", cmd, "/dev/null"}, .env = e});
  };
  auto colour = underTerminal({});
  EXPECT_EQ(colour.status, 0) << colour.out << colour.err;
  EXPECT_NE(colour.out.find("\x1b[38;2;"), std::string::npos) << colour.out;
  EXPECT_NE(colour.out.find("verdict"), std::string::npos);

  auto plain = underTerminal({{"NO_COLOR", "1"}});
  EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
  // These prefixes cover palette and 24-bit colours alike, for text and then for background; the
  // first run looked for the 24-bit form only.
  EXPECT_EQ(plain.out.find("\x1b[38;"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("\x1b[48;"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("\x1b[1m"), std::string::npos) << "bold stays";
  EXPECT_NE(plain.out.find("╭"), std::string::npos) << "borders stay";
}

}  // namespace
}  // namespace harbinet
