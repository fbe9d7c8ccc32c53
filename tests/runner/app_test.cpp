/*
 * Drives the start-up sequence from arguments to exit status without running a real mode. Start
 * stands in for the process: it supplies the output streams, the terminal state, an environment
 * held in a map and a table of fake modes that note which one ran and with which flags. The tests
 * cover the choice of mode, the endings that come before a mode runs, and a chosen mode that the
 * table lacks. A new Start is built for each run, so a recorded mode cannot carry over from an
 * earlier case.
 */
#include "runner/app.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runner/flags.h"
#include "version/version.h"

namespace harbinet::runner {
namespace {

using Strings = std::vector<std::string>;

// Runs the start-up sequence with fake modes that record which one ran and with what.
struct Start {
  std::ostringstream out;
  std::ostringstream err;
  std::map<std::string, std::string> env;
  // Stays empty until a fake mode is called, which is how tests prove that a run ended earlier.
  std::optional<Mode> ran;
  RunnerFlags seen;
  int modeStatus = 0;

  // The functions hold a pointer to this object, so the table must not be used after the Start it
  // came from is gone. They read modeStatus when called, so a test may set it at any time before
  // the run.
  ModeTable allModes() {
    ModeTable modes;
    for (Mode m : {Mode::Interactive, Mode::Doctor, Mode::Discovery, Mode::Loop, Mode::Pipeline}) {
      modes[m] = [this, m](const Invocation&, const RunnerFlags& flags) {
        ran = m;
        seen = flags;
        return modeStatus;
      };
    }
    return modes;
  }

