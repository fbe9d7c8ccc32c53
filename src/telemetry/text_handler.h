// The plain key=value handler used when standard error is not a terminal (a service, a
// redirected log): every attribute is written, nothing is coloured, hidden or shortened.
//
//   time=2026-03-01T12:04:05.123Z level=INFO msg="card claimed" card_id=3f2a9c1e-... role=hero
//
// Keys and values that are empty or hold blanks, '=', '"' or unsafe runes (control
// characters, invalid UTF-8, ...) are written quoted and escaped, so one record is always
// exactly one line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "telemetry/handler.h"

namespace harbinet::telemetry {

class TextHandler final : public Handler {
 public:
  TextHandler(std::shared_ptr<LogWriter> out, Level level);

  bool Enabled(Level level) const override { return level >= level_; }
  [[nodiscard]] base::Status Handle(const Record& record) const override;
  // Attributes added under a group get the group path as a key prefix: "g.key".
  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override;
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override;

 private:
  std::shared_ptr<LogWriter> out_;
  Level level_;
  // Attributes from WithAttrs, already rendered (" key=value" each), since they never change.
  std::string fixed_;
  // "" or the group path followed by '.'.
  std::string keyPrefix_;
};

}  // namespace harbinet::telemetry
