// The one URL reader of the program: the standard URL syntax (RFC 3986) with the rules Go's
// net/url applies, so that every place that takes a URL apart (the platform client's
// request guard, the start-up check on the platform URL, the profile name suggestion, the
// event stream, the forges) reads the same parts, and what is handed to the transport is
// exactly what was read.
//
//   auto u = base::parse_url("https://keldra.example:8443/api/cards/a%20b?x=1#top");
//   u->scheme == "https";  u->hostname() == "keldra.example";  u->port() == "8443"
//   u->path == "/api/cards/a b";  u->raw_query == "x=1";  u->fragment == "top"
//   u->string() == "https://keldra.example:8443/api/cards/a%20b?x=1#top"
//
//   base::parse_url("keldra.example:8000")->scheme == "keldra.example"  // opaque "8000":
//   // a URL without "scheme://" has no host, whatever it looks like.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace harbinet::base {

struct URL {
  std::string scheme{};        // lower case; empty for a relative reference
  std::string opaque{};        // the rest of "scheme:rest" when rest does not start with "/"
  std::string userinfo{};      // as written, without the "@"
  std::string host{};          // host and port, brackets kept, escapes decoded
  bool has_authority = false;  // "//" was present, even with an empty host
  std::string path{};          // escapes decoded: "%2F" is a slash here
  std::string raw_path{};      // the path as written
  std::string raw_query{};     // without the "?"
  bool force_query = false;    // a "?" with nothing after it
  std::string fragment{};      // escapes decoded, without the "#"
  std::string raw_fragment{};

  // The host without port and without the brackets of an IPv6 literal.
  std::string hostname() const;
  // The port's digits, or "" when the host names none.
  std::string port() const;
  // The path escaped for the wire: the path as written when that is a valid encoding of
  // it, otherwise the path with every byte outside the path characters escaped (a space
  // becomes %20, non-ASCII bytes %XX).
  std::string escaped_path() const;
  // The URL put back together, with the escaped path: what a transport should be given.
  std::string string() const;
};

// Fails with `parse "<url>": <reason>` for a control character, a missing scheme before
// ":", a colon in the first segment of a relative path, an unclosed "[", a bad port, a
// character a host name cannot hold, bad user information, or a malformed "%" escape.
[[nodiscard]] Result<URL> parse_url(std::string_view raw);

// Whether a host name (as hostname() gives it) stays on this machine: "localhost" (any
// case, trailing dot allowed), 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8.
bool is_loopback_host(std::string_view hostname);

}  // namespace harbinet::base
