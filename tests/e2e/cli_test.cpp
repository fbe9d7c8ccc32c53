// The built harbinet-runner program, started as an operator would start it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "run_program.h"
#include "testing/temp_dir.h"
#include "runner/flags.h"
#include "version/version.h"

namespace harbinet {
namespace {

using Strings = std::vector<std::string>;

const std::string kBinary = HARBINET_BINARY_DIR "/harbinet-runner";

std::string versionLine() {
  return std::string("harbinet-runner ") + version::Version + " (commit=" + version::GitCommit +
         " built=" + version::BuildTime + ")\n";
}

std::string unavailable(const std::string& mode) {
  return "error: " + mode + " mode is not available in this build\n";
}

TEST(Cli, CommandLine) {
  const std::string usage = runner::usageText();
  const std::string fixError =
      "error: -fix only applies to -doctor: rerun as `harbinet-runner -doctor -fix`\n";
  struct Case {
    Strings args;
    int status;
    std::string out;
    std::string err;
  };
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
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testing::ProgramResult r = testing::RunProgram({.path = kBinary, .args = c.args});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

const std::string kMissingKey =
    "error: config validation: keldra.api_key is required (set via config or KELDRA_API_KEY "
    "env)\n";

// /dev/null is a character device but not a terminal: a bare start with both standard
// input and output on it must not wait for keys in a wizard. It goes to the working
// start-up, which has no configuration file to read.
TEST(Cli, BareStartWithoutTerminalSkipsWizard) {
  ::harbinet::testing::TempDir home;
  testing::ProgramResult r =
      testing::RunProgram({.path = kBinary,
                           .args = {},
                           .env = {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", ""}},
                           .stdoutToDevNull = true});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kMissingKey);
}

// The start-up that the working modes share, up to the hand-over to a mode that this build
// does not provide yet: configuration path, file, validation and profile credentials.
TEST(Cli, WorkingStartUp) {
  ::harbinet::testing::TempDir dir;
  const std::string home = dir.sub("home");
  const std::string xdg = dir.sub("xdg");
  const std::string good = dir.sub("etc/runner.yaml");
  ::harbinet::testing::WriteFile(good,
                                 "keldra:\n  api_key: file-key\n  workspace_slug: acme\n"
                                 "llm:\n  mcp_config_path: mcp.json\n");
  ::harbinet::testing::WriteFile(dir.sub("etc/bare-number.yaml"),
                                 "work_loop:\n  poll_interval: 120\n");
  ::harbinet::testing::WriteFile(
      xdg + "/harbinet/profiles/acme/credentials",
      "KELDRA_API_KEY=profile-key\nKELDRA_WORKSPACE=acme\n", 0600);
  ::harbinet::testing::WriteFile(xdg + "/harbinet/profiles/acme/runner.yaml",
                                 "keldra:\n  api_key: file-key\n  workspace_slug: acme\n"
                                 "llm:\n  mcp_config_path: mcp.json\n");
  ::harbinet::testing::WriteFile(xdg + "/harbinet/profiles/nokey/runner.yaml",
                                 "keldra:\n  workspace_slug: acme\nllm:\n  mcp_config_path: m\n");
  ::harbinet::testing::WriteFile(xdg + "/harbinet/profiles/nokey/credentials",
                                 "KELDRA_API_KEY=stored\n", 0600);

  struct Case {
    Strings args;
    std::map<std::string, std::string> env;
    int status;
    std::string err;  // exact, or a prefix when prefixOnly
    bool prefixOnly = false;
  };
  const Case cases[] = {
      {{}, {}, 1, kMissingKey},
      {{}, {{"KELDRA_API_KEY", "k"}}, 1,
       "error: config validation: keldra.workspace_slug is required (set via config or "
       "KELDRA_WORKSPACE env)\n"},
      {{}, {{"KELDRA_API_KEY", "k"}, {"KELDRA_WORKSPACE", "w"}}, 1,
       "error: config validation: llm.mcp_config_path is required (path to MCP server config "
       "for claude -p)\n"},
      {{"-config", dir.sub("etc/none.yaml")}, {}, 1, "error: reading config file: ", true},
      {{"-config", dir.sub("etc/bare-number.yaml")}, {}, 1, "error: parsing config file: ",
       true},
      {{"-config", good}, {}, 1, unavailable("pipeline")},
      {{"-config", good, "-discover", "-loop"}, {}, 1, unavailable("discovery")},
      {{"-config", good, "-loop", "-keep-alive=false"}, {}, 1, unavailable("loop")},
      {{"-config", good, "-profile", "acme"}, {}, 2,
       "error: -config and -profile are mutually exclusive\n"},
      {{"-doctor", "-config", good, "-profile", "acme"}, {}, 2,
       "error: -config and -profile are mutually exclusive\n"},
      {{"-doctor", "-fix"}, {}, 1, unavailable("doctor")},
      {{"-profile", ".hidden"}, {}, 1, "error: invalid profile name: \".hidden\"\n"},
      {{"-profile", "ghost"}, {}, 1, "error: profile not found: \"ghost\"\n"},
      {{"-profile", "acme"}, {}, 1, unavailable("pipeline")},
      {{"-profile", "acme"}, {{"KELDRA_WORKSPACE", "other"}}, 1,
       "warning: ignoring KELDRA_WORKSPACE from the environment: profile \"acme\" pins a "
       "different value\n" +
           unavailable("pipeline")},
      // Validation sees the file's own values, before the profile's stored key is applied.
      {{"-profile", "nokey"}, {}, 1, kMissingKey},
      // Standard input is /dev/null: no wizard, even when asked for.
      {{"-interactive", "-config", good}, {}, 1, unavailable("pipeline")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::map<std::string, std::string> env = c.env;
    env["HOME"] = home;
    env["XDG_CONFIG_HOME"] = xdg;
    testing::ProgramResult r = testing::RunProgram({.path = kBinary, .args = c.args, .env = env});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    if (c.prefixOnly) {
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

}  // namespace
}  // namespace harbinet
