// Tracing through its entry points: Init with each exporter, the tick and agent spans, the
// sampler, the batching processor and a collector that misbehaves. The OTLP tests export to
// a real gRPC collector on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "telemetry/batch_processor.h"
#include "telemetry/otlp_exporter.h"
#include "telemetry/sampler.h"
#include "telemetry/trace_names.h"
#include "telemetry/tracing.h"
#include "testing/log_capture.h"
#include "testing/otlp/collector.h"

namespace harbinet::telemetry {
namespace {

using namespace std::chrono_literals;
using testing::FindAttribute;
using testing::OTLPCollector;

// The closure owns its copy of the map, so the lookup can outlive the caller's variables. An
// absent name gives nullopt, which stays distinct from a variable set to an empty text. Tests thus
// do not depend on the environment of the process.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TracingSettings otlpTo(const std::string& endpoint, double rate = 1) {
  return {.enabled = true,
          .exporter = "otlp",
          .endpoint = endpoint,
          .service_name = "harbinet-runner",
          .sample_rate = rate};
}

// The short schedule brings spans to the collector quickly, and the shutdown limit bounds how long
// a failing test can hang.
TracingHooks quickHooks(std::map<std::string, std::string> env = {}) {
  TracingHooks hooks;
  hooks.env = envOf(std::move(env));
  hooks.batch.schedule_delay = 50ms;
  hooks.shutdown_timeout = 2s;
  return hooks;
}

// Ends tracing even when a test fails half-way, so the next test starts with it off.
struct ShutdownGuard {
  // Declare the guard after the collector: it is then destroyed first, and the final flush still
  // finds the collector running. A destructor has no way to return the status, so it is discarded.
  TracingShutdown shutdown;
  ~ShutdownGuard() {
    if (shutdown) (void)shutdown(base::Context::background());
  }
};

TEST(Tracing, DisabledLogsItAndSpansDoNothing) {
  testing::LogCapture logs;
  std::ostringstream out;
  TracingHooks hooks;
  hooks.out = &out;
  // The exporter and stream are fully set up although tracing is off, so a span that slipped
  // through would show in out.
  auto shutdown = Init(base::Context::background(),
                       {.enabled = false, .exporter = "stdout", .sample_rate = 1}, hooks);
  ASSERT_TRUE(shutdown.has_value());
  EXPECT_TRUE(logs.has(Level::Info, "telemetry disabled"));
  {
    ScopedSpan tick = StartTickSpan("implement");
    ScopedSpan llm = StartLLMSpan("sonnet");
    EXPECT_FALSE(tick.span().IsRecording());
    // Calling code does not check whether tracing is on, so recording results and errors on a span
    // that does not record must be harmless.
    RecordLLMResult(llm.span(), 1, 2, 3, 4, 0.5);
    llm.span().RecordError(base::Error("boom"));
  }
  EXPECT_TRUE((*shutdown)(base::Context::background()));
  EXPECT_EQ(out.str(), "");
}

TEST(Tracing, UnknownExporterIsSilentlyNoTracing) {
  testing::LogCapture logs;
  // An unknown exporter name is no error: Init succeeds, logs nothing and leaves spans that
  // neither record nor carry a valid trace id.
  auto shutdown = Init(base::Context::background(),
                       {.enabled = true, .exporter = "zipkin", .sample_rate = 1}, quickHooks());
  ASSERT_TRUE(shutdown.has_value());
  EXPECT_TRUE(logs.lines().empty());
  ScopedSpan tick = StartTickSpan("implement");
  EXPECT_FALSE(tick.span().IsRecording());
  EXPECT_FALSE(tick.span().trace_id().valid());
}

TEST(Tracing, BadResourceVariableFailsInit) {
  // "team=core" is well formed and "broken" has no equals sign. One bad entry fails the whole
  // Init, and the message quotes that entry alone.
  auto shutdown = Init(base::Context::background(), otlpTo("127.0.0.1:1"),
                       quickHooks({{"OTEL_RESOURCE_ATTRIBUTES", "team=core,broken"}}));
  ASSERT_FALSE(shutdown.has_value());
  EXPECT_EQ(shutdown.error().message(),
            "creating resource: invalid OTEL_RESOURCE_ATTRIBUTES entry \"broken\": missing value");
  // A failed Init must leave tracing off, not half installed.
  ScopedSpan tick = StartTickSpan("implement");
  EXPECT_FALSE(tick.span().IsRecording());
}

// A tick with an agent run in it reaches the collector as two spans of one trace, the run a
// child of the tick, with the attribute keys and types a trace backend expects.
TEST(Tracing, TickAndAgentSpansReachTheCollector) {
  auto collector = OTLPCollector::Start();
  ASSERT_TRUE(collector);
  testing::LogCapture logs;
  // Both variables try to rename the service, and the configured service_name must win over them.
  // The entries also exercise the blank after a comma and the percent escape in core%20tools,
  // which must arrive as "core tools".
  auto init = Init(base::Context::background(), otlpTo(collector->endpoint()),
                   quickHooks({{"OTEL_RESOURCE_ATTRIBUTES",
                                "deployment.environment=ci, team=core%20tools,service.name=other"},
                               {"OTEL_SERVICE_NAME", "also-other"}}));
  ASSERT_TRUE(init.has_value()) << init.error().message();
  ShutdownGuard guard{*init};
  auto line = logs.find("telemetry initialized");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->attrs.at("exporter"), "otlp");
  EXPECT_EQ(line->attrs.at("endpoint"), collector->endpoint());
  {
    // The role is left empty here and set on the next line through CurrentSpan, which works only
    // if starting the tick made it the current span.
    ScopedSpan tick = StartTickSpan("");
    CurrentSpan().SetAttribute(kAttrAgentRole, "review");  // as the scheduled tick names it
    {
      // The block ends this span before the next one starts. Without it the second run would
      // become a child of the first instead of a child of the tick.
      ScopedSpan llm = StartLLMSpan("claude-sonnet-4");
      RecordLLMResult(llm.span(), 1200, 250, 300, 4000, 0.0123);
    }
    {
      ScopedSpan failed = StartLLMSpan("claude-haiku");
      failed.span().RecordError(base::Error("claude exited with code 1: Not logged in"));
    }
  }
  // One tick and two agent runs. The tick is the last to end, because it encloses both runs.
  ASSERT_TRUE(collector->waitForSpans(3, 10s));
  std::map<std::string, testing::CollectedSpan> byModel;
  const testing::CollectedSpan* tick = nullptr;
  // A local copy that tick points into, so it must stay alive and unchanged until the last check.
  std::vector<testing::CollectedSpan> spans = collector->spans();
  for (const auto& s : spans) {
    if (s.span.name() == "invoke_agent") tick = &s;
    if (s.span.name() == "gen_ai.chat") {
      // Keyed by model, so the checks below do not depend on the order in which spans arrive.
      byModel[testing::AttributeText(*FindAttribute(s.span, "gen_ai.request.model"))] = s;
    }
  }
  ASSERT_NE(tick, nullptr);
  ASSERT_EQ(byModel.size(), 2u);
  EXPECT_EQ(testing::AttributeText(*FindAttribute(tick->span, "gen_ai.agent.role")), "review");
  // Ids travel as raw bytes, not as hexadecimal text: 16 for a trace and 8 for a span. An empty
  // parent marks the root.
  EXPECT_EQ(tick->span.trace_id().size(), 16u);
  EXPECT_EQ(tick->span.span_id().size(), 8u);
  EXPECT_TRUE(tick->span.parent_span_id().empty());
  EXPECT_EQ(tick->scope, "harbinet-runner");
  EXPECT_EQ(tick->resource.at("service.name"), "harbinet-runner");
  EXPECT_EQ(tick->resource.at("gen_ai.system"), "harbinet-runner");
  EXPECT_EQ(tick->resource.at("deployment.environment"), "ci");
  EXPECT_EQ(tick->resource.at("team"), "core tools");

