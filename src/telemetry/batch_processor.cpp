/*
 * Passes ended spans through a bounded queue to one worker thread, which hands them to the
 * exporter in batches. One mutex guards the queue, the two counts and the flags, and is released
 * while an export runs. The counts only grow, so a flush notes how many spans were enqueued and
 * waits until as many are exported. Shutdown flushes first, then marks the processor shut, cancels
 * the export scope and joins the worker.
 */
#include "telemetry/batch_processor.h"

#include <algorithm>
#include <vector>

namespace harbinet::telemetry {

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions options)
    : exporter_(std::move(exporter)),
      options_(options),
      exportScope_(base::with_cancel(base::Context::background())) {
  // The queue bound is raised first because clamp needs its low end no higher than its high end; a
  // max_queue of 0 makes both limits 1.
  options_.max_queue = std::max<size_t>(options_.max_queue, 1);
  options_.max_batch = std::clamp<size_t>(options_.max_batch, 1, options_.max_queue);
  worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

BatchSpanProcessor::~BatchSpanProcessor() { (void)Shutdown(std::chrono::seconds(0)); }

void BatchSpanProcessor::OnEnd(SpanData span) {
  std::lock_guard lock(mu_);
  // The new span is dropped, not a queued one, and is left out of enqueued_, so no flush waits for
  // it.
  if (shutDown_ || queue_.size() >= options_.max_queue) {
    dropped_.fetch_add(1);
    return;
  }
  queue_.push_back(std::move(span));
  ++enqueued_;
  if (queue_.size() >= options_.max_batch) cv_.notify_all();
}

void BatchSpanProcessor::exportBatch(std::unique_lock<std::mutex>& lock) {
  const size_t n = std::min(queue_.size(), options_.max_batch);
  std::vector<SpanData> batch;
  batch.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  lock.unlock();
  auto [ctx, cancel] = base::with_timeout(exportScope_.ctx, options_.export_timeout);
  base::Status st = exporter_->Export(ctx, batch);
  cancel();
  if (!st) failedExports_.fetch_add(1);
  lock.lock();
  // A failed batch counts too; otherwise a flush would wait for spans that have already left the
  // queue.
  exported_ += n;
  doneCv_.notify_all();
}

void BatchSpanProcessor::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const bool woken = cv_.wait_until(lock, stop, base::time_after(options_.schedule_delay), [&] {
      return queue_.size() >= options_.max_batch || flushWanted_;
    });
    if (stop.stop_requested()) break;
    // The schedule and a flush send everything queued; a full batch sends full batches only,
    // and the remainder waits for the schedule.
    const bool sendAll = !woken || flushWanted_;
    flushWanted_ = false;
    while (!queue_.empty() && !exportScope_.ctx.done()) {
      // With max_batch 512 and 1300 spans queued, two batches go and 276 stay. flushWanted_ is
      // read again each round because a flush may arrive while exportBatch has the lock released.
      if (!sendAll && !flushWanted_ && queue_.size() < options_.max_batch) break;
      exportBatch(lock);
    }
  }
  doneCv_.notify_all();
}

bool BatchSpanProcessor::ForceFlush(base::Duration timeout) {
  std::unique_lock lock(mu_);
  const uint64_t target = enqueued_;
  if (exported_ >= target) return true;
  flushWanted_ = true;
  cv_.notify_all();
  return doneCv_.wait_until(lock, base::time_after(timeout), [&] {
    return exported_ >= target || shutDown_;
  }) && exported_ >= target;
}

base::Status BatchSpanProcessor::Shutdown(base::Duration timeout) {
  {
    std::lock_guard lock(mu_);
    if (shutDown_ && !worker_.joinable()) return {};
  }
  // This must come before shutDown_ is set, since that flag ends the wait in ForceFlush.
  const bool flushed = ForceFlush(timeout);
  uint64_t left = 0;
  {
    std::lock_guard lock(mu_);
    shutDown_ = true;
    left = enqueued_ - exported_;
  }
  // Whatever is still exporting now is cut short, so shutdown never waits on the collector
  // longer than its time.
  exportScope_.cancel();
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
  if (flushed) return {};
  dropped_.fetch_add(left);
  return base::fail(
      "span export did not finish within " +
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()) +
      " ms; " + std::to_string(left) + " span(s) dropped");
}

}  // namespace harbinet::telemetry
