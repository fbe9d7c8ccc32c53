// The process-wide structured logger: a message plus typed key/value attributes at one of
// four levels.
//
//   log::info("card claimed", {{"card_id", id}, {"role", role}});
//   log::warn("labelling card failed", {{"error", err}});
//
//   Logger card = log::with({{"card_id", id}, {"board_id", board}, {"role", role}});
//   card.info("stage started", {{"stage", "implement"}});   // carries the three attributes
//
// Messages are lower-case sentences without a final full stop; errors go under "error".
// Any thread may log at any time. Inside namespace harbinet, `log` names the functions
// below (and hides ::log of <cmath>; write std::log for the logarithm).
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "telemetry/attr.h"
#include "telemetry/handler.h"
#include "telemetry/level.h"

namespace harbinet::telemetry {

// A handler plus the clock that stamps its records. Cheap to copy; immutable.
class Logger {
 public:
  // `clock` must outlive the logger; null means the real clock.
  explicit Logger(std::shared_ptr<const Handler> handler, const base::Clock* clock = nullptr);

  // Writes one record when the handler takes this level; a failed write is dropped, since
  // there is nowhere left to report it.
  void log(Level level, std::string_view msg, std::span<const Attr> attrs = {}) const;

  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Debug, msg, spanOf(attrs));
  }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Info, msg, spanOf(attrs));
  }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Warn, msg, spanOf(attrs));
  }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Error, msg, spanOf(attrs));
  }

  bool enabled(Level level) const { return handler_->Enabled(level); }

  // A child logger whose records carry these attributes before their own.
  Logger with(const std::vector<Attr>& attrs) const;
  // A child logger under a group (see the handlers for how a group shows).
  Logger withGroup(std::string_view name) const;

  const std::shared_ptr<const Handler>& handler() const { return handler_; }

 private:
  static std::span<const Attr> spanOf(std::initializer_list<Attr> attrs) {
    return {attrs.begin(), attrs.size()};
  }

  std::shared_ptr<const Handler> handler_;
  const base::Clock* clock_;
};

namespace log {

// The process-wide logger. Until setLogger (or setupLogger) installs another, it writes
// plain key=value lines at Info and above to standard error.
Logger logger();
void setLogger(Logger logger);

inline void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  logger().debug(msg, attrs);
}
inline void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  logger().info(msg, attrs);
}
inline void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  logger().warn(msg, attrs);
}
inline void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  logger().error(msg, attrs);
}
inline Logger with(const std::vector<Attr>& attrs) { return logger().with(attrs); }

}  // namespace log
}  // namespace harbinet::telemetry

namespace harbinet {
namespace log = telemetry::log;
}  // namespace harbinet
