/*
 * Turns the rate into a 63-bit bound once, then compares trace ids against it.
 */
#include "telemetry/sampler.h"

namespace harbinet::telemetry {

RatioSampler::RatioSampler(double rate) {
  if (rate >= 1) {
    all_ = true;
  } else if (rate > 0) {                                           // false for NaN too
    bound_ = static_cast<uint64_t>(rate * 9223372036854775808.0);  // rate × 2^63
  }
}

bool RatioSampler::ShouldSample(const TraceID& trace) const {
  if (all_) return true;
  uint64_t x = 0;
  for (size_t i = 8; i < 16; ++i) x = (x << 8) | trace.bytes[i];
  // Dropping the lowest bit matches the bound's scale: rate 0.25 gives 2^61.
  return (x >> 1) < bound_;
}

}  // namespace harbinet::telemetry
