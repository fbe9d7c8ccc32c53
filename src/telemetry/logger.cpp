// Loggers and the process-wide one.
#include "telemetry/logger.h"

#include <unistd.h>

#include <atomic>

#include "telemetry/text_handler.h"

namespace harbinet::telemetry {

Logger::Logger(std::shared_ptr<const Handler> handler, const base::Clock* clock)
    : handler_(std::move(handler)), clock_(clock != nullptr ? clock : &base::real_clock()) {}

void Logger::log(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  if (!handler_->Enabled(level)) return;
  const Record record{clock_->now(), level, msg, attrs};
  // The only place a log line could be reported is the log itself.
  (void)handler_->Handle(record);
}

Logger Logger::with(const std::vector<Attr>& attrs) const {
  return Logger(handler_->WithAttrs(attrs), clock_);
}

Logger Logger::withGroup(std::string_view name) const {
  return Logger(handler_->WithGroup(name), clock_);
}

namespace log {

namespace {

using Slot = std::atomic<std::shared_ptr<const Logger>>;

// Never destroyed: tasks still running when main returns, and destructors of other statics,
// may log after static destruction has begun.
Slot& current() {
  union Immortal {
    Slot slot;
    Immortal()
        : slot(std::make_shared<const Logger>(
              std::make_shared<TextHandler>(LogWriter::toFd(STDERR_FILENO), Level::Info))) {}
    ~Immortal() {}
  };
  static Immortal holder;
  return holder.slot;
}

}  // namespace

Logger logger() { return *current().load(); }

void setLogger(Logger logger) {
  current().store(std::make_shared<const Logger>(std::move(logger)));
}

}  // namespace log
}  // namespace harbinet::telemetry