  int run(Strings args, bool stdinIsTTY, bool stdoutIsTTY, const ModeTable& modes) {
    Invocation inv{
        .args = std::move(args),
        .stdinIsTTY = stdinIsTTY,
        .stdoutIsTTY = stdoutIsTTY,
        .out = out,
        .err = err,
        .getenv = [this](std::string_view name) -> std::optional<std::string> {
          // A name absent from the map gives no value, while an empty string stays a set variable;
          // the two are different inputs.
          auto it = env.find(std::string(name));
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
    };
    return runner::run(inv, modes);
  }
  // Shorthand for cases where both ends are alike: input and output are both terminals or both
  // not.
  int run(Strings args, bool tty = false) { return run(std::move(args), tty, tty, allModes()); }
};

// The wizard needs terminals on both ends, and either no arguments at all or -interactive.
// Otherwise the mode flags decide by fixed rank, doctor before discovery before loop, whatever
// their order on the command line, and the pipeline is what remains. So -loop -discover gives
// discovery, and -interactive -doctor without a terminal for input gives doctor.
TEST(Run, ChoosesMode) {
  struct Case {
    Strings args;
    bool stdinIsTTY;
    bool stdoutIsTTY;
    Mode want;
  };
  const Case cases[] = {
      {{}, true, true, Mode::Interactive},
      // Output redirected to a file: the working start-up, not a wizard.
      {{}, true, false, Mode::Pipeline},
      {{}, false, true, Mode::Pipeline},
      {{}, false, false, Mode::Pipeline},
      {{"-interactive=false"}, true, true, Mode::Pipeline},
      // The wizard ignores the other flags, mode flags included.
      {{"-interactive", "-doctor", "-discover"}, true, true, Mode::Interactive},
      {{"-loop", "-interactive=1"}, true, true, Mode::Interactive},
      {{"-interactive"}, false, false, Mode::Pipeline},
      {{"-interactive", "-doctor"}, false, true, Mode::Doctor},
      // Any argument from a terminal without -interactive skips the wizard.
      {{"-verbose"}, true, true, Mode::Pipeline},
      {{"-doctor"}, true, true, Mode::Doctor},
      {{"-doctor", "-discover", "-loop"}, false, false, Mode::Doctor},
      {{"-discover", "-loop"}, false, false, Mode::Discovery},
      {{"-loop", "-discover"}, false, false, Mode::Discovery},
      {{"-loop"}, false, false, Mode::Loop},
      {{"-loop=false"}, false, false, Mode::Pipeline},
      {{"-config", "r.yaml"}, false, false, Mode::Pipeline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " stdin=" + std::to_string(c.stdinIsTTY) +
                 " stdout=" + std::to_string(c.stdoutIsTTY));
    Start s;
    EXPECT_EQ(s.run(c.args, c.stdinIsTTY, c.stdoutIsTTY, s.allModes()), 0);
    ASSERT_TRUE(s.ran.has_value());
    EXPECT_EQ(*s.ran, c.want) << modeName(*s.ran);
    // Choosing a mode prints nothing; even an -interactive that cannot be honoured is passed over
    // in silence.
    EXPECT_EQ(s.out.str(), "");
    EXPECT_EQ(s.err.str(), "");
  }
}

TEST(Run, ModeReceivesFlagsAndDecidesStatus) {
  Start s;
  s.modeStatus = 3;
  // The status 3 comes from the fake mode and must reach the caller unchanged. Values are accepted
  // in both forms: -config=r.yaml here, and as a separate argument in the table above.
  EXPECT_EQ(s.run({"-doctor", "-fix", "-config=r.yaml", "-verbose"}), 3);
  EXPECT_EQ(s.ran, Mode::Doctor);
  EXPECT_TRUE(s.seen.fix);
  EXPECT_TRUE(s.seen.verbose);
  EXPECT_EQ(s.seen.config, "r.yaml");
}

// Only the exact text "1" counts, so "true" and " 1" do not. The variable and the flag are joined
// by or: with the variable at "1", even -no-supervisor=false leaves the setting on.
TEST(Run, NoSupervisorFromEnvironmentOnlyForOne) {
  struct Case {
    std::optional<std::string> env;
    Strings args;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, {}, false},
      {"1", {}, true},
      {"true", {}, false},
      {"0", {}, false},
      {"", {}, false},
      {" 1", {}, false},
      {"0", {"-no-supervisor"}, true},
      {"1", {"-no-supervisor=false"}, true},
  };
  for (const Case& c : cases) {
    Start s;
    if (c.env) s.env["KELDRA_NO_SUPERVISOR"] = *c.env;
    EXPECT_EQ(s.run(c.args), 0);
    EXPECT_EQ(s.seen.noSupervisor, c.want) << c.env.value_or("(unset)");
  }
}

TEST(Run, EndsBeforeAnyMode) {
  const std::string version = std::string("harbinet-runner ") + version::Version +
                              " (commit=" + version::GitCommit + " built=" + version::BuildTime +
                              ")\n";
  const std::string fixError =
      "error: -fix only applies to -doctor: rerun as `harbinet-runner -doctor -fix`\n";
  struct Case {
    Strings args;
    bool tty;
    int status;
    std::string out;
    std::string err;
  };
  // Requested output and complaints go to different streams: the version is written to the normal
  // output with status 0, and usage errors go to the error stream with status 2. Help is the mixed
  // case, with status 0 but its text on the error stream.
  const Case cases[] = {
      {{"-version"}, false, 0, version, ""},
      {{"--version"}, false, 0, version, ""},
      // The version check comes before the -fix check and before the wizard.
      {{"-version", "-fix"}, false, 0, version, ""},
      {{"-interactive", "-version"}, true, 0, version, ""},
      {{"-version", "-loop", "-doctor"}, false, 0, version, ""},
      {{"-fix"}, false, 2, "", fixError},
      // A bare Boolean flag is true; "false" only stops parsing.
      {{"-fix", "false"}, false, 2, "", fixError},
      {{"-fix", "-discover"}, false, 2, "", fixError},
      {{"-fix", "-interactive"}, true, 2, "", fixError},
      {{"-h"}, true, 0, "", usageText()},
      // Flags stop at the first non-flag: what follows would be dropped unread.
      {{"foo", "-doctor"},
       false,
       2,
       "",
       "error: unexpected argument \"foo\": harbinet-runner takes flags only, and nothing after "
       "it was read\n" +
           usageText()},
      {{"-doctor", "--", "-fix"},
       false,
       2,
       "",
       "error: unexpected argument \"-fix\": harbinet-runner takes flags only, and nothing after "
       "it was read\n" +
           usageText()},
      {{"-interactive", "extra"},
       true,
       2,
       "",
       "error: unexpected argument \"extra\": harbinet-runner takes flags only, and nothing "
       "after it was read\n" +
           usageText()},
      {{"-x"}, false, 2, "", "flag provided but not defined: -x\n" + usageText()},
      {{"-doctor=x"},
       false,
       2,
       "",
       "invalid boolean value \"x\" for -doctor: parse error\n" + usageText()},
      {{"-interactive=x"},
       true,
       2,
       "",
       "invalid boolean value \"x\" for -interactive: parse error\n" + usageText()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Start s;
    EXPECT_EQ(s.run(c.args, c.tty), c.status);
    // Besides the status, this proves that no mode was entered on the way out.
    EXPECT_FALSE(s.ran.has_value());
    EXPECT_EQ(s.out.str(), c.out);
    EXPECT_EQ(s.err.str(), c.err);
  }
}

TEST(Run, ReportsModeNotAvailable) {
  struct Case {
    Strings args;
    bool tty;
    Mode mode;
    std::string name;
  };
  const Case cases[] = {
      {{}, true, Mode::Interactive, "interactive setup"},
      {{"-doctor"}, false, Mode::Doctor, "doctor"},
      {{"-discover"}, false, Mode::Discovery, "discovery"},
      {{"-loop"}, false, Mode::Loop, "loop"},
      {{}, false, Mode::Pipeline, "pipeline"},
  };
  for (const Case& c : cases) {
    // Status 1 with this text marks a mode that cannot run, apart from the 2 used for bad usage.
    const std::string want = "error: " + c.name + " mode is not available in this build\n";
    // The chosen mode is missing from the table, or present without a runner; the others
    // exist and must not be used instead.
    for (bool present : {false, true}) {
      Start s;
      ModeTable modes = s.allModes();
      if (present) {
        // A null entry is still found by a lookup in the map, so it has to be caught before the
        // call.
        modes[c.mode] = nullptr;
      } else {
        modes.erase(c.mode);
      }
      // The four-argument form is needed to pass the altered table; the short one would build a
      // complete table again.
      EXPECT_EQ(s.run(c.args, c.tty, c.tty, modes), 1) << c.name;
      EXPECT_EQ(s.err.str(), want);
      EXPECT_EQ(s.out.str(), "");
      EXPECT_FALSE(s.ran.has_value()) << c.name;
    }
  }
}

}  // namespace
}  // namespace harbinet::runner