  const auto& run = byModel.at("claude-sonnet-4").span;
  EXPECT_EQ(run.trace_id(), tick->span.trace_id());
  EXPECT_EQ(run.parent_span_id(), tick->span.span_id());
  // The tick has to enclose the run in time, starting no later and ending no earlier.
  EXPECT_LE(tick->span.start_time_unix_nano(), run.start_time_unix_nano());
  EXPECT_GE(tick->span.end_time_unix_nano(), run.end_time_unix_nano());
  // The kind is checked as well as the text, because a count sent as a string would read the same.
  // The cost of 0.0123 appears with six decimals in the helper's text.
  const std::vector<std::tuple<std::string, std::string, std::string>> usage = {
      {"gen_ai.usage.input_tokens", "int", "1200"},
      {"gen_ai.usage.output_tokens", "int", "250"},
      {"gen_ai.usage.cache_creation.input_tokens", "int", "300"},
      {"gen_ai.usage.cache_read.input_tokens", "int", "4000"},
      {"gen_ai.usage.cost_usd", "double", "0.012300"},
  };
  for (const auto& [key, kind, text] : usage) {
    const auto* value = FindAttribute(run, key);
    ASSERT_NE(value, nullptr) << key;
    EXPECT_EQ(testing::AttributeKind(*value), kind) << key;
    EXPECT_EQ(testing::AttributeText(*value), text) << key;
  }
  // A successful run carries no events; the failed run below gets one from RecordError, together
  // with an error status.
  EXPECT_EQ(run.events_size(), 0);

