// The handler for an operator watching a terminal: one compact coloured line per record,
// routine attributes hidden and card identifiers shortened unless verbose.
//
//   12:04:05Z INFO  card claimed card_id=3f2a9c1e role=hero
//
// (with a gray time, a green tag, a bold message and coloured keys). A value or message that
// holds a control character or another unsafe rune is shown quoted and escaped, so that it
// cannot start a forged line or drive the terminal.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/handler.h"

namespace harbinet::telemetry {

// The ANSI SGR sequences of the console format.
struct Palette {
  std::string_view reset, dim, bold, red, yellow, green, cyan, magenta, blue, gray;
};
inline constexpr Palette kPalette{
    "\x1b[0m",  "\x1b[2m",  "\x1b[1m",  "\x1b[31m", "\x1b[33m",
    "\x1b[32m", "\x1b[36m", "\x1b[35m", "\x1b[34m", "\x1b[90m",
};

class ConsoleHandler final : public Handler {
 public:
  ConsoleHandler(std::shared_ptr<LogWriter> out, Level level, bool verbose);

  bool Enabled(Level level) const override { return level >= level_; }
  [[nodiscard]] base::Status Handle(const Record& record) const override;
  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override;
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override;

  // The group path from WithGroup ("" when none). Kept for the contract, not rendered.
  const std::string& group() const { return group_; }

 private:
  void renderAttr(std::string& line, const Attr& attr) const;

  std::shared_ptr<LogWriter> out_;
  Level level_;
  bool verbose_;
  std::vector<Attr> attrs_;
  std::string group_;
};

}  // namespace harbinet::telemetry
