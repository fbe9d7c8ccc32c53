/*
 * Prints finished spans as indented JSON objects, one after another, not wrapped in an array.
 * Export takes the lock, lets spanJson build each object and flushes once per batch. The ordered
 * JSON type keeps the fields in the order written here.
 */
#include "telemetry/stdout_exporter.h"

#include <nlohmann/json.hpp>

#include "telemetry/trace_names.h"

namespace harbinet::telemetry {

namespace {

using Json = nlohmann::ordered_json;

// The type name stands beside the value, so the integer 1 and the double 1.0 stay distinguishable.
Json attributeJson(const SpanAttribute& a) {
  Json value = std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return {{"Type", "STRING"}, {"Value", v}};
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return {{"Type", "INT64"}, {"Value", v}};
        } else if constexpr (std::is_same_v<T, double>) {
          return {{"Type", "FLOAT64"}, {"Value", v}};
        } else {
          return {{"Type", "BOOL"}, {"Value", v}};
        }
      },
      a.value);
  return {{"Key", a.key}, {"Value", std::move(value)}};
}

Json attributesJson(const std::vector<SpanAttribute>& attrs) {
  // Starting from an explicit array makes an empty list print as [] rather than null.
  Json out = Json::array();
  for (const SpanAttribute& a : attrs) out.push_back(attributeJson(a));
  return out;
}

const char* statusText(SpanStatus s) {
  switch (s) {
    case SpanStatus::Ok:
      return "Ok";
    case SpanStatus::Error:
      return "Error";
    case SpanStatus::Unset:
      break;
  }
  return "Unset";
}

Json spanJson(const SpanData& span, const Resource& resource) {
  Json events = Json::array();
  for (const SpanEvent& e : span.events) {
    events.push_back({{"Name", e.name},
                      {"Time", e.time_unix_nano},
                      {"Attributes", attributesJson(e.attributes)}});
  }
  // SpanData stores only the parent's span id; the parent shares the trace, so its TraceID is the
  // span's own. A root span shows both parent ids as empty strings.
  return {
      {"Name", span.name},
      {"SpanContext", {{"TraceID", span.trace_id.hex()}, {"SpanID", span.span_id.hex()}}},
      {"Parent",
       {{"TraceID", span.parent_span_id.valid() ? span.trace_id.hex() : std::string()},
        {"SpanID", span.parent_span_id.valid() ? span.parent_span_id.hex() : std::string()}}},
      {"StartTime", span.start_unix_nano},
      {"EndTime", span.end_unix_nano},
      {"Attributes", attributesJson(span.attributes)},
      {"Events", std::move(events)},
      {"Status", {{"Code", statusText(span.status)}, {"Description", span.status_message}}},
      {"Resource", attributesJson(resource.attributes)},
      {"InstrumentationScope", {{"Name", std::string(kTracerName)}}},
  };
}

}  // namespace

// Only a reference to `out` is kept, so the stream must outlive the exporter.
StdoutExporter::StdoutExporter(Resource resource, std::ostream& out)
    : resource_(std::move(resource)), out_(out) {}

base::Status StdoutExporter::Export(const base::Context& ctx, std::span<const SpanData> spans) {
  // Checked once, so cancellation does not interrupt a batch already being written.
  if (auto st = ctx.check(); !st) return st;
  std::lock_guard lock(mu_);
  for (const SpanData& span : spans) {
    // The replace handler substitutes U+FFFD for invalid UTF-8, where the default handler would
    // throw.
    out_ << spanJson(span, resource_).dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  }
  out_.flush();
  // Tested after the flush, since a buffered write may fail only then. The stream's error state
  // persists, so later batches fail too until it is cleared.
  if (!out_) return base::fail("writing spans to standard output failed");
  return {};
}

}  // namespace harbinet::telemetry
