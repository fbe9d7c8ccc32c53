// The trace resource: the attributes every exported span carries about the process. Read from
// the standard OpenTelemetry variables (OTEL_RESOURCE_ATTRIBUTES, OTEL_SERVICE_NAME), then
// the runner's own service.name and gen_ai.system, which win on a conflict.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "telemetry/span.h"

namespace harbinet::telemetry {

struct Resource {
  std::vector<SpanAttribute> attributes;

  // The attribute's text, if it is there and a text.
  std::optional<std::string> Text(std::string_view key) const;
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// OTEL_RESOURCE_ATTRIBUTES is "key=value,key=value" with percent-encoded values; an entry
// without "=" or with a bad escape is an error naming it. An empty service name reads as
// "harbinet-runner".
std::expected<Resource, base::Error> BuildResource(std::string_view serviceName,
                                                   const EnvLookup& env);

}  // namespace harbinet::telemetry
