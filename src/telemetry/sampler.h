// The trace-id ratio sampler: a trace is sampled when the low 63 bits of its id's last eight
// bytes fall below rate × 2^63, so every span of one trace gets the same answer without
// asking its parent. A rate of 1 or more samples everything; 0 or below (or NaN), nothing.
#pragma once

#include <cstdint>

#include "telemetry/trace_ids.h"

namespace harbinet::telemetry {

class RatioSampler {
 public:
  explicit RatioSampler(double rate);

  bool ShouldSample(const TraceID& trace) const;

 private:
  bool all_ = false;
  uint64_t bound_ = 0;
};

}  // namespace harbinet::telemetry
