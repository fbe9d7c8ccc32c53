// What the process runner costs over a bare posix_spawn + waitpid, measured on /bin/true.
// The last line printed is the ratio of the two mean times (runner / bare), in wall-clock
// time and in CPU time of this process; on a busy machine the CPU ratio is the steadier one.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "base/context.h"
#include "base/process.h"

extern char** environ;

namespace {

using harbinet::base::Command;
using harbinet::base::Context;

void BM_RunProcessTrue(benchmark::State& state) {
  Command cmd{.program = "/bin/true"};
  auto [ctx, cancel] = harbinet::base::with_cancel(Context::background());
  for (auto _ : state) {
    auto out = harbinet::base::run_process(ctx, cmd);
    if (!out.ok()) {
      state.SkipWithError(out.error->message().c_str());
      break;
    }
  }
  cancel();
}
BENCHMARK(BM_RunProcessTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BarePosixSpawnTrue(benchmark::State& state) {
  char prog[] = "/bin/true";
  char* argv[] = {prog, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_BarePosixSpawnTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The console report, plus the mean real time per benchmark for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.run_name.function_name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void printRatio() const {
    auto runner = times_.find("BM_RunProcessTrue");
    auto bare = times_.find("BM_BarePosixSpawnTrue");
    if (runner == times_.end() || bare == times_.end()) return;
    const Times& r = runner->second;
    const Times& b = bare->second;
    if (b.real <= 0 || b.cpu <= 0) return;
    std::printf(
        "run_process / bare posix_spawn on /bin/true: real %.2fx (%.1f us vs %.1f us), "
        "cpu %.2fx (%.1f us vs %.1f us)\n",
        r.real / b.real, r.real, b.real, r.cpu / b.cpu, r.cpu, b.cpu);
  }

 private:
  struct Times {
    double real = 0;
    double cpu = 0;
  };
  std::map<std::string, Times> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio();
  benchmark::Shutdown();
  return 0;
}
