// The process-wide logger's lines, captured for the life of the object (plain key=value
// lines at Debug and above); the logger before it is put back afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/logger.h"
#include "telemetry/text_handler.h"

namespace harbinet::keldra::testing {

class LogLines {
 public:
  LogLines() : before_(telemetry::log::logger()) {
    telemetry::log::setLogger(telemetry::Logger(std::make_shared<telemetry::TextHandler>(
        std::make_shared<telemetry::LogWriter>(sink_), telemetry::Level::Debug)));
  }
  ~LogLines() { telemetry::log::setLogger(before_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // The lines that hold text.
  std::vector<std::string> with(std::string_view text) const { return sink_->with(text); }

 private:
  class Sink final : public telemetry::Sink {
   public:
    base::Status write(std::string_view line) override {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      return {};
    }
    std::vector<std::string> with(std::string_view text) const {
      std::lock_guard lock(mu_);
      std::vector<std::string> out;
      for (const std::string& l : lines_) {
        if (l.find(text) != std::string::npos) out.push_back(l);
      }
      return out;
    }

   private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
  };

  telemetry::Logger before_;
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace harbinet::keldra::testing
