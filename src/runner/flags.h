// The runner's command line: its twelve flags, parsed into one plain record.
//
//   auto flags = runner::parseFlags(args, std::cerr);
//   if (!flags) return flags.error().status;       // help (0) or misuse (2), already reported
//   if (flags->flagWasPassed("keep-alive")) cfg.LoopMode.KeepAlive = flags->keepAlive;
#pragma once

#include <expected>
#include <functional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harbinet::runner {

// The name shown in the usage listing and the version line.
inline constexpr std::string_view kProgramName = "harbinet-runner";

struct RunnerFlags {
  std::string config{};
  std::string profile{};
  bool discover = false;
  bool doctor = false;
  bool fix = false;
  bool loop = false;
  std::string loopBoard{};
  bool keepAlive = false;
  bool version = false;
  bool noSupervisor = false;
  bool verbose = false;
  // Parsed so that the flag is known, but never read: the wizard decision looks at the raw
  // arguments instead (see shouldRunInteractive).
  bool interactive = false;

  // The arguments left after the flags (parsing stops at the first non-flag). The program
  // takes none; run() refuses them once -version and the -fix check have had their say.
  std::vector<std::string> positional{};

  // Names of the flags set on the command line, whatever their values.
  std::set<std::string, std::less<>> passed{};

  // True only when the named flag (without dashes) was set on the command line, so that
  // an explicit "-keep-alive=false" can override a configuration file's true.
  bool flagWasPassed(std::string_view name) const { return passed.contains(name); }
};

// Why parsing ended the run: the status to exit with, after the report was written.
struct Exit {
  int status;
};

// Parses the arguments (without the program name). Help (-h, -help) writes the usage
// listing to `err` and gives Exit{0}; a malformed command line writes the parser's message
// and the usage listing to `err` and gives Exit{2}.
std::expected<RunnerFlags, Exit> parseFlags(std::span<const std::string> args, std::ostream& err);

// The usage listing, as printed for -h and on a parse error.
std::string usageText();

}  // namespace harbinet::runner
