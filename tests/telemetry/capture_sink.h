// A log sink that keeps every write apart, for tests of line rendering and of line
// integrity under concurrency.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/handler.h"

namespace harbinet::telemetry {

class CaptureSink final : public Sink {
 public:
  base::Status write(std::string_view line) override {
    // Two writers inside at once would mean the shared mutex did not hold.
    if (inside_.fetch_add(1) != 0) overlapped_ = true;
    {
      std::lock_guard lock(mu_);
      writes_.emplace_back(line);
    }
    inside_.fetch_sub(1);
    if (failure_) return base::fail(*failure_);
    return {};
  }

  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  bool overlapped() const { return overlapped_; }
  void failWith(std::string message) { failure_ = std::move(message); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
  std::optional<std::string> failure_;
};

// A writer over a fresh capture sink, with the sink kept for inspection.
struct Capture {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<LogWriter> writer = std::make_shared<LogWriter>(sink);
};

}  // namespace harbinet::telemetry
