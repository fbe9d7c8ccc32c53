/*
 * Runs an in-process gRPC trace service whose handler threads and the test's threads meet in one
 * Impl, guarded by its mutex. Start builds the server and learns its port; Export then counts the
 * call and accepts, refuses or holds it according to the chosen behaviour. Accepted spans are
 * copied into a flat list, and the condition variable wakes whoever waits for them. The destructor
 * must release held calls before it shuts the server down.
 */
#include "testing/otlp/collector.h"

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace harbinet::testing {

namespace collector_pb = opentelemetry::proto::collector::trace::v1;
namespace common_pb = opentelemetry::proto::common::v1;

std::string AttributeText(const common_pb::AnyValue& value) {
  switch (value.value_case()) {
    case common_pb::AnyValue::kStringValue:
      return value.string_value();
    case common_pb::AnyValue::kIntValue:
      return std::to_string(value.int_value());
    case common_pb::AnyValue::kDoubleValue:
      // std::to_string prints six decimals, so 0.5 becomes "0.500000".
      return std::to_string(value.double_value());
    case common_pb::AnyValue::kBoolValue:
      return value.bool_value() ? "true" : "false";
    default:
      // Arrays, key-value lists, bytes and an unset value all end up here.
      return "";
  }
}

std::string AttributeKind(const common_pb::AnyValue& value) {
  switch (value.value_case()) {
    case common_pb::AnyValue::kStringValue:
      return "string";
    case common_pb::AnyValue::kIntValue:
      return "int";
    case common_pb::AnyValue::kDoubleValue:
      return "double";
    case common_pb::AnyValue::kBoolValue:
      return "bool";
    default:
      return "other";
  }
}

// The result points into span and is valid only as long as the span lives unchanged. With a
// repeated key the first one wins.
const common_pb::AnyValue* FindAttribute(const opentelemetry::proto::trace::v1::Span& span,
                                         const std::string& key) {
  for (const auto& kv : span.attributes()) {
    if (kv.key() == key) return &kv.value();
  }
  return nullptr;
}

struct OTLPCollector::Impl : collector_pb::TraceService::Service {
  Behaviour behaviour = Behaviour::Accept;
  int port = 0;
  std::unique_ptr<grpc::Server> server;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool closing = false;
  size_t calls = 0;
  std::vector<size_t> sizes;
  std::vector<CollectedSpan> received;

  grpc::Status Export(grpc::ServerContext* context,
                      const collector_pb::ExportTraceServiceRequest* request,
                      collector_pb::ExportTraceServiceResponse*) override {
    std::unique_lock lock(mu);
    // Counted before the behaviour is looked at, so refused and held calls show up in requests()
    // too.
    ++calls;
    cv.notify_all();
    if (behaviour == Behaviour::Refuse) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "collector refuses exports");
    }
    if (behaviour == Behaviour::Hang) {
      // Answers nothing until the caller gives up or the collector stops.
      while (!closing && !context->IsCancelled()) {
        // Waiting releases the mutex, which lets the destructor set closing and other calls come
        // in. The short timeout is needed because a cancelled call does not notify cv.
        cv.wait_for(lock, std::chrono::milliseconds(20));
      }
      return grpc::Status(grpc::StatusCode::CANCELLED, "caller gave up");
    }
    size_t n = 0;
    for (const auto& rs : request->resource_spans()) {
      std::map<std::string, std::string> resource;
      for (const auto& kv : rs.resource().attributes()) {
        resource[kv.key()] = AttributeText(kv.value());
      }
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& span : ss.spans()) {
          // Each span is stored with its own copy of the resource, since the request does not
          // outlive the call.
          received.push_back({span, resource, ss.scope().name()});
          ++n;
        }
      }
    }
    sizes.push_back(n);
    cv.notify_all();
    return grpc::Status::OK;
  }
};

OTLPCollector::OTLPCollector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<OTLPCollector> OTLPCollector::Start(Behaviour behaviour) {
  auto impl = std::make_unique<Impl>();
  impl->behaviour = behaviour;
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port, which BuildAndStart writes to impl->port.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &impl->port);
  // The builder keeps only a pointer, so the Impl must outlive the server's work.
  builder.RegisterService(impl.get());
  impl->server = builder.BuildAndStart();
  if (!impl->server || impl->port == 0) return nullptr;
  return std::unique_ptr<OTLPCollector>(new OTLPCollector(std::move(impl)));
}

OTLPCollector::~OTLPCollector() {
  {
    // Setting closing under the mutex lets held exports return by themselves; without it Shutdown
    // would wait out its two seconds before cancelling them.
    std::lock_guard lock(impl_->mu);
    impl_->closing = true;
    impl_->cv.notify_all();
  }
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  impl_->server->Wait();
}

std::string OTLPCollector::endpoint() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::vector<CollectedSpan> OTLPCollector::spans() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

size_t OTLPCollector::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

std::vector<size_t> OTLPCollector::batchSizes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sizes;
}

bool OTLPCollector::waitForSpans(size_t n, std::chrono::milliseconds patience) const {
  std::unique_lock lock(impl_->mu);
  // The predicate is checked before the first wait, so spans that are already there return true at
  // once; running out of patience gives false.
  return impl_->cv.wait_for(lock, patience, [&] { return impl_->received.size() >= n; });
}

}  // namespace harbinet::testing
