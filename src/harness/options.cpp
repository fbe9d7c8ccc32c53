// Option readers shared by the built-in sensors' constructors.
#include "harness/options.h"

#include <cmath>
#include <limits>

#include "base/duration.h"
#include "base/text.h"

namespace harbinet::harness {

namespace {

// Reads options from a sensor's JSON configuration without failing on a wrong type. The text and
// number readers look the key up through one helper, which gives null for a missing key and for a
// configuration that is no object, and then fall back to the caller's default. The timeout reader
// builds on the text reader and is the one that can return an error.
const base::json::Value* member(const base::json::Value& config, std::string_view key) {
  if (!config.is_object()) return nullptr;
  auto it = config.find(key);
  return it == config.end() ? nullptr : &*it;
}

}  // namespace

std::string TextOption(const base::json::Value& config, std::string_view key,
                       std::string_view def) {
  const base::json::Value* v = member(config, key);
  if (v == nullptr || !v->is_string()) return std::string(def);
  const auto& text = v->get_ref<const std::string&>();
  return text.empty() ? std::string(def) : text;
}

int64_t IntOption(const base::json::Value& config, std::string_view key, int64_t def) {
  const base::json::Value* v = member(config, key);
  if (v == nullptr) return def;
  // Unsigned values are left to the next branch, because they can exceed the signed range.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u)
                                                                           : def;
  }
  if (v->is_number_float()) {
    // The range test is done on the truncated value; 2^63 itself is out of range.
    double t = std::trunc(v->get<double>());
    // Converting a double outside the range is undefined behaviour, so it is tested first. 3.9
    // becomes 3 and -3.9 becomes -3; NaN and infinity give the default.
    if (std::isfinite(t) && t >= -9223372036854775808.0 && t < 9223372036854775808.0) {
      return static_cast<int64_t>(t);
    }
  }
  return def;
}

base::Result<TimeoutOption> ParseTimeoutOption(const base::json::Value& config,
                                               std::string_view sensor, std::string_view def) {
  // The default passes through the same parser, so `def` must itself be a valid duration text.
  TimeoutOption out{.text = TextOption(config, "timeout", def)};
  auto d = base::parse_duration(out.text);
  if (!d) {
    return base::fail(
        base::wrap(std::string(sensor) + ": invalid timeout " + base::quote(out.text), d.error()));
  }
  out.value = *d;
  return out;
}

}  // namespace harbinet::harness
