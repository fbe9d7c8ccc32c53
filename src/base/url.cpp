// URL reading, writing and escaping by RFC 3986 as Go's net/url applies it, so that the
// parts read here are the parts a peer written in Go reads, and the text handed to the
// transport is the URL as read, escaped where the input left bytes unescaped.
#include "base/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace harbinet::base {
namespace {

// The part of a URL that text is escaped for or decoded from. kHost and kZone also make unescape
// refuse characters; the other modes differ in shouldEscape.
enum class Mode { kPath, kPathSegment, kHost, kZone, kUserinfo, kQueryComponent, kFragment };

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

// Whether byte c must be escaped to stand in the given part of a URL.
bool shouldEscape(char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    // Sub-delimiters, the IP literal brackets and the few characters Go lets through for
    // the sake of zone identifiers and old clients.
    if (std::strchr("!$&'()*+,;=:[]<>\"", c) != nullptr && c != '\0') return false;
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // These characters have a meaning somewhere in a URL, so the answer depends on the part. A
      // '?' in a path would begin the query, while '/' and '@' may stand there plainly.
      switch (mode) {
        case Mode::kUserinfo:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kPath:
          return c == '?';
        case Mode::kPathSegment:
          // '/', ';', ',' and '?' would change how the path splits.
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kFragment:
          return false;
        // Hosts, zones and query components. For the first two, '/', '?' and '@' are what is left
        // here, since the others returned above.
        default:
          return true;
      }
    default:
      break;
  }
  // strchr also matches the terminating zero of its list, hence the test for '\0'.
  if (mode == Mode::kFragment && std::strchr("!()*", c) != nullptr && c != '\0') return false;
  return true;
}

base::Error escapeError(std::string_view s, size_t i) {
  return base::Error("invalid URL escape " + quote(s.substr(i, 3)));
}

// Decodes the %XX escapes of s; fails on a malformed escape or, in a host, on a character
// that a host cannot hold.
Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "%4" at the end fails, as i + 2 equals the size.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return fail(escapeError(s, i));
      }
      // In a host only escapes of bytes from 0x80 up, and "%25" of a zone, mean anything:
      // anything else would smuggle in a character that is refused when written plainly.
      if (mode == Mode::kHost && hexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return fail(escapeError(s, i));
      }
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 3;
      continue;
    }
    // Bytes from 0x80 up pass, so a host name may hold UTF-8 text; an ASCII character that
    // escape() would have to escape, such as a space, is refused.
    if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
        shouldEscape(c, mode)) {
      return fail("invalid character " + quote(s.substr(i, 1)) + " in host name");
    }
    out += c;
    ++i;
  }
  return out;
}

std::string escape(std::string_view s, Mode mode) {
  constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // A space becomes '+' and a real '+' becomes %2B through shouldEscape, so the two stay apart.
    if (ch == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else if (shouldEscape(ch, mode)) {
      const auto c = static_cast<unsigned char>(ch);
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// Whether s, as written, is a valid escaped form for its part of a URL.
bool validEncoded(std::string_view s, Mode mode) {
  // A '%' passes without a look at the digits after it; escaped_path() also decodes the text to
  // check them. Brackets pass although escape() would write them as %5B and %5D in a path.
  return std::ranges::all_of(s, [mode](char c) {
    return std::strchr("!$&'()*+,;=:@[]%", c) != nullptr || !shouldEscape(c, mode);
  });
}

bool validUserinfo(std::string_view s) {
  return std::ranges::all_of(
      s, [](char c) { return isAlnum(c) || std::strchr("-._:~!$&'()*+,;=%@", c) != nullptr; });
}

// Takes the colon along with the digits. An empty text and a lone ":" both pass, so "host:" is
// accepted and port() gives "" for it.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::ranges::all_of(port.substr(1), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return fail("invalid port " + quote(colonPort) + " after host");
    }
    // A zone ("%25eth0") may hold characters a host may not; it is decoded on its own.
    if (const size_t zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
      auto before = unescape(host.substr(0, zone), Mode::kHost);
      if (!before) return before;
      // The slice starts at "%25" itself: "[fe80::1%25eth0]:80" is decoded as "[fe80::1",
      // "%25eth0" and "]:80", and the result holds "%eth0" with its percent sign.
      auto inZone = unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!inZone) return inZone;
      auto after = unescape(host.substr(close), Mode::kHost);
      if (!after) return after;
      return *before + *inZone + *after;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return fail("invalid port " + quote(colonPort) + " after host");
    }
  }
  return unescape(host, Mode::kHost);
}

// rest is a view into the text given to splitScheme, which must outlive it; scheme is a copy
// because it is lowercased.
struct SchemeSplit {
  std::string scheme;
  std::string_view rest;
};