  const auto& failed = byModel.at("claude-haiku").span;
  EXPECT_EQ(failed.parent_span_id(), tick->span.span_id());
  ASSERT_EQ(failed.events_size(), 1);
  EXPECT_EQ(failed.events(0).name(), "exception");
  EXPECT_EQ(failed.status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
  // Without this flag the loop would pass even if the event had no exception.message at all.
  bool sawMessage = false;
  for (const auto& kv : failed.events(0).attributes()) {
    if (kv.key() == "exception.message") {
      EXPECT_EQ(kv.value().string_value(), "claude exited with code 1: Not logged in");
      sawMessage = true;
    }
  }
  EXPECT_TRUE(sawMessage);
}

TEST(Tracing, TicksAreSeparateTraces) {
  auto collector = OTLPCollector::Start();
  ASSERT_TRUE(collector);
  auto init = Init(base::Context::background(), otlpTo(collector->endpoint()), quickHooks());
  ASSERT_TRUE(init.has_value());
  ShutdownGuard guard{*init};
  { ScopedSpan a = StartTickSpan("implement"); }
  { ScopedSpan b = StartTickSpan("implement"); }
  ASSERT_TRUE(collector->waitForSpans(2, 10s));
  auto spans = collector->spans();
  // Each tick ended before the next began, so the second found no current span to attach to and
  // had to start a trace of its own.
  EXPECT_NE(spans[0].span.trace_id(), spans[1].span.trace_id());
  EXPECT_TRUE(spans[1].span.parent_span_id().empty());
}

// Writes low into bytes 8 to 15 with the most significant byte first: 0x0102 puts 0x02 in byte 15
// and 0x01 in byte 14. The 1 in the first byte keeps the id from being all zero when low is 0.
TraceID traceWithLowWord(uint64_t low) {
  TraceID id;
  id.bytes[0] = 1;
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(low >> (8 * i));
  return id;
}

// The sampler compares the low 63 bits of the id's last eight bytes with rate × 2^63.
TEST(RatioSampler, DecidesOnTheTraceIdAtItsThreshold) {
  const uint64_t quarter = uint64_t{1} << 61;  // 0.25 × 2^63, compared after the shift
  struct Case {
    double rate;
    uint64_t low;
    bool sampled;
  };
  // The lowest bit is shifted out before the comparison, so the cases shift their values left by
  // one. (quarter - 1) << 1 compares as quarter - 1 and is sampled; quarter << 1 equals the
  // threshold and is not, so the comparison is strict. A rate of zero, below zero or NaN samples
  // nothing here, and a rate of 1 or more accepts even the largest id.
  const std::vector<Case> cases = {
      {0, 0, false},
      {-1, 0, false},
      {std::nan(""), 0, false},
      {0.25, 0, true},
      {0.25, (quarter - 1) << 1, true},
      {0.25, quarter << 1, false},
      {0.25, ~uint64_t{0}, false},
      {1, ~uint64_t{0}, true},
      {1.5, ~uint64_t{0}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RatioSampler(c.rate).ShouldSample(traceWithLowWord(c.low)), c.sampled)
        << "rate " << c.rate << " low " << c.low;
  }
}

// With a rate of 0.25 about a quarter of the ticks are exported, and an unsampled tick's
// agent span is dropped with it (it belongs to the same trace).
TEST(Tracing, QuarterRateExportsAboutAQuarterOfTheTicks) {
  auto collector = OTLPCollector::Start();
  ASSERT_TRUE(collector);
  auto init = Init(base::Context::background(), otlpTo(collector->endpoint(), 0.25), quickHooks());
  ASSERT_TRUE(init.has_value());
  // Trace ids are random, so the count varies around 200 with a standard deviation of about 12.
  // The accepted range of 121 to 279 is more than six deviations wide on each side, which keeps
  // chance failures negligible.
  constexpr int kTicks = 800;
  int recorded = 0;
  for (int i = 0; i < kTicks; ++i) {
    ScopedSpan tick = StartTickSpan("implement");
    ScopedSpan llm = StartLLMSpan("sonnet");
    EXPECT_EQ(llm.span().IsRecording(), tick.span().IsRecording());
    recorded += tick.span().IsRecording() ? 1 : 0;
  }
  // Shutdown sends what is still queued, so the collector can be counted right after it without
  // waiting.
  ASSERT_TRUE((*init)(base::Context::background()));
  // Two spans for each recorded tick and none for the others: a lost span or an orphaned agent
  // span would break the equation.
  EXPECT_EQ(collector->spans().size(), static_cast<size_t>(2 * recorded));
  EXPECT_GT(recorded, kTicks / 4 - 80);
  EXPECT_LT(recorded, kTicks / 4 + 80);
}

TEST(Tracing, StdoutExporterPrintsEachSpan) {
  std::ostringstream out;
  TracingHooks hooks = quickHooks();
  hooks.out = &out;
  auto init =
      Init(base::Context::background(),
           {.enabled = true, .exporter = "stdout", .service_name = "svc", .sample_rate = 1}, hooks);
  ASSERT_TRUE(init.has_value());
  {
    // Locals are destroyed in reverse order, so the agent span ends and prints first. That is why
    // printed[0] is the child and printed[1] the tick.
    ScopedSpan tick = StartTickSpan("implement");
    ScopedSpan llm = StartLLMSpan("sonnet");
  }
  ASSERT_TRUE((*init)(base::Context::background()));
  // Pretty-printed objects, one after the other.
  std::vector<nlohmann::json> printed;
  std::istringstream in(out.str());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  size_t pos = 0;
  // An outer object starts with "{" at the end of a line and closes with "}" alone in the first
  // column, while nested braces are indented and do not match the end pattern. The length end + 2
  // - pos takes in the line feed and the brace, and end + 3 continues behind the whole end
  // pattern.
  while ((pos = text.find("{\n", pos)) != std::string::npos) {
    size_t end = text.find("\n}\n", pos);
    ASSERT_NE(end, std::string::npos);
    printed.push_back(nlohmann::json::parse(text.substr(pos, end + 2 - pos)));
    pos = end + 3;
  }
  ASSERT_EQ(printed.size(), 2u) << out.str();
  EXPECT_EQ(printed[0]["Name"], "gen_ai.chat");
  EXPECT_EQ(printed[1]["Name"], "invoke_agent");
  // The link is checked by id, since print order alone would not prove that the two spans are
  // related.
  EXPECT_EQ(printed[0]["Parent"]["SpanID"], printed[1]["SpanContext"]["SpanID"]);
  EXPECT_EQ(printed[0]["Attributes"][0]["Key"], "gen_ai.request.model");
  EXPECT_EQ(printed[0]["Attributes"][0]["Value"]["Value"], "sonnet");
  EXPECT_EQ(printed[1]["Resource"][0]["Value"]["Value"], "svc");
}

// A collector that never answers costs the shutdown its time limit and no more, and the
// spans ended meanwhile never wait.
TEST(Tracing, CollectorThatNeverAnswersCannotHoldTheExit) {
  auto collector = OTLPCollector::Start(OTLPCollector::Behaviour::Hang);
  ASSERT_TRUE(collector);
  TracingHooks hooks = quickHooks();
  hooks.shutdown_timeout = 1s;
  auto init = Init(base::Context::background(), otlpTo(collector->endpoint()), hooks);
  ASSERT_TRUE(init.has_value());
  // The span is the body of the loop, so it starts and ends in each round and leaves 100 finished
  // root spans to send.
  for (int i = 0; i < 100; ++i) ScopedSpan tick = StartTickSpan("implement");
  const auto started = std::chrono::steady_clock::now();
  base::Status st = (*init)(base::Context::background());
  const auto took = std::chrono::steady_clock::now() - started;
  // The spans could not be delivered in time, and shutdown must report that instead of succeeding.
  EXPECT_FALSE(st);
  // The limit is 1 s; the wider bound leaves room for a slow machine while still catching a
  // shutdown that waits for the collector.
  EXPECT_LT(took, 5s);
  EXPECT_GE(collector->requests(), 1u);
}

// An exporter that holds its first batch until released.
class GateExporter : public SpanExporter {
 public:
  // The call and its batch size are recorded before the wait, so a test can see that the worker
  // has arrived while it is still held. The wait releases mu_, without which open() could not get
  // in to release it. open_ stays true afterwards, so later batches pass straight through.
  base::Status Export(const base::Context& ctx, std::span<const SpanData> spans) override {
    std::unique_lock lock(mu_);
    ++calls_;
    batches_.push_back(spans.size());
    cv_.notify_all();
    ctx.wait(cv_, lock, [&] { return open_; });
    return refuse_ ? base::fail("refused") : base::Status();
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Gives up after 10 s and returns false, so a worker that never exports fails the test instead
  // of blocking it.
  bool waitForCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return calls_ >= n; });
  }
  std::vector<size_t> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  bool refuse_ = false;

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
  int calls_ = 0;
  std::vector<size_t> batches_;
};

