// Time stamps as the platform writes them: RFC 3339 in UTC with seconds
// ("2026-03-01T09:30:00Z").
#pragma once

#include <chrono>
#include <string>

namespace harbinet::sandbox {

std::string formatTimestamp(std::chrono::system_clock::time_point t);
std::string nowTimestamp();

}  // namespace harbinet::sandbox
