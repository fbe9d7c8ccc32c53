// Records what the process-wide logger writes during one scope, for tests that check that
// a warning was (or was not) logged.
//
//   testing::LogCapture logs;
//   store.Set("a1", "c9", "implement", "s1");
//   EXPECT_TRUE(logs.has(telemetry::Level::Warn, "failed to save sessions"));
//   EXPECT_EQ(logs.find("failed to save sessions")->attrs.at("error"), "...");
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/level.h"
#include "telemetry/logger.h"

namespace harbinet::testing {

class LogCapture {
 public:
  struct Line {
    telemetry::Level level;
    std::string message;
    std::map<std::string, std::string> attrs;  // values in their plain text form
  };

  // Installs a capturing logger (every level) in place of the process-wide one.
  LogCapture();
  // Puts the previous logger back.
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const;
  // The first line with this message, if any.
  std::optional<Line> find(std::string_view message) const;
  bool has(telemetry::Level level, std::string_view message) const;

  struct Store {
    std::mutex mu;
    std::vector<Line> lines;
  };

 private:
  std::shared_ptr<Store> store_;
  telemetry::Logger previous_;
};

}  // namespace harbinet::testing
