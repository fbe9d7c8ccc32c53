/*
 * Two decisions made on the raw arguments, before any flag parsing, are checked with tables.
 * interactiveFlagValue says whether the flag occurs and what it means; shouldRunInteractive
 * combines arguments of that kind with the state of the two terminals.
 */
#include "runner/wizard_decision.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harbinet::runner {
namespace {

using Strings = std::vector<std::string>;

TEST(InteractiveFlagValue, ScansRawArguments) {
  struct Case {
    Strings args;
    bool value;
    // Tells an explicit no from silence: "-interactive=false" gives false and true, no flag at all
    // gives false and false.
    bool found;
  };
  // An argument matches only if, after its dashes, it is exactly the name or the name followed by
  // "=". Everything after the first "=" is the value, so "-interactive=true=x" has the value
  // "true=x", which is not a yes.
  const Case cases[] = {
      {{}, false, false},
      {{"-interactive"}, true, true},
      {{"--interactive"}, true, true},
      // Any number of leading dashes counts, unlike the flag parser.
      {{"---interactive"}, true, true},
      {{"-interactive=true"}, true, true},
      {{"-interactive=1"}, true, true},
      {{"-interactive=false"}, false, true},
      {{"-interactive=0"}, false, true},
      // Only the exact spellings "true" and "1" mean yes.
      {{"-interactive=t"}, false, true},
      {{"-interactive=TRUE"}, false, true},
      {{"-interactive=True"}, false, true},
      {{"-interactive="}, false, true},
      {{"-interactive=true=x"}, false, true},
      // The first match decides.
      {{"-interactive=false", "-interactive"}, false, true},
      {{"-interactive", "-interactive=false"}, true, true},
      // The scan goes past where flag parsing would stop.
      {{"pos", "-interactive"}, true, true},
      {{"--", "-interactive"}, true, true},
      {{"-config", "x", "-verbose", "--interactive=1"}, true, true},
      {{"interactive"}, false, false},
      {{"-interactiveX"}, false, false},
      {{"-interactiv"}, false, false},
      {{"-Interactive"}, false, false},
      {{"-x=interactive"}, false, false},
      {{"-", "--", "---"}, false, false},
  };
  for (const Case& c : cases) {
    auto [value, found] = interactiveFlagValue(c.args);
    EXPECT_EQ(value, c.value) << ::testing::PrintToString(c.args);
    EXPECT_EQ(found, c.found) << ::testing::PrintToString(c.args);
  }
}

TEST(ShouldRunInteractive, NeedsBothTerminalsThenArguments) {
  struct Case {
    Strings args;
    bool stdinIsTTY;
    bool stdoutIsTTY;
    bool want;
  };
  // Without both terminals the answer is no, even with an explicit "-interactive". With both, the
  // flag decides if it is present, whatever else is passed; otherwise only an empty argument list
  // means yes. A single empty string is still an argument, so it means no.
  const Case cases[] = {
      {{}, true, true, true},
      {{}, true, false, false},
      {{}, false, true, false},
      {{}, false, false, false},
      {{"-interactive"}, false, true, false},
      {{"-interactive"}, true, false, false},
      {{"-interactive=1"}, false, false, false},
      {{"-interactive"}, true, true, true},
      {{"-interactive", "-doctor", "-config", "x"}, true, true, true},
      {{"-interactive=false"}, true, true, false},
      {{"-interactive=t"}, true, true, false},
      {{"-verbose"}, true, true, false},
      {{"-config", "r.yaml"}, true, true, false},
      {{"pos"}, true, true, false},
      {{""}, true, true, false},
  };
  for (const Case& c : cases) {
    // The arguments and both terminal states are printed on failure because the same arguments
    // occur in several rows.
    EXPECT_EQ(shouldRunInteractive(c.args, c.stdinIsTTY, c.stdoutIsTTY), c.want)
        << ::testing::PrintToString(c.args) << " stdin=" << c.stdinIsTTY
        << " stdout=" << c.stdoutIsTTY;
  }
}

}  // namespace
}  // namespace harbinet::runner