SpanData spanNamed(std::string name) {
  SpanData s;
  s.trace_id = NewTraceID();
  s.span_id = NewSpanID();
  s.name = std::move(name);
  return s;
}

// While the exporter is busy the queue fills to its bound; what comes after is dropped and
// counted, and OnEnd never waits.
TEST(BatchSpanProcessor, FullQueueDropsAndCounts) {
  auto exporter = std::make_unique<GateExporter>();
  // Taken before the move, which empties exporter. The processor owns the object from then on, so
  // gate is valid only while batches exists.
  GateExporter* gate = exporter.get();
  // With a schedule of one hour the timer plays no part, and only a full batch, a flush or a
  // shutdown can send spans.
  BatchSpanProcessor batches(std::move(exporter),
                             {.max_queue = 3, .max_batch = 3, .schedule_delay = 1h});
  batches.OnEnd(spanNamed("first"));
  // ForceFlush has to wait for the held export, so it runs in its own thread while this one goes
  // on adding spans.
  std::thread flusher([&] { (void)batches.ForceFlush(10s); });
  ASSERT_TRUE(gate->waitForCalls(1));  // the worker holds "first" in the exporter
  // "first" has already left the queue, so three of these five fill it and the other two are
  // dropped.
  for (int i = 0; i < 5; ++i) batches.OnEnd(spanNamed("later"));
  EXPECT_EQ(batches.Dropped(), 2u);
  gate->open();
  flusher.join();
  EXPECT_TRUE(batches.ForceFlush(10s));
  // The lone first span, then the three that were queued meanwhile; the dropped ones never reach
  // the exporter.
  EXPECT_EQ(gate->batches(), (std::vector<size_t>{1, 3}));
  EXPECT_TRUE(batches.Shutdown(1s));
  batches.OnEnd(spanNamed("after shutdown"));
  // A span that ends after shutdown is counted as dropped too: 2 from the full queue plus this
  // one.
  EXPECT_EQ(batches.Dropped(), 3u);
}

