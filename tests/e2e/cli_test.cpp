// The built harbinet-runner program, started as an operator would start it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "run_program.h"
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
      // Until each mode is built in, choosing it is reported on one line.
      {{"-doctor", "-fix"}, 1, "", unavailable("doctor")},
      {{"-discover", "-loop"}, 1, "", unavailable("discovery")},
      {{"-loop", "-keep-alive=false"}, 1, "", unavailable("loop")},
      {{"-version=false"}, 1, "", unavailable("pipeline")},
      // Standard input is /dev/null: no wizard, even when asked for.
      {{"-interactive"}, 1, "", unavailable("pipeline")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testing::ProgramResult r = testing::RunProgram({.path = kBinary, .args = c.args});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// /dev/null is a character device but not a terminal: a bare start with both standard
// input and output on it must not wait for keys in a wizard.
TEST(Cli, BareStartWithoutTerminalSkipsWizard) {
  testing::ProgramResult r =
      testing::RunProgram({.path = kBinary, .args = {}, .stdoutToDevNull = true});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, unavailable("pipeline"));
}

}  // namespace
}  // namespace harbinet
