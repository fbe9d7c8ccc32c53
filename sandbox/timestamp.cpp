// RFC 3339 formatting without a dependency on a date library.
#include "sandbox/timestamp.h"

#include <ctime>

namespace harbinet::sandbox {

std::string formatTimestamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buf, n);
}

std::string nowTimestamp() { return formatTimestamp(std::chrono::system_clock::now()); }

}  // namespace harbinet::sandbox
