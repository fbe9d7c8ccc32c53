// The batching span processor: ended spans wait in a bounded queue and a background thread
// exports them in batches, when a batch is full or the schedule delay has passed. The work
// loop never waits on the exporter: a full queue drops the span and counts it.
//
//   BatchSpanProcessor batches(std::move(exporter), {});
//   batches.OnEnd(span);                         // from Span::End, any thread
//   batches.Shutdown(std::chrono::seconds(5));   // export what is queued, within the time
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/context.h"
#include "telemetry/span_exporter.h"

namespace harbinet::telemetry {

struct BatchOptions {
  size_t max_queue = 2048;
  size_t max_batch = 512;
  base::Duration schedule_delay = std::chrono::seconds(5);
  base::Duration export_timeout = std::chrono::seconds(30);
};

class BatchSpanProcessor : public SpanSink {
 public:
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions options);
  ~BatchSpanProcessor() override;

  void OnEnd(SpanData span) override;

  // Exports everything queued so far; false when that did not finish within timeout.
  bool ForceFlush(base::Duration timeout);
  // Exports what is queued within timeout, then stops the export thread; an export still
  // running at the end of the time is cancelled. Spans ended later are dropped. Returns an
  // error when the queue could not be emptied in time.
  base::Status Shutdown(base::Duration timeout);

  // Spans dropped because the queue was full (or the processor shut down).
  uint64_t Dropped() const { return dropped_.load(); }
  // Batches the exporter refused.
  uint64_t FailedExports() const { return failedExports_.load(); }

 private:
  void run(std::stop_token stop);
  // Takes up to max_batch spans off the queue and exports them (lock released).
  void exportBatch(std::unique_lock<std::mutex>& lock);

  std::unique_ptr<SpanExporter> exporter_;
  BatchOptions options_;
  // Cancels a running export when shutdown runs out of time.
  base::ContextWithCancel exportScope_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<SpanData> queue_;
  // Flush requests: a flush waits until exported_ reaches the count enqueued when it began.
  uint64_t enqueued_ = 0;
  uint64_t exported_ = 0;  // spans taken off the queue and handed to the exporter, done
  bool flushWanted_ = false;
  bool shutDown_ = false;
  std::condition_variable_any doneCv_;

  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> failedExports_{0};
  std::jthread worker_;
};

}  // namespace harbinet::telemetry
