// An OpenTelemetry collector for tests: a real OTLP/gRPC TraceService on a free loopback port
// that keeps what it receives, or refuses every export, or holds every export open until the
// caller gives up (a collector that never answers).
//
//   auto collector = testing::OTLPCollector::Start();
//   settings.endpoint = collector->endpoint();           // "127.0.0.1:40123"
//   ASSERT_TRUE(collector->waitForSpans(2, 10s));
//   for (const auto& s : collector->spans()) use(s.span.name(), s.resource);
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace harbinet::testing {

struct CollectedSpan {
  opentelemetry::proto::trace::v1::Span span;
  // The resource's attributes as text ("42" for an integer).
  std::map<std::string, std::string> resource;
  std::string scope;
};

class OTLPCollector {
 public:
  enum class Behaviour { Accept, Refuse, Hang };

  static std::unique_ptr<OTLPCollector> Start(Behaviour behaviour = Behaviour::Accept);
  ~OTLPCollector();

  std::string endpoint() const;
  // Every span received so far, in the order of arrival.
  std::vector<CollectedSpan> spans() const;
  // Export calls received so far (answered or not).
  size_t requests() const;
  // Sizes of the received requests, in spans.
  std::vector<size_t> batchSizes() const;
  bool waitForSpans(size_t n, std::chrono::milliseconds patience) const;

  struct Impl;

 private:
  explicit OTLPCollector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The text of an OTLP attribute value, and its kind ("string", "int", "double", "bool").
std::string AttributeText(const opentelemetry::proto::common::v1::AnyValue& value);
std::string AttributeKind(const opentelemetry::proto::common::v1::AnyValue& value);

// The span's attribute of that key, if any.
const opentelemetry::proto::common::v1::AnyValue* FindAttribute(
    const opentelemetry::proto::trace::v1::Span& span, const std::string& key);

}  // namespace harbinet::testing
