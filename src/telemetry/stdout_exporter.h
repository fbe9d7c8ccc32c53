// The "stdout" exporter: each span as a pretty-printed JSON object on standard output (or
// the stream given), with its resource and the tracer's scope.
#pragma once

#include <mutex>
#include <ostream>

#include "telemetry/resource.h"
#include "telemetry/span_exporter.h"

namespace harbinet::telemetry {

class StdoutExporter : public SpanExporter {
 public:
  StdoutExporter(Resource resource, std::ostream& out);

  base::Status Export(const base::Context& ctx, std::span<const SpanData> spans) override;

 private:
  Resource resource_;
  std::ostream& out_;
  std::mutex mu_;
};

}  // namespace harbinet::telemetry
