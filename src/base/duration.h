// Duration text, both ways, with Go's rules: "1h30m", "1.5s", "-2m", "500ms".
//
//   auto d = base::parse_duration("1h30m");      // Result<Duration>
//   base::format_duration(std::chrono::minutes(2)) == "2m0s"
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace harbinet::base {

// Parses decimal numbers, each with a unit among ns, us, µs (U+00B5), μs (U+03BC), ms, s, m,
// h, with optional fractions and one leading sign; "0" alone is zero. A bare number, an
// unknown unit or an overflow is an error with Go's texts, such as
// `time: missing unit in duration "120"`.
[[nodiscard]] Result<Duration> parse_duration(std::string_view text);

// Formats as Go does: 2m0s, 1h30m0s, 1.5s, 500ms, 1µs (U+00B5), 0s, -3s.
std::string format_duration(Duration d);

}  // namespace harbinet::base
