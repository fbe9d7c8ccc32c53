/*
 * Records into a state shared by all copies of a Span, so ending one copy ends them all. The mutex
 * in that state guards changes, and once End has moved the data to the sink, later changes are
 * ignored.
 */
#include "telemetry/span.h"

#include <chrono>

namespace harbinet::telemetry {

int64_t NowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool Span::IsRecording() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->recording && !state_->ended;
}

// Read without the lock.
TraceID Span::trace_id() const { return state_ ? state_->data.trace_id : TraceID{}; }
SpanID Span::span_id() const { return state_ ? state_->data.span_id : SpanID{}; }

void Span::SetAttribute(std::string_view key, AttrValue value) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (!state_->recording || state_->ended) return;
  for (SpanAttribute& a : state_->data.attributes) {
    if (a.key == key) {
      a.value = std::move(value);
      return;
    }
  }
  state_->data.attributes.push_back({std::string(key), std::move(value)});
}

void Span::RecordError(const base::Error& err) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (!state_->recording || state_->ended) return;
  state_->data.events.push_back({.name = "exception",
                                 .time_unix_nano = NowUnixNano(),
                                 .attributes = {{"exception.type", std::string("error")},
                                                {"exception.message", err.message()}}});
  // Repeated errors each add an event, but the status keeps only the last message.
  state_->data.status = SpanStatus::Error;
  state_->data.status_message = err.message();
}

void Span::End() {
  if (!state_) return;
  SpanData finished;
  std::shared_ptr<SpanSink> sink;
  {
    std::lock_guard lock(state_->mu);
    if (state_->ended) return;
    // Set under the lock before anything is handed over, so of several concurrent calls only one
    // delivers the span.
    state_->ended = true;
    if (!state_->recording || !state_->sink) return;
    state_->data.end_unix_nano = NowUnixNano();
    finished = std::move(state_->data);
    sink = std::move(state_->sink);
  }
  // Called after the lock is released, so the sink's work does not block other users of this span.
  sink->OnEnd(std::move(finished));
}

}  // namespace harbinet::telemetry
