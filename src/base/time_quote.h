// The quoting of Go's time package, used inside its error texts ("time: invalid duration
// \"x\""). It differs from quote(): every byte of a control or non-ASCII rune becomes \xNN,
// and DEL stays as it is.
//
//   base::detail::time_quote("1µs") == "\"1\\xc2\\xb5s\""
#pragma once

#include <string>
#include <string_view>

namespace harbinet::base::detail {

std::string time_quote(std::string_view s);

}  // namespace harbinet::base::detail
