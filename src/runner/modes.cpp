// The mode table: each mode's entry, from its first check to its hand-over.
#include "runner/modes.h"

#include "runner/pipeline_mode.h"
#include "runner/startup.h"

namespace harbinet::runner {

namespace {

int runDoctorEntry(const Invocation& inv, const RunnerFlags& flags) {
  auto path = resolveConfigPath(inv, flags);
  if (!path) return path.error();
  return reportUnavailable(inv, Mode::Doctor);
}

ModeRunner workingMode(Mode mode) {
  return [mode](const Invocation& inv, const RunnerFlags& flags) {
    auto start = startWorkingMode(inv, flags);
    if (!start) return start.error();
    return reportUnavailable(inv, mode);
  };
}

}  // namespace

int runPipelineEntry(const Invocation& inv, const RunnerFlags& flags) {
  auto start = startWorkingMode(inv, flags);
  if (!start) return start.error();
  return runPipelineMode(*start, flags.noSupervisor);
}

ModeTable buildModes() {
  ModeTable modes;
  modes[Mode::Doctor] = runDoctorEntry;
  for (Mode mode : {Mode::Discovery, Mode::Loop}) modes[mode] = workingMode(mode);
  modes[Mode::Pipeline] = runPipelineEntry;
  return modes;
}

}  // namespace harbinet::runner
