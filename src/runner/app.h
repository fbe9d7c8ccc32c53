// The program's start: read the command line, answer -version and misuse, then hand over
// to the operating mode. Everything the process gets from the operating system comes in
// an Invocation, and every mode is an entry of a ModeTable, so the whole sequence can be
// driven from tests with fake modes.
//
//   runner::ModeTable modes{{runner::Mode::Doctor, runDoctor}};
//   return runner::run({.args = args, .stdinIsTTY = isatty(0) == 1, ..., .out = std::cout,
//                       .err = std::cerr, .getenv = lookup}, modes);
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "runner/flags.h"

namespace harbinet::runner {

struct Invocation {
  // The command-line arguments without the program name.
  std::vector<std::string> args;
  // Whether standard input and standard output are terminals (not merely character
  // devices: /dev/null is one, and a wizard on it would wait for keys that never come).
  bool stdinIsTTY = false;
  bool stdoutIsTTY = false;
  std::ostream& out;
  std::ostream& err;
  // The process environment; an unset variable is nullopt.
  std::function<std::optional<std::string>(std::string_view name)> getenv;
};

enum class Mode { Interactive, Doctor, Discovery, Loop, Pipeline };

// The mode's name in operator messages: "interactive setup", "doctor", "discovery",
// "loop", "pipeline".
std::string_view modeName(Mode mode);

// A mode runs with the parsed flags and returns the process's exit status.
using ModeRunner = std::function<int(const Invocation&, const RunnerFlags&)>;
// The modes this build provides; a missing or empty entry is a mode that is not available.
using ModeTable = std::map<Mode, ModeRunner>;

// "-fix only applies to -doctor: ..."; reported with exit status 2.
extern const base::Error errFixWithoutDoctor;

// Reports a mode this build does not provide ("error: <mode> mode is not available in this
// build") and gives the exit status 1.
int reportUnavailable(const Invocation& inv, Mode mode);

// Which mode a start with these flags runs: the wizard (terminals and the wizard decision),
// else doctor, discovery, loop, pipeline in that order of precedence.
Mode chooseMode(const Invocation& inv, const RunnerFlags& flags);

// The whole start: parse, environment, -version, the -fix check, then the chosen mode.
// Returns the exit status.
int run(const Invocation& inv, const ModeTable& modes);

}  // namespace harbinet::runner
