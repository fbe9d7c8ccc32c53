/*
 * Argument lists go through parseFlags, and the test compares either the whole record it returns
 * or the exit status and the exact text it writes to the error stream. The usage listing is pinned
 * to a stored file first; the misuse test then takes usageText() as the expected tail of its
 * output.
 */
#include "runner/flags.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace harbinet::runner {
namespace {

using Strings = std::vector<std::string>;

TEST(RunnerFlags, UsageListsEveryFlagWithItsHelpText) {
  // The comparison is exact, so a new flag or a reworded help text needs the same change in
  // usage.txt.
  EXPECT_EQ(usageText(), harbinet::testing::ReadFile(HARBINET_TEST_DATA "/usage.txt"));
}

TEST(RunnerFlags, ParsesIntoRecord) {
  struct Case {
    Strings args;
    // Fields a case leaves out keep their defaults and are compared too, so each case also proves
    // that no other flag was set.
    RunnerFlags want;
  };
  const Case cases[] = {
      {{}, {}},
      {{"-config", "r.yaml", "-verbose"},
       {.config = "r.yaml", .verbose = true, .passed = {"config", "verbose"}}},
      {{"--profile=work", "--discover"},
       {.profile = "work", .discover = true, .passed = {"discover", "profile"}}},
      {{"-doctor", "-fix"}, {.doctor = true, .fix = true, .passed = {"doctor", "fix"}}},
      {{"-loop", "-loop-board", "b-1", "-keep-alive"},
       {.loop = true,
        .loopBoard = "b-1",
        .keepAlive = true,
        .passed = {"keep-alive", "loop", "loop-board"}}},
      // Explicitly false still counts as passed: it overrides a configuration file's true.
      {{"-keep-alive=false"}, {.passed = {"keep-alive"}}},
      {{"-version", "-no-supervisor", "-interactive"},
       {.version = true,
        .noSupervisor = true,
        .interactive = true,
        .passed = {"interactive", "no-supervisor", "version"}}},
      // "false" after a bare Boolean flag is the first positional argument, not its value.
      {{"-fix", "false", "-doctor"},
       {.fix = true, .positional = {"false", "-doctor"}, .passed = {"fix"}}},
      {{"-verbose", "--", "-doctor"},
       {.verbose = true, .positional = {"-doctor"}, .passed = {"verbose"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream err;
    auto got = parseFlags(c.args, err);
    ASSERT_TRUE(got.has_value());
    // A successful parse prints nothing.
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(got->config, c.want.config);
    EXPECT_EQ(got->profile, c.want.profile);
    EXPECT_EQ(got->discover, c.want.discover);
    EXPECT_EQ(got->doctor, c.want.doctor);
    EXPECT_EQ(got->fix, c.want.fix);
    EXPECT_EQ(got->loop, c.want.loop);
    EXPECT_EQ(got->loopBoard, c.want.loopBoard);
    EXPECT_EQ(got->keepAlive, c.want.keepAlive);
    EXPECT_EQ(got->version, c.want.version);
    EXPECT_EQ(got->noSupervisor, c.want.noSupervisor);
    EXPECT_EQ(got->verbose, c.want.verbose);
    EXPECT_EQ(got->interactive, c.want.interactive);
    // The set is compared whole: "-keep-alive=false" leaves keepAlive false yet must still give
    // {"keep-alive"}.
    EXPECT_EQ(got->passed, c.want.passed);
    EXPECT_EQ(got->positional, c.want.positional);
  }
}

TEST(RunnerFlags, FlagWasPassed) {
  std::ostringstream err;
  // "=0" switches the flag off, but it was still given on the command line.
  auto got = parseFlags(Strings{"-keep-alive=0", "-loop"}, err);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->flagWasPassed("keep-alive"));
  EXPECT_TRUE(got->flagWasPassed("loop"));
  EXPECT_FALSE(got->flagWasPassed("loop-board"));
  // Names are asked for without their dash.
  EXPECT_FALSE(got->flagWasPassed("-loop"));
}

TEST(RunnerFlags, HelpAndMisuseEndTheRun) {
  struct Case {
    Strings args;
    int status;
    std::string message;  // printed before the usage listing; empty for help
  };
  // Parsing ends at the first help flag or mistake: in "-verbose -h -x" the -h gives status 0 and
  // the undefined -x is never reported.
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-verbose", "-h", "-x"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"-config"}, 2, "flag needs an argument: -config"},
      {{"-loop", "-loop-board"}, 2, "flag needs an argument: -loop-board"},
      {{"-doctor=x"}, 2, "invalid boolean value \"x\" for -doctor: parse error"},
      {{"---version"}, 2, "bad flag syntax: ---version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream err;
    auto got = parseFlags(c.args, err);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, c.status);
    // For "-x" this is the message, a line break and the listing; for help it is the listing
    // alone.
    EXPECT_EQ(err.str(), (c.message.empty() ? "" : c.message + "\n") + usageText());
  }
}

}  // namespace
}  // namespace harbinet::runner
