// Text helpers that reproduce the formats of the system's messages.
//
//   base::quote("a\"b") == "\"a\\\"b\""               // like %q
//   base::format_list({"a", "b"}) == "[a b]"           // like %v of a list
//   base::format_float(0.1) == "0.1"                    // like %v of a float
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace harbinet::base {

// Double-quoted with escapes, exactly as Go's strconv.Quote: \a \b \f \n \r \t \v \\ \",
// other control and non-printable runes as \x.., \u.... or \U........, invalid UTF-8
// bytes as \x.., printable runes (by Unicode's tables) as they stand.
std::string quote(std::string_view s);

// A list in the default value form: "[a b c]"; an empty list is "[]".
std::string format_list(std::span<const std::string> items);

// A float as Go's %v prints it: the shortest text that reads back as the same value, in
// exponent form when the decimal exponent is below -4 or at least 6 (1e-05, 1.5e+06,
// 1e+21); 0.0001, 123456 and 3 stay as they are; +Inf, -Inf, NaN.
std::string format_float(double v);

// Two decimals, like %.2f: exact rounding of the binary value, ties to even (0.125 -> 0.12).
std::string format_fixed2(double v);

// RFC 3339 in UTC: 2026-12-15T02:00:00Z; with_millis adds .000 (always three digits).
std::string format_rfc3339(std::chrono::system_clock::time_point t, bool with_millis = false);
// RFC 3339 with nanoseconds as Go's RFC3339Nano: trailing zeros of the fraction dropped.
std::string format_rfc3339_nano(std::chrono::system_clock::time_point t);
// Parses RFC 3339 (any offset, optional fraction) into a time point. Errors read as Go's
// time.Parse texts: `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse ...`.
[[nodiscard]] Result<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s);

// URL query escaping as Go's url.QueryEscape: unreserved bytes stay, space becomes "+",
// everything else %XX in upper case.
std::string query_escape(std::string_view s);
// Path segment escaping as Go's url.PathEscape: like query_escape, but space becomes %20
// and $ & + : = @ stay.
std::string path_escape(std::string_view s);

// The longest prefix of s of at most n bytes that does not split a UTF-8 sequence.
std::string_view truncate_bytes(std::string_view s, size_t n);
// The first n runes of s (invalid bytes count as one rune each).
std::string_view truncate_runes(std::string_view s, size_t n);

// ASCII lower case.
std::string to_lower(std::string_view s);

// Whether r is white space by Unicode's White_Space property, as Go's unicode.IsSpace: the
// ASCII blanks, U+0085, the no-break space U+00A0 and the Unicode space separators.
bool is_space(char32_t r);
// s without leading and trailing white space (is_space), as Go's strings.TrimSpace. A
// no-break space pasted from a web page goes like any blank; invalid bytes stay.
std::string_view trim_space(std::string_view s);
// Whether s is valid UTF-8.
bool valid_utf8(std::string_view s);

}  // namespace harbinet::base
