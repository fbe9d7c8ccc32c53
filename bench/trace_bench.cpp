// What a tick span costs: starting and ending one with tracing off (the default), and on with
// every trace sampled (exported to a stream that discards them), beside an empty loop body.
// The ratios to the empty body (CPU time, so that other work on the machine counts less)
// are printed at the end.
#include <benchmark/benchmark.h>

#include <map>
#include <ostream>
#include <streambuf>
#include <string>

#include "base/context.h"
#include "telemetry/tracing.h"

namespace telemetry = harbinet::telemetry;

namespace {

// A stream that accepts everything and keeps nothing.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void BM_BareLoop(benchmark::State& state) {
  int role = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(role);
    ++role;
  }
}
BENCHMARK(BM_BareLoop);

void BM_TickSpanTracingOff(benchmark::State& state) {
  for (auto _ : state) {
    telemetry::ScopedSpan tick = telemetry::StartTickSpan("implement");
    benchmark::DoNotOptimize(tick.span());
  }
}
BENCHMARK(BM_TickSpanTracingOff);

void BM_TickSpanTracingOn(benchmark::State& state) {
  static NullBuffer buffer;
  static std::ostream sink(&buffer);
  telemetry::TracingHooks hooks;
  hooks.out = &sink;
  hooks.batch.max_queue = 1 << 16;
  auto shutdown = telemetry::Init(
      harbinet::base::Context::background(),
      {.enabled = true, .exporter = "stdout", .service_name = "bench", .sample_rate = 1}, hooks);
  for (auto _ : state) {
    telemetry::ScopedSpan tick = telemetry::StartTickSpan("implement");
    benchmark::DoNotOptimize(tick.span());
  }
  if (shutdown) (void)(*shutdown)(harbinet::base::Context::background());
}
BENCHMARK(BM_TickSpanTracingOn);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) nanos_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double bare = nanos_["BM_BareLoop"];
    if (bare <= 0) return;
    for (const char* name : {"BM_TickSpanTracingOff", "BM_TickSpanTracingOn"}) {
      GetOutputStream() << name << ": " << nanos_[name] << " ns (CPU) per span, "
                        << nanos_[name] / bare << "x the empty loop body\n";
    }
  }

 private:
  std::map<std::string, double> nanos_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
