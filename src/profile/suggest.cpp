// Suggesting a free profile name from the credentials: the workspace and the first label
// of the platform's host, numbered when that name is taken.
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "base/os_error.h"
#include "base/paths.h"
#include "base/text.h"
#include "profile/profile.h"

namespace harbinet::profile {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// ":digits", or nothing at all.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// A host decoded from its escapes, refusing the characters a URL host may not hold. Only
// bytes of non-ASCII characters and "%25" may be escaped in a host; anything else would
// let an escape smuggle in a character that is refused when written plainly.
std::optional<std::string> unescapeHost(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      if (unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 2;
      continue;
    }
    const bool allowed =
        static_cast<unsigned char>(c) >= 0x80 || isAlpha(c) || isDigit(c) ||
        std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
    if (!allowed) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

bool validUserinfo(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      continue;
    }
    if (!isAlpha(c) && !isDigit(c) &&
        std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The host of a URL without its port and brackets, as a standard URL parser finds it
// (scheme-relative "//host" included); "" when the URL has no host or does not parse.
std::string urlHost(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "";
  }
  url = url.substr(0, url.find('#'));
  bool hasScheme = false;
  std::string_view rest = url;
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return "";  // a scheme cannot be empty
      hasScheme = true;
      rest = url.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with("//") || (!hasScheme && rest.starts_with("///"))) return "";
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!validUserinfo(authority.substr(0, at))) return "";
    authority = authority.substr(at + 1);
  }
  if (authority.starts_with('[')) {
    size_t close = authority.rfind(']');
    if (close == std::string_view::npos || !validOptionalPort(authority.substr(close + 1))) {
      return "";
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(authority.substr(colon))) return "";
  }
  auto host = unescapeHost(authority);
  if (!host) return "";
  // Without the port, then without the brackets of an IPv6 literal.
  if (size_t colon = host->rfind(':');
      colon != std::string::npos && validOptionalPort(std::string_view(*host).substr(colon))) {
    host->resize(colon);
  }
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  return *host;
}

}  // namespace

base::Result<std::string> Store::SuggestName(const Credentials& creds) const {
  const std::string host = urlHost(creds.APIURL);
  const std::string label = host.substr(0, host.find('.'));
  const std::string baseName = label.empty() ? creds.Workspace : creds.Workspace + "@" + label;
  // Far more than anyone keeps; the bound only guarantees that the search ends.
  constexpr int kMaxSuffix = 10000;
  for (int n = 1; n <= kMaxSuffix; ++n) {
    std::string candidate = n == 1 ? baseName : baseName + "-" + std::to_string(n);
    const std::string path = base::join(profilesDir(), candidate);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) continue;
    // ENOTDIR: profiles/ is not a directory, so nothing can be in the way of this name.
    if (errno == ENOENT || errno == ENOTDIR) return candidate;
    return base::fail(base::os_error("stat", path, errno));
  }
  return base::fail("no free profile name for " + base::quote(baseName));
}

}  // namespace harbinet::profile
