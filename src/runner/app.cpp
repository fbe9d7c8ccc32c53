// The start-up sequence up to the hand-over to a mode.
#include "runner/app.h"

#include "base/text.h"
#include "runner/wizard_decision.h"
#include "version/version.h"

namespace harbinet::runner {

const base::Error errFixWithoutDoctor(
    "-fix only applies to -doctor: rerun as `harbinet-runner -doctor -fix`");

namespace {

// Debugging a crash is easier without the supervisor, and the environment is the handy
// switch where the command line is out of reach (a service unit, a wrapper script).
void applyEnvironment(const Invocation& inv, RunnerFlags& flags) {
  if (inv.getenv && inv.getenv("KELDRA_NO_SUPERVISOR") == "1") flags.noSupervisor = true;
}

int printVersion(const Invocation& inv) {
  inv.out << kProgramName << " " << version::Version << " (commit=" << version::GitCommit
          << " built=" << version::BuildTime << ")\n";
  return 0;
}

int dispatch(const Invocation& inv, const RunnerFlags& flags, const ModeTable& modes) {
  Mode mode = chooseMode(inv, flags);
  auto it = modes.find(mode);
  if (it == modes.end() || !it->second) return reportUnavailable(inv, mode);
  // The wizard and the doctor start on their own terms; discovery, loop and pipeline
  // begin with the shared start-up of startup.h inside their entries.
  return it->second(inv, flags);
}

}  // namespace

int reportUnavailable(const Invocation& inv, Mode mode) {
  inv.err << "error: " << modeName(mode) << " mode is not available in this build\n";
  return 1;
}

std::string_view modeName(Mode mode) {
  switch (mode) {
    case Mode::Interactive:
      return "interactive setup";
    case Mode::Doctor:
      return "doctor";
    case Mode::Discovery:
      return "discovery";
    case Mode::Loop:
      return "loop";
    case Mode::Pipeline:
      return "pipeline";
  }
  return "unknown";
}

Mode chooseMode(const Invocation& inv, const RunnerFlags& flags) {
  if (shouldRunInteractive(inv.args, inv.stdinIsTTY, inv.stdoutIsTTY)) return Mode::Interactive;
  if (flags.doctor) return Mode::Doctor;
  if (flags.discover) return Mode::Discovery;
  if (flags.loop) return Mode::Loop;
  return Mode::Pipeline;
}

int run(const Invocation& inv, const ModeTable& modes) {
  auto flags = parseFlags(inv.args, inv.err);
  if (!flags) return flags.error().status;
  applyEnvironment(inv, *flags);
  // -version answers before any check of the other flags, so it works on any command line
  // that parses.
  if (flags->version) return printVersion(inv);
  if (flags->fix && !flags->doctor) {
    inv.err << "error: " << errFixWithoutDoctor.message() << "\n";
    return 2;
  }
  // Flags end at the first argument that is not one, so "harbinet-runner foo -doctor" would
  // otherwise drop -doctor unread and start pipeline mode, which then fails on something
  // unrelated.
  if (!flags->positional.empty()) {
    inv.err << "error: unexpected argument " << base::quote(flags->positional.front())
            << ": harbinet-runner takes flags only, and nothing after it was read\n"
            << usageText();
    return 2;
  }
  return dispatch(inv, *flags, modes);
}

}  // namespace harbinet::runner
