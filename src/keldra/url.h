// What the client asks of the platform's base URL, read with base::parse_url.
//
//   if (auto st = keldra::CheckBaseURL(cfg.api_url); !st) fail(st.error());  // at start-up
//   if (keldra::SendsKeyInClear(cfg.api_url)) warn("the API key travels unencrypted");
#pragma once

#include <string_view>

#include "base/error.h"

namespace harbinet::keldra {

// Succeeds for an absolute http or https URL with a host and without a query or fragment
// (every request URL is this text followed by a path). Anything else is refused with a
// text that names the problem; a URL without "http://" or "https://" ("keldra.example:8000")
// is never guessed to be plain http, which would send the key unencrypted.
[[nodiscard]] base::Status CheckBaseURL(std::string_view baseURL);

// True when requests to baseURL would carry the bearer key unencrypted beyond this
// machine: plain http to a host other than localhost, 127.0.0.0/8 or ::1. Loopback
// traffic never leaves the machine, so it needs no warning; https never does, and a URL
// CheckBaseURL refuses sends nothing at all.
bool SendsKeyInClear(std::string_view baseURL);

}  // namespace harbinet::keldra
