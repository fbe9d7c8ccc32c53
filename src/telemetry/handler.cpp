// The shared line writer and the file-descriptor sink.
#include "telemetry/handler.h"

#include "base/os_error.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace harbinet::telemetry {

base::Status FdSink::write(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::os_error("write", "log line", errno));
    }
    // If the kernel takes 60 of 100 bytes, the next round writes the remaining 40.
    line.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::shared_ptr<LogWriter> LogWriter::toFd(int fd) {
  return std::make_shared<LogWriter>(std::make_shared<FdSink>(fd));
}

base::Status LogWriter::write(std::string_view line) {
  // Held until the sink returns, so the rest of a partly written line goes out before another
  // thread's line can start.
  std::lock_guard lock(mu_);
  return sink_->write(line);
}

}  // namespace harbinet::telemetry
