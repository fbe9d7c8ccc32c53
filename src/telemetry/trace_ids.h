// Trace and span identifiers in their W3C sizes (16 and 8 bytes), random and never all zero.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace harbinet::telemetry {

struct TraceID {
  std::array<uint8_t, 16> bytes{};

  bool valid() const;
  std::string hex() const;
  bool operator==(const TraceID&) const = default;
};

struct SpanID {
  std::array<uint8_t, 8> bytes{};

  bool valid() const;
  std::string hex() const;
  bool operator==(const SpanID&) const = default;
};

TraceID NewTraceID();
SpanID NewSpanID();

}  // namespace harbinet::telemetry
