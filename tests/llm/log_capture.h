// Records of the process-wide logger for one test scope, with attribute values as text.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telemetry/logger.h"

namespace harbinet::llm {

// Holds its own copies of the text, so it stays valid after the logging call returns. A key that
// occurs twice in one record keeps the later value.
struct LoggedRecord {
  telemetry::Level level;
  std::string message;
  std::map<std::string, std::string> attrs;
};

// Copying is deleted because a second destructor would set previous_ again. Captures that nest
// must end in reverse order, or the outer recorder comes back after its scope is over.
class LogCapture {
 public:
  LogCapture() : previous_(log::logger()) {
    log::setLogger(telemetry::Logger(std::make_shared<Recorder>(state_)));
  }
  ~LogCapture() { log::setLogger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy made under the lock, so a test can walk it while other threads still log.
  std::vector<LoggedRecord> records() const {
    std::lock_guard lock(state_->mu);
    return state_->records;
  }
  // The records with this message, in order.
  std::vector<LoggedRecord> find(const std::string& message) const {
    std::vector<LoggedRecord> out;
    for (auto& r : records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }

 private:
  // Shared with the recorders, so a logger copy kept beyond the scope still writes into live
  // memory.
  struct State {
    mutable std::mutex mu;
    std::vector<LoggedRecord> records;
  };

  class Recorder final : public telemetry::Handler {
   public:
    explicit Recorder(std::shared_ptr<State> s) : s_(std::move(s)) {}
    bool Enabled(telemetry::Level) const override { return true; }
    base::Status Handle(const telemetry::Record& r) const override {
      LoggedRecord rec{r.level, std::string(r.message), {}};
      for (const telemetry::Attr& a : r.attrs) rec.attrs[std::string(a.key)] = a.value.text();
      std::lock_guard lock(s_->mu);
      s_->records.push_back(std::move(rec));
      return {};
    }
    // The derived handler records into the same state; bound attributes do not appear in
    // LoggedRecord::attrs.
    std::shared_ptr<const telemetry::Handler> WithAttrs(
        std::span<const telemetry::Attr>) const override {
      return std::make_shared<Recorder>(s_);
    }
    std::shared_ptr<const telemetry::Handler> WithGroup(std::string_view) const override {
      return std::make_shared<Recorder>(s_);
    }

   private:
    std::shared_ptr<State> s_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
  telemetry::Logger previous_;
};

}  // namespace harbinet::llm
