/*
 * Builds the attribute list that describes the process, from environment variables read through
 * the caller's EnvLookup. Entries are split, trimmed and decoded one by one, and put keeps each
 * key unique by replacing an earlier value. The runner's own keys go in last, which is what lets
 * them win.
 */
#include "telemetry/resource.h"

#include "base/text.h"

namespace harbinet::telemetry {

namespace {

constexpr std::string_view kRunnerName = "harbinet-runner";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "a%20b" to "a b"; '+' stays as it is. An escape cut short ("%4") or with a non-hex digit
// gives nullopt.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// A replaced attribute keeps its original position in the list.
void put(Resource& r, std::string key, std::string value) {
  for (SpanAttribute& a : r.attributes) {
    if (a.key == key) {
      a.value = std::move(value);
      return;
    }
  }
  r.attributes.push_back({std::move(key), std::move(value)});
}

}  // namespace

std::optional<std::string> Resource::Text(std::string_view key) const {
  for (const SpanAttribute& a : attributes) {
    if (a.key == key) {
      // An attribute that holds a number or bool reads as absent.
      if (const auto* s = std::get_if<std::string>(&a.value)) return *s;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::expected<Resource, base::Error> BuildResource(std::string_view serviceName,
                                                   const EnvLookup& env) {
  Resource r;
  if (auto raw = env("OTEL_RESOURCE_ATTRIBUTES")) {
    std::string_view rest = *raw;
    while (!rest.empty()) {
      // Splitting comes before decoding, so a comma inside a value must be written %2C.
      const size_t comma = rest.find(',');
      std::string_view entry = base::trim_space(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      // Stray commas, as in "a=1,,b=2", are skipped.
      if (entry.empty()) continue;
      // Only the first '=' separates: "a=b=c" gives key "a" and value "b=c", while "a=" gives an
      // empty value.
      const size_t eq = entry.find('=');
      std::string_view key = eq == std::string_view::npos ? entry : entry.substr(0, eq);
      key = base::trim_space(key);
      if (eq == std::string_view::npos || key.empty()) {
        return std::unexpected(base::Error("invalid OTEL_RESOURCE_ATTRIBUTES entry " +
                                           base::quote(entry) + ": missing value"));
      }
      // Trimmed before decoding, so encoded blanks at either end survive.
      auto value = percentDecode(base::trim_space(entry.substr(eq + 1)));
      if (!value) {
        return std::unexpected(base::Error("invalid OTEL_RESOURCE_ATTRIBUTES entry " +
                                           base::quote(entry) + ": bad percent escape"));
      }
      put(r, std::string(key), std::move(*value));
    }
  }
  if (auto name = env("OTEL_SERVICE_NAME"); name && !base::trim_space(*name).empty()) {
    put(r, "service.name", std::string(base::trim_space(*name)));
  }
  put(r, "service.name", std::string(serviceName.empty() ? kRunnerName : serviceName));
  put(r, "gen_ai.system", std::string(kRunnerName));
  return r;
}

}  // namespace harbinet::telemetry
