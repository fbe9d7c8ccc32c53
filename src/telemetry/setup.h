// Installing the process-wide logger from the configuration's log level and -verbose.
//
//   telemetry::setupLogger(cfg.log_level, flags.verbose);
//   log::info("runner starting", {{"version", version::Version}});
//
// On a terminal the console format is used and only -verbose lowers its level (to Debug);
// otherwise plain key=value lines at the configured level (Debug with -verbose).
#pragma once

#include <memory>
#include <string_view>

#include "telemetry/handler.h"

namespace harbinet::telemetry {

// Installs the process-wide logger writing to standard error.
void setupLogger(std::string_view levelText, bool verbose);

// The handler setupLogger installs, with the terminal test and destination given: a
// ConsoleHandler when `terminal`, else a TextHandler.
std::shared_ptr<const Handler> makeLogHandler(std::string_view levelText, bool verbose,
                                              bool terminal, std::shared_ptr<LogWriter> out);

// Whether fd is open and a character device (a console or terminal). False for a closed
// descriptor or one whose status cannot be read.
bool IsTerminal(int fd);

}  // namespace harbinet::telemetry
