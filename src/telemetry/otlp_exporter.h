// The "otlp" exporter: spans sent to an OpenTelemetry collector over gRPC without transport
// security (TraceService/Export), one request per batch with the resource and the tracer's
// scope. A call ends at the context's deadline or when the context is cancelled.
#pragma once

#include <memory>
#include <string>

#include "telemetry/resource.h"
#include "telemetry/span_exporter.h"

namespace harbinet::telemetry {

class OTLPExporter : public SpanExporter {
 public:
  // endpoint is "host:port"; empty means the collector's usual local address.
  OTLPExporter(std::string endpoint, Resource resource);
  ~OTLPExporter() override;

  base::Status Export(const base::Context& ctx, std::span<const SpanData> spans) override;

 private:
  struct Channel;
  std::string endpoint_;
  Resource resource_;
  std::unique_ptr<Channel> channel_;
};

}  // namespace harbinet::telemetry
