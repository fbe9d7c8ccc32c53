/*
 * Starts spans, links each to the one in scope on its thread, and connects them to a process-wide
 * provider that holds the sampler and the batch processor. Init builds the exporter and processor,
 * publishes the provider and then raises g_tracing_on; until then a span start returns an empty
 * span. StartSpan reads its parent from t_current, and ScopedSpan swaps its span into that slot
 * and puts the earlier one back on close. Scopes therefore have to close in reverse order, on the
 * thread that opened them.
 */
#include "telemetry/tracing.h"

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <utility>

#include "telemetry/logger.h"
#include "telemetry/otlp_exporter.h"
#include "telemetry/sampler.h"
#include "telemetry/stdout_exporter.h"
#include "telemetry/trace_names.h"

namespace harbinet::telemetry {

// Set once at start-up (tests set it more often); read by every span start.
std::atomic<bool> detail::g_tracing_on{false};

namespace {

struct TracerProvider {
  RatioSampler sampler;
  std::shared_ptr<BatchSpanProcessor> processor;
};

// Loaded as a shared_ptr, so a span start that overlaps a shutdown keeps the provider alive until
// it is done with it.
std::atomic<std::shared_ptr<TracerProvider>> g_provider;

// One slot per thread: a span started on another thread does not see this one as its parent.
thread_local Span t_current;

std::optional<std::string> processEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

Span StartSpan(std::string_view name) {
  if (!detail::g_tracing_on.load(std::memory_order_acquire)) return Span();
  std::shared_ptr<TracerProvider> provider = g_provider.load();
  // Shutdown clears the provider before the flag, so the flag can still read true when no provider
  // is left.
  if (!provider) return Span();
  auto state = std::make_shared<detail::SpanState>();
  const TraceID parentTrace = t_current.trace_id();
  state->data.trace_id = parentTrace.valid() ? parentTrace : NewTraceID();
  if (parentTrace.valid()) state->data.parent_span_id = t_current.span_id();
  state->data.span_id = NewSpanID();
  state->data.name = std::string(name);
  state->data.start_unix_nano = NowUnixNano();
  // The sampler is given the trace ID alone. An unsampled span still carries its IDs, so its
  // children join the same trace and are judged on the same input.
  state->recording = provider->sampler.ShouldSample(state->data.trace_id);
  if (state->recording) state->sink = provider->processor;
  return Span(std::move(state));
}

Span CurrentSpan() { return t_current; }

// A no-op span leaves the thread's current span alone, so that tracing off costs no more
// than the check.
ScopedSpan::ScopedSpan(Span span) : span_(std::move(span)) {
  if (span_.IsValid()) previous_ = std::exchange(t_current, span_);
}

// Runs for valid spans only. A no-op scope saved nothing in previous_, and restoring from it would
// wipe the thread's current span.
void ScopedSpan::close() {
  span_.End();
  t_current = std::move(previous_);
}

ScopedSpan detail::startTickSpan(std::string_view role) {
  Span span = StartSpan(kTickSpanName);
  if (span.IsRecording()) span.SetAttribute(kAttrAgentRole, AttrValue(std::string(role)));
  return ScopedSpan(std::move(span));
}

ScopedSpan detail::startLLMSpan(std::string_view model) {
  Span span = StartSpan(kLLMSpanName);
  if (span.IsRecording()) span.SetAttribute(kAttrRequestModel, AttrValue(std::string(model)));
  return ScopedSpan(std::move(span));
}

void RecordLLMResult(Span& span, int64_t inputTokens, int64_t outputTokens,
                     int64_t cacheCreationTokens, int64_t cacheReadTokens, double costUSD) {
  if (!span.IsRecording()) return;
  span.SetAttribute(kAttrInputTokens, AttrValue(inputTokens));
  span.SetAttribute(kAttrOutputTokens, AttrValue(outputTokens));
  span.SetAttribute(kAttrCacheCreationTokens, AttrValue(cacheCreationTokens));
  span.SetAttribute(kAttrCacheReadTokens, AttrValue(cacheReadTokens));
  span.SetAttribute(kAttrCostUSD, AttrValue(costUSD));
}

std::expected<TracingShutdown, base::Error> Init(const base::Context& ctx,
                                                 const TracingSettings& settings,
                                                 const TracingHooks& hooks) {
  (void)ctx;
  const TracingShutdown nothing = [](const base::Context&) { return base::Status(); };
  if (!settings.enabled) {
    log::info("telemetry disabled");
    return nothing;
  }
  if (settings.exporter != "otlp" && settings.exporter != "stdout") return nothing;

  const EnvLookup env = hooks.env ? hooks.env : EnvLookup(processEnv);
  auto resource = BuildResource(settings.service_name, env);
  // Nothing has been published yet, so a failure here leaves tracing as it was.
  if (!resource) return std::unexpected(base::wrap("creating resource", resource.error()));
  std::unique_ptr<SpanExporter> exporter;
  if (settings.exporter == "otlp") {
    exporter = std::make_unique<OTLPExporter>(settings.endpoint, std::move(*resource));
  } else {
    exporter = std::make_unique<StdoutExporter>(std::move(*resource),
                                                hooks.out != nullptr ? *hooks.out : std::cout);
  }

  auto provider = std::make_shared<TracerProvider>(TracerProvider{
      .sampler = RatioSampler(settings.sample_rate),
      .processor = std::make_shared<BatchSpanProcessor>(std::move(exporter), hooks.batch)});
  // The provider goes in before the flag is raised, so a thread that sees the flag set by this
  // store also finds a provider.
  g_provider.store(provider);
  detail::g_tracing_on.store(true, std::memory_order_release);
  log::info("telemetry initialized",
            {{"exporter", settings.exporter}, {"endpoint", settings.endpoint}});

  const base::Duration limit = hooks.shutdown_timeout;
  return [provider, limit](const base::Context& shutdownCtx) -> base::Status {
    // Spans started from now on are no-ops; this provider's queue is flushed and closed.
    std::shared_ptr<TracerProvider> installed = provider;
    // If a later Init has installed another provider, the exchange fails and tracing stays on for
    // that one; this provider is still shut down below.
    if (g_provider.compare_exchange_strong(installed, nullptr)) detail::g_tracing_on.store(false);
    base::Duration timeout = limit;
    // The shorter time wins: with a limit of 5 s and 2 s left in the context the processor gets 2
    // s, and a context already done gives it zero.
    if (auto left = shutdownCtx.remaining()) timeout = std::min(timeout, *left);
    if (shutdownCtx.done()) timeout = base::Duration(0);
    return provider->processor->Shutdown(timeout);
  };
}

}  // namespace harbinet::telemetry