Result<SchemeSplit> splitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      return SchemeSplit{to_lower(raw.substr(0, i)), raw.substr(i + 1)};
    }
    // Another character, such as '/', ends the search: a colon behind it is part of a path.
    break;
  }
  return SchemeSplit{"", raw};
}

Status parseAuthority(std::string_view authority, URL& u) {
  // The last '@' divides, so "a@b@host" has the user information "a@b" and the host "host".
  const size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return fail(host.error());
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return fail("net/url: invalid userinfo");
  // Decoded just to check the escapes; the field keeps the text as written.
  if (auto user = unescape(userinfo, Mode::kUserinfo); !user) return fail(user.error());
  u.userinfo = userinfo;
  return {};
}

// The URL without its fragment.
Result<URL> parseReference(std::string_view raw) {
  if (std::ranges::any_of(
          raw, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return fail("net/url: invalid control character in URL");
  }
  URL u;
  if (raw == "*") {
    u.path = u.raw_path = "*";
    return u;
  }
  auto split = splitScheme(raw);
  if (!split) return fail(split.error());
  u.scheme = std::move(split->scheme);
  std::string_view rest = split->rest;
  if (rest.ends_with('?') && std::ranges::count(rest, '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = rest;
      return u;
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = parseAuthority(authority, u); !st) return fail(st.error());
    u.has_authority = true;
  }
  auto path = unescape(rest, Mode::kPath);
  if (!path) return fail(path.error());
  u.path = std::move(*path);
  u.raw_path = rest;
  return u;
}

}  // namespace

Result<URL> parse_url(std::string_view raw) {
  // The fragment is cut off first, so a '?' behind the '#' does not start a query. Without a '#',
  // hash is npos and substr takes the whole text.
  const size_t hash = raw.find('#');
  std::string_view ref = raw.substr(0, hash);
  auto parseError = [](std::string_view url, const Error& cause) {
    return Error::withCause("parse " + quote(url) + ": " + cause.message(), cause);
  };
  auto u = parseReference(ref);
  if (!u) return fail(parseError(ref, u.error()));
  if (hash != std::string_view::npos) {
    std::string_view frag = raw.substr(hash + 1);
    auto decoded = unescape(frag, Mode::kFragment);
    if (!decoded) return fail(parseError(raw, decoded.error()));
    u->fragment = std::move(*decoded);
    u->raw_fragment = frag;
  }
  return u;
}

std::string URL::hostname() const {
  std::string_view h = host;
  // The last colon counts if a valid port follows it. "[::1]" ends in ":1]", which is none, so the
  // address stays whole and just loses its brackets below.
  if (const size_t colon = h.rfind(':');
      colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::port() const {
  std::string_view h = host;
  const size_t colon = h.rfind(':');
  if (colon == std::string_view::npos || !validOptionalPort(h.substr(colon))) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::escaped_path() const {
  if (!raw_path.empty() && validEncoded(raw_path, Mode::kPath)) {
    auto decoded = unescape(raw_path, Mode::kPath);
    // Keeps the written form while it still decodes to path, so "/a%2Fb" does not turn into
    // "/a/b". A path changed after parsing no longer matches raw_path and is escaped anew.
    if (decoded && *decoded == path) return raw_path;
  }
  if (path == "*") return "*";
  return escape(path, Mode::kPath);
}

std::string URL::string() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (has_authority) {
      out += "//";
      if (!userinfo.empty()) out += userinfo + "@";
      // Undoes the decoding in parseHost: the '%' before a zone becomes "%25" again, while
      // brackets and the port's colon stay.
      out += escape(host, Mode::kHost);
    }
    const std::string p = escaped_path();
    // Keeps a path without a leading slash from running into the host name: host "h" and path "a"
    // give "h/a".
    if (!p.empty() && p.front() != '/' && !host.empty()) out += '/';
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) {
    out += '#';
    out += validEncoded(raw_fragment, Mode::kFragment) ? raw_fragment
                                                       : escape(fragment, Mode::kFragment);
  }
  return out;
}

std::string query_escape(std::string_view s) { return escape(s, Mode::kQueryComponent); }

// A slash is escaped too, so the result stays one segment: "a/b c" becomes "a%2Fb%20c".
std::string path_escape(std::string_view s) { return escape(s, Mode::kPathSegment); }

bool is_loopback_host(std::string_view hostname) {
  std::string host = to_lower(hostname);
  if (host.ends_with('.')) host.pop_back();
  if (host == "localhost") return true;
  // inet_pton does not take a zone, so "::1%lo" is cut to "::1" first.
  if (const size_t zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4-mapped address holds its IPv4 octets in bytes 12 to 15, so byte 12 is the first one.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace harbinet::base
