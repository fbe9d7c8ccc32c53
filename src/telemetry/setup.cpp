// Choice of the log format and level at start-up.
#include "telemetry/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include "telemetry/console_handler.h"
#include "telemetry/logger.h"
#include "telemetry/text_handler.h"

namespace harbinet::telemetry {

std::shared_ptr<const Handler> makeLogHandler(std::string_view levelText, bool verbose,
                                              bool terminal, std::shared_ptr<LogWriter> out) {
  if (terminal) {
    // An operator at a terminal gets Info unless asking for detail with -verbose; a debug
    // level left in a configuration file should not flood the screen.
    return std::make_shared<ConsoleHandler>(std::move(out), verbose ? Level::Debug : Level::Info,
                                            verbose);
  }
  return std::make_shared<TextHandler>(std::move(out),
                                       verbose ? Level::Debug : parseLevel(levelText));
}

void setupLogger(std::string_view levelText, bool verbose) {
  log::setLogger(Logger(makeLogHandler(levelText, verbose, IsTerminal(STDERR_FILENO),
                                       LogWriter::toFd(STDERR_FILENO))));
}

bool IsTerminal(int fd) {
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

}  // namespace harbinet::telemetry
