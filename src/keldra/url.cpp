// The start-up checks on the platform's base URL.
#include "keldra/url.h"

#include <string>

#include "base/text.h"
#include "base/url.h"

namespace harbinet::keldra {

base::Status CheckBaseURL(std::string_view baseURL) {
  const std::string shown = "keldra.api_url " + base::quote(baseURL);
  auto u = base::parse_url(baseURL);
  if (!u) return base::fail(base::wrap("keldra.api_url", u.error()));
  if (u->scheme.empty() || !u->has_authority) {
    // "keldra.example:8000" reads as the scheme "keldra.example"; guessing plain http
    // instead, as transports do, would send the key unencrypted.
    return base::fail(shown +
                      " does not start with http:// or https://: write the scheme out "
                      "(https://, or http:// for a platform on this machine)");
  }
  if (u->scheme != "http" && u->scheme != "https") {
    return base::fail(shown + " has the scheme " + base::quote(u->scheme) +
                      ": only http and https are supported");
  }
  if (u->hostname().empty()) return base::fail(shown + " names no host");
  if (!u->raw_query.empty() || u->force_query || !u->raw_fragment.empty()) {
    return base::fail(shown + " holds a query or a fragment: request paths are appended to it");
  }
  return {};
}

bool SendsKeyInClear(std::string_view baseURL) {
  auto u = base::parse_url(baseURL);
  if (!u || u->scheme != "http") return false;
  const std::string host = u->hostname();
  return !host.empty() && !base::is_loopback_host(host);
}

}  // namespace harbinet::keldra
