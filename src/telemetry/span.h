// Spans: a timed, named piece of work with attributes, error events and a parent.
//
//   Span span = ...;                       // from StartTickSpan / StartLLMSpan (tracing.h)
//   span.SetAttribute("gen_ai.request.model", "sonnet");
//   if (failed) span.RecordError(err);
//   span.End();                            // hands the finished span to the exporter
//
// A default Span is a no-op: every call does nothing, so code that traces needs no check for
// whether tracing is on. A span the sampler dropped keeps its ids (its children belong to the
// same trace) but records nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "telemetry/trace_ids.h"

namespace harbinet::telemetry {

using AttrValue = std::variant<std::string, int64_t, double, bool>;

struct SpanAttribute {
  std::string key;
  AttrValue value;

  bool operator==(const SpanAttribute&) const = default;
};

struct SpanEvent {
  std::string name;
  int64_t time_unix_nano = 0;
  std::vector<SpanAttribute> attributes;
};

enum class SpanStatus { Unset, Ok, Error };

// A finished span, as the exporters see it.
struct SpanData {
  TraceID trace_id;
  SpanID span_id;
  SpanID parent_span_id;  // all zero for a root span
  std::string name;
  int64_t start_unix_nano = 0;
  int64_t end_unix_nano = 0;
  std::vector<SpanAttribute> attributes;
  std::vector<SpanEvent> events;
  SpanStatus status = SpanStatus::Unset;
  std::string status_message;
};

// Where ended, sampled spans go (the batching processor).
class SpanSink {
 public:
  virtual ~SpanSink() = default;
  virtual void OnEnd(SpanData span) = 0;
};

int64_t NowUnixNano();

namespace detail {
struct SpanState {
  std::mutex mu;
  bool recording = false;
  bool ended = false;
  SpanData data;
  std::shared_ptr<SpanSink> sink;
};
}  // namespace detail

class Span {
 public:
  Span() = default;
  explicit Span(std::shared_ptr<detail::SpanState> state) : state_(std::move(state)) {}

  // False only for a no-op span (tracing off).
  bool IsValid() const { return state_ != nullptr; }
  // False for a no-op span, a span the sampler dropped and an ended span.
  bool IsRecording() const;
  // Ids of the span (zero for a no-op span).
  TraceID trace_id() const;
  SpanID span_id() const;

  // Sets (or replaces) an attribute.
  void SetAttribute(std::string_view key, AttrValue value);
  void SetAttribute(std::string_view key, const char* value) {
    SetAttribute(key, AttrValue(std::string(value)));
  }
  void SetAttribute(std::string_view key, int value) {
    SetAttribute(key, AttrValue(static_cast<int64_t>(value)));
  }
  // Adds an "exception" event carrying the error's text and marks the span failed.
  void RecordError(const base::Error& err);
  // Ends the span; later calls do nothing.
  void End();

 private:
  std::shared_ptr<detail::SpanState> state_;
};

}  // namespace harbinet::telemetry
