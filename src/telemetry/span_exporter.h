// Where batches of finished spans leave the process: standard output or an OTLP collector.
#pragma once

#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "telemetry/span.h"

namespace harbinet::telemetry {

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends one batch; returns early with the context's error when ctx ends.
  virtual base::Status Export(const base::Context& ctx, std::span<const SpanData> spans) = 0;
};

}  // namespace harbinet::telemetry
