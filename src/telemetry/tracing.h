// Tracing: one span per work-loop tick and one per agent run, exported in batches to an
// OpenTelemetry collector (OTLP over gRPC) or standard output. Off until Init turns it on;
// while off, starting and ending a span costs a few nanoseconds and exports nothing.
//
//   auto shutdown = telemetry::Init(ctx, settings);        // once, at start-up
//   {
//     telemetry::ScopedSpan tick = telemetry::StartTickSpan(role);
//     ...                                                 // an agent run in here:
//     telemetry::ScopedSpan llm = telemetry::StartLLMSpan(model);   // child of the tick
//     telemetry::RecordLLMResult(llm.span(), in, out, cacheCreate, cacheRead, cost);
//   }                                                     // each span ends with its scope
//   (*shutdown)(base::Context::background());             // flush, bounded in time
//
// A span's parent is the span in scope on the same thread when it starts: a tick and the
// agent runs it makes share one trace.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "telemetry/batch_processor.h"
#include "telemetry/resource.h"
#include "telemetry/span.h"

namespace harbinet::telemetry {

struct TracingSettings {
  bool enabled = false;
  std::string exporter{};  // "otlp" or "stdout"; anything else leaves tracing off, silently
  std::string endpoint{};  // host:port of the OTLP/gRPC collector
  std::string service_name{};
  double sample_rate = 1;
};

// What tests replace: the environment the resource is read from, the stream of the "stdout"
// exporter, the batch settings and the time a shutdown may take.
struct TracingHooks {
  EnvLookup env;                // empty: the process environment
  std::ostream* out = nullptr;  // empty: standard output
  BatchOptions batch{};
  base::Duration shutdown_timeout = std::chrono::seconds(5);
};

// Flushes what is queued (within the shutdown time and the context) and turns tracing off.
using TracingShutdown = std::function<base::Status(const base::Context&)>;

// Turns tracing on as settings say and returns its shutdown; disabled settings log
// "telemetry disabled" and return a shutdown that does nothing.
std::expected<TracingShutdown, base::Error> Init(const base::Context& ctx,
                                                 const TracingSettings& settings,
                                                 const TracingHooks& hooks = {});

// A started span that is this thread's current span (the parent of spans started inside it)
// until the scope ends; then it ends, and the span before it is current again.
class ScopedSpan {
 public:
  // A no-op scope (tracing off): it leaves the thread's current span alone.
  ScopedSpan() = default;
  explicit ScopedSpan(Span span);
  ~ScopedSpan() {
    if (span_.IsValid()) close();
  }
  ScopedSpan(const ScopedSpan&) = delete;
  ScopedSpan& operator=(const ScopedSpan&) = delete;

  Span& span() { return span_; }

 private:
  void close();

  Span span_;
  Span previous_;
};

namespace detail {
// Whether tracing is on; read first by every span start, so that tracing off costs a load.
extern std::atomic<bool> g_tracing_on;
ScopedSpan startTickSpan(std::string_view role);
ScopedSpan startLLMSpan(std::string_view model);
}  // namespace detail

// "invoke_agent" with gen_ai.agent.role = role.
inline ScopedSpan StartTickSpan(std::string_view role) {
  if (!detail::g_tracing_on.load(std::memory_order_acquire)) return ScopedSpan();
  return detail::startTickSpan(role);
}
// "gen_ai.chat" with gen_ai.request.model = model.
inline ScopedSpan StartLLMSpan(std::string_view model) {
  if (!detail::g_tracing_on.load(std::memory_order_acquire)) return ScopedSpan();
  return detail::startLLMSpan(model);
}
// The five usage attributes of an agent run.
void RecordLLMResult(Span& span, int64_t inputTokens, int64_t outputTokens,
                     int64_t cacheCreationTokens, int64_t cacheReadTokens, double costUSD);

// This thread's current span (a no-op span when none is in scope).
Span CurrentSpan();

// A span with the given name, child of this thread's current span (no-op while tracing is
// off). StartTickSpan and StartLLMSpan are made with it.
Span StartSpan(std::string_view name);

}  // namespace harbinet::telemetry
