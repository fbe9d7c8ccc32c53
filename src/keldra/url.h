// URL reading for the request guard and the start-up check on the base URL.
//
//   auto u = keldra::ParseURL("https://keldra.example/api/cards/a%2Fb");
//   // u->scheme == "https", u->host == "keldra.example", u->path == "/api/cards/a/b"
//   if (keldra::SendsKeyInClear(cfg.api_url)) warn("the API key travels unencrypted");
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace harbinet::keldra {

// The parts of an absolute or relative URL that the client looks at, read by the rules of
// RFC 3986 as Go's url.Parse applies them.
struct ParsedURL {
  std::string scheme{};    // lower case; empty for a relative reference
  std::string host{};      // host and port as written, brackets kept; escapes decoded
  std::string path{};      // escapes decoded: "%2F" is a slash here
  std::string rawQuery{};  // without the "?"
  std::string opaque{};    // the rest of "scheme:rest" when rest does not start with "/"
};

// Fails with `parse "<url>": <reason>` for a control character, a missing scheme before
// ":", a colon in the first segment of a relative path, an unclosed "[", a bad port, a
// character a host name cannot hold, or a malformed "%" escape.
[[nodiscard]] base::Result<ParsedURL> ParseURL(std::string_view rawURL);

// True when requests to baseURL would carry the bearer key unencrypted beyond this
// machine: plain http (or no scheme, which the transport reads as http) to a host other
// than localhost, 127.0.0.0/8 or ::1. Loopback traffic never leaves the machine, so it
// needs no warning; https never does.
bool SendsKeyInClear(std::string_view baseURL);

}  // namespace harbinet::keldra
