// Reading the operator's typed answers: the backend URL and the budget.
//
//   auto url = wizard::normalizeHost("localhost:8080");   // "http://localhost:8080"
//   auto usd = wizard::parseBudget("$7.5");               // 7.5
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace harbinet::wizard {

// Trims; adds "http://" to a loopback host ("localhost", "127.0.0.1", "[::1]") and
// "https://" to any other when no scheme is given; requires http or https and a host;
// gives scheme://host/path without trailing slashes, query or fragment.
[[nodiscard]] base::Result<std::string> normalizeHost(std::string_view raw);

// A dollar amount: trimmed, one leading "$" dropped; empty, not a number, or below zero is
// refused. Zero is accepted.
[[nodiscard]] base::Result<double> parseBudget(std::string_view raw);

// "~" and "~/..." with the home directory; other paths as they are. Empty home: unchanged.
std::string expandHome(std::string_view path, std::string_view home);

}  // namespace harbinet::wizard