// Batches never exceed their size; a full batch leaves without waiting for the schedule;
// a shutdown exports what the schedule had not yet sent.
TEST(BatchSpanProcessor, FullBatchesLeaveAtOnceAndShutdownSendsTheRest) {
  auto collector = OTLPCollector::Start();
  ASSERT_TRUE(collector);
  BatchSpanProcessor batches(std::make_unique<OTLPExporter>(collector->endpoint(), Resource{}),
                             {.max_queue = 16, .max_batch = 2, .schedule_delay = 1h});
  // Five spans with batches of two give two full batches at once and leave one behind. With the
  // one-hour schedule, that last span can leave only through Shutdown, which is why the sizes
  // become 2, 2 and 1.
  for (int i = 0; i < 5; ++i) batches.OnEnd(spanNamed("span"));
  ASSERT_TRUE(collector->waitForSpans(4, 10s));
  EXPECT_EQ(collector->batchSizes(), (std::vector<size_t>{2, 2}));
  EXPECT_TRUE(batches.Shutdown(5s));
  EXPECT_EQ(collector->batchSizes(), (std::vector<size_t>{2, 2, 1}));
  EXPECT_EQ(batches.Dropped(), 0u);
}

TEST(BatchSpanProcessor, TheScheduleSendsAShortBatch) {
  auto collector = OTLPCollector::Start();
  ASSERT_TRUE(collector);
  BatchSpanProcessor batches(std::make_unique<OTLPExporter>(collector->endpoint(), Resource{}),
                             {.max_queue = 16, .max_batch = 8, .schedule_delay = 50ms});
  // One span is far below the batch size of 8 and nothing flushes it, so only the 50 ms schedule
  // can have sent it.
  batches.OnEnd(spanNamed("lonely"));
  ASSERT_TRUE(collector->waitForSpans(1, 10s));
  EXPECT_EQ(collector->spans()[0].span.name(), "lonely");
}

// A collector that refuses costs a counted failure, nothing more.
TEST(BatchSpanProcessor, RefusedExportsAreCounted) {
  auto collector = OTLPCollector::Start(OTLPCollector::Behaviour::Refuse);
  ASSERT_TRUE(collector);
  BatchSpanProcessor batches(std::make_unique<OTLPExporter>(collector->endpoint(), Resource{}),
                             {.max_queue = 16, .max_batch = 8, .schedule_delay = 1h});
  batches.OnEnd(spanNamed("refused"));
  // The flush succeeds although the collector refused the batch; the loss shows only in
  // FailedExports. The single request shows that the refused batch was not sent again.
  EXPECT_TRUE(batches.ForceFlush(10s));
  EXPECT_EQ(batches.FailedExports(), 1u);
  EXPECT_EQ(collector->requests(), 1u);
}

}  // namespace
}  // namespace harbinet::telemetry
