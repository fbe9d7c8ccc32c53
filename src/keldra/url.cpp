// URL reading by Go's url.Parse rules (so the request guard refuses what the platform's
// own clients refuse), and the check for a bearer key sent in the clear.
#include "keldra/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/text.h"

namespace harbinet::keldra {
namespace {

enum class Escapes { kPath, kHost, kUserinfo, kFragment };

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The characters a host may hold unescaped: RFC 3986's reg-name and IP literal characters,
// plus the few that Go lets through for the sake of zone identifiers and old clients.
bool hostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || isAlnum(c)) return true;
  return std::strchr("-_.~!$&'()*+,;=:[]<>\"", c) != nullptr;
}

bool validUserinfo(std::string_view s) {
  return std::ranges::all_of(
      s, [](char c) { return isAlnum(c) || std::strchr("-._:~!$&'()*+,;=%@", c) != nullptr; });
}

// Decodes the %XX escapes of s; fails on a malformed escape or, in a host, on a character
// that a host cannot hold.
base::Result<std::string> unescape(std::string_view s, Escapes mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return base::fail("invalid URL escape " + base::quote(s.substr(i, 3)));
      }
      // In a host only escapes of bytes from 0x80 up, and "%25" of a zone, mean anything.
      if (mode == Escapes::kHost && hexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return base::fail("invalid URL escape " + base::quote(s.substr(i, 3)));
      }
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 3;
      continue;
    }
    if (mode == Escapes::kHost && !hostChar(c)) {
      return base::fail("invalid character " + base::quote(s.substr(i, 1)) + " in host name");
    }
    out += c;
    ++i;
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::ranges::all_of(port.substr(1), [](char c) { return c >= '0' && c <= '9'; });
}

base::Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::fail("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return base::fail("invalid port " + base::quote(colonPort) + " after host");
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return base::fail("invalid port " + base::quote(colonPort) + " after host");
    }
  }
  return unescape(host, Escapes::kHost);
}

base::Result<std::string> parseAuthority(std::string_view authority) {
  const size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host || at == std::string_view::npos) return host;
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return base::fail("net/url: invalid userinfo");
  if (auto user = unescape(userinfo, Escapes::kUserinfo); !user) return base::fail(user.error());
  return host;
}

struct SchemeSplit {
  std::string scheme;
  std::string_view rest;
};

base::Result<SchemeSplit> splitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::fail("missing protocol scheme");
      return SchemeSplit{base::to_lower(raw.substr(0, i)), raw.substr(i + 1)};
    }
    break;
  }
  return SchemeSplit{"", raw};
}

// The URL without its fragment.
base::Result<ParsedURL> parseReference(std::string_view raw) {
  if (std::ranges::any_of(
          raw, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return base::fail("net/url: invalid control character in URL");
  }
  ParsedURL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto split = splitScheme(raw);
  if (!split) return base::fail(split.error());
  u.scheme = std::move(split->scheme);
  std::string_view rest = split->rest;
  if (rest.ends_with('?') && std::ranges::count(rest, '?') == 1) {
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = rest;
      return u;
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return base::fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    auto host = parseAuthority(authority);
    if (!host) return base::fail(host.error());
    u.host = std::move(*host);
  }
  auto path = unescape(rest, Escapes::kPath);
  if (!path) return base::fail(path.error());
  u.path = std::move(*path);
  return u;
}

base::Error parseError(std::string_view url, const base::Error& cause) {
  return base::Error::withCause("parse " + base::quote(url) + ": " + cause.message(), cause);
}

// The host name of a URL as the transport reads it: without user, port and brackets.
std::string hostName(std::string_view authority) {
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    return std::string(authority.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

bool isLoopback(std::string host) {
  host = base::to_lower(host);
  if (host.ends_with('.')) host.pop_back();
  if (host == "localhost") return true;
  if (const size_t zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

base::Result<ParsedURL> ParseURL(std::string_view rawURL) {
  const size_t hash = rawURL.find('#');
  std::string_view ref = rawURL.substr(0, hash);
  auto u = parseReference(ref);
  if (!u) return base::fail(parseError(ref, u.error()));
  if (hash != std::string_view::npos) {
    if (auto frag = unescape(rawURL.substr(hash + 1), Escapes::kFragment); !frag) {
      return base::fail(parseError(rawURL, frag.error()));
    }
  }
  return u;
}

bool SendsKeyInClear(std::string_view baseURL) {
  std::string_view rest = baseURL;
  if (const size_t sep = baseURL.find("://"); sep != std::string_view::npos) {
    const std::string scheme = base::to_lower(baseURL.substr(0, sep));
    if (scheme != "http") return false;  // https, or a scheme the transport refuses
    rest = baseURL.substr(sep + 3);
  }
  const std::string host = hostName(rest.substr(0, rest.find_first_of("/?#")));
  if (host.empty()) return false;  // nothing can be sent anywhere
  return !isLoopback(host);
}

}  // namespace harbinet::keldra
