// The backend URL and the budget as the operator types them.
#include "wizard/answers.h"

#include <charconv>
#include <cmath>

#include "base/text.h"
#include "base/url.h"

namespace harbinet::wizard {

namespace {

// Turns typed text into a value the wizard can use, or into an error worded for the operator. The
// URL reader trims, picks a scheme from the host when none was typed, parses, and rebuilds the
// address from its parts; the two host helpers serve that scheme choice. Budget and path reading
// are independent of it and keep no state.
bool loopbackName(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// The host part of a scheme-less address: up to the first "/", without its port.
std::string_view hostOf(std::string_view text) {
  std::string_view hostport = text.substr(0, text.find('/'));
  // A bracketed IPv6 host contains colons itself, so it is cut after the bracket, "[::1]:8080"
  // giving "[::1]", before the port cut below can split it.
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    return close == std::string_view::npos ? hostport : hostport.substr(0, close + 1);
  }
  return hostport.substr(0, hostport.find(':'));
}

}  // namespace

base::Result<std::string> normalizeHost(std::string_view raw) {
  std::string_view text = base::trim_space(raw);
  if (text.empty()) {
    return base::fail(base::Error(
        "enter the backend url, e.g. http://localhost:8080 or https://harbinet.example.com"));
  }
  if (text.find_first_of(" \t") != std::string_view::npos) {
    return base::fail(base::Error(base::quote(text) + " is not a URL — it contains a space"));
  }
  std::string full(text);
  if (text.find("://") == std::string_view::npos) {
    full = (loopbackName(hostOf(text)) ? "http://" : "https://") + full;
  }
  auto u = base::parse_url(full);
  if (!u) {
    return base::fail(base::Error::withCause(
        base::quote(text) + " is not a URL: " + u.error().message(), u.error()));
  }
  if (u->scheme != "http" && u->scheme != "https") {
    return base::fail(base::Error(base::quote(text) + " must be an http:// or https:// URL"));
  }
  if (u->host.empty()) return base::fail(base::Error(base::quote(text) + " names no host"));
  // Query and fragment drop out because they are not joined here. The loop below stops at the
  // length of the scheme plus "://", so those slashes survive.
  std::string out = u->scheme + "://" + u->host + u->path;
  while (out.size() > u->scheme.size() + 3 && out.back() == '/') out.pop_back();
  return out;
}

base::Result<double> parseBudget(std::string_view raw) {
  std::string_view text = base::trim_space(raw);
  if (!text.empty() && text.front() == '$') text = base::trim_space(text.substr(1));
  if (text.empty()) return base::fail(base::Error("budget: enter a dollar amount, e.g. 5.00"));
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "5.00x" fails the end test; it also
  // accepts "inf" and "nan", which isfinite refuses.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return base::fail(base::Error("budget " + base::quote(text) +
                                  " is not a number — enter a dollar amount, e.g. 5.00"));
  }
  if (value < 0) return base::fail(base::Error("budget cannot be negative"));
  return value;
}

std::string expandHome(std::string_view path, std::string_view home) {
  if (home.empty()) return std::string(path);
  if (path == "~") return std::string(home);
  // Dropping just the "~" keeps the slash: "~/src" with home "/home/op" gives "/home/op/src",
  // while "~bob/x" falls through unchanged.
  if (path.starts_with("~/")) return std::string(home) + std::string(path.substr(1));
  return std::string(path);
}

}  // namespace harbinet::wizard
