/*
 * Converts finished spans to OTLP protobuf messages and sends each batch to the collector in one
 * blocking gRPC call. Export builds the request from the outside in: one resource block, one scope
 * block, then fillSpan for each span, with addAttributes serving the resource, the spans and their
 * events alike. The constructor sets up the channel and stub once and every Export reuses them.
 * Nothing is retried or kept here: a failed batch is only reported through the returned status.
 */
#include "telemetry/otlp_exporter.h"

#include <grpcpp/grpcpp.h>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "telemetry/trace_names.h"

namespace harbinet::telemetry {

namespace {

namespace otlp_common = opentelemetry::proto::common::v1;
namespace otlp_trace = opentelemetry::proto::trace::v1;
namespace otlp_collector = opentelemetry::proto::collector::trace::v1;

constexpr std::string_view kDefaultEndpoint = "localhost:4317";

// The four protobuf setters select which member of AnyValue's oneof is set, so the variant's exact
// type decides the wire type. The last branch takes whatever is not named above it, today only
// bool; a new alternative in AttrValue needs its own branch.
void setValue(otlp_common::AnyValue& out, const AttrValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out.set_string_value(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out.set_int_value(v);
        } else if constexpr (std::is_same_v<T, double>) {
          out.set_double_value(v);
        } else {
          out.set_bool_value(v);
        }
      },
      value);
}

template <class Repeated>
void addAttributes(Repeated& out, const std::vector<SpanAttribute>& attrs) {
  for (const SpanAttribute& a : attrs) {
    otlp_common::KeyValue* kv = out.Add();
    kv->set_key(a.key);
    setValue(*kv->mutable_value(), a.value);
  }
}

// OTLP carries ids as raw bytes, not hex text. The explicit length N keeps zero bytes inside an id
// from ending the string early.
template <size_t N>
std::string bytes(const std::array<uint8_t, N>& id) {
  return std::string(reinterpret_cast<const char*>(id.data()), N);
}

void fillSpan(otlp_trace::Span& out, const SpanData& span) {
  out.set_trace_id(bytes(span.trace_id.bytes));
  out.set_span_id(bytes(span.span_id.bytes));
  // A root span leaves the field unset, which is how OTLP marks a span without a parent.
  if (span.parent_span_id.valid()) out.set_parent_span_id(bytes(span.parent_span_id.bytes));
  out.set_flags(1);  // sampled: only sampled spans are exported
  out.set_name(span.name);
  out.set_kind(otlp_trace::Span::SPAN_KIND_INTERNAL);
  out.set_start_time_unix_nano(static_cast<uint64_t>(span.start_unix_nano));
  out.set_end_time_unix_nano(static_cast<uint64_t>(span.end_unix_nano));
  addAttributes(*out.mutable_attributes(), span.attributes);
  for (const SpanEvent& e : span.events) {
    otlp_trace::Span::Event* ev = out.add_events();
    ev->set_time_unix_nano(static_cast<uint64_t>(e.time_unix_nano));
    ev->set_name(e.name);
    addAttributes(*ev->mutable_attributes(), e.attributes);
  }
  // Unset is the protobuf default, so the status message is left out altogether.
  if (span.status != SpanStatus::Unset) {
    out.mutable_status()->set_code(span.status == SpanStatus::Error
                                       ? otlp_trace::Status::STATUS_CODE_ERROR
                                       : otlp_trace::Status::STATUS_CODE_OK);
    out.mutable_status()->set_message(span.status_message);
  }
}

}  // namespace

// Defined here so that the header needs no gRPC includes.
struct OTLPExporter::Channel {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<otlp_collector::TraceService::Stub> stub;
};

// The default is filled in before the channel is made, so error texts name the address really
// used. CreateChannel does not wait for a connection; an unreachable collector shows up as a
// failed Export, not here.
OTLPExporter::OTLPExporter(std::string endpoint, Resource resource)
    : endpoint_(endpoint.empty() ? std::string(kDefaultEndpoint) : std::move(endpoint)),
      resource_(std::move(resource)),
      channel_(std::make_unique<Channel>()) {
  channel_->channel = grpc::CreateChannel(endpoint_, grpc::InsecureChannelCredentials());
  channel_->stub = otlp_collector::TraceService::NewStub(channel_->channel);
}

// Defaulted here rather than in the header because unique_ptr needs the complete Channel type to
// delete it.
OTLPExporter::~OTLPExporter() = default;

base::Status OTLPExporter::Export(const base::Context& ctx, std::span<const SpanData> spans) {
  if (spans.empty()) return {};
  if (auto st = ctx.check(); !st) return st;

  otlp_collector::ExportTraceServiceRequest request;
  otlp_trace::ResourceSpans* rs = request.add_resource_spans();
  addAttributes(*rs->mutable_resource()->mutable_attributes(), resource_.attributes);
  otlp_trace::ScopeSpans* scope = rs->add_scope_spans();
  scope->mutable_scope()->set_name(std::string(kTracerName));
  for (const SpanData& span : spans) fillSpan(*scope->add_spans(), span);

  grpc::ClientContext call;
  // gRPC wants a point in time, so the time left is added to the current clock reading. A context
  // without a deadline leaves the call without one.
  if (auto left = ctx.remaining()) {
    call.set_deadline(std::chrono::system_clock::now() + *left);
  }
  // A cancelled context (shutdown out of time) ends the call at once.
  base::CancelHook hook = ctx.on_cancel([&call] { call.TryCancel(); });
  otlp_collector::ExportTraceServiceResponse response;
  grpc::Status status = channel_->stub->Export(&call, request, &response);
  // The callback refers to the local `call`, so the hook is dropped once the RPC has returned.
  hook.reset();
  if (!status.ok()) {
    return base::fail("otlp export to " + endpoint_ + ": " + status.error_message() + " (code " +
                      std::to_string(static_cast<int>(status.error_code())) + ")");
  }
  // An OK call can still report spans the collector refused. A partial success with zero rejected
  // spans counts as success.
  if (response.has_partial_success() && response.partial_success().rejected_spans() > 0) {
    return base::fail("otlp export to " + endpoint_ + ": collector rejected " +
                      std::to_string(response.partial_success().rejected_spans()) +
                      " span(s): " + response.partial_success().error_message());
  }
  return {};
}

}  // namespace harbinet::telemetry
