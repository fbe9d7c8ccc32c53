// The URL splitter behind remote-host and pull-request URL checks.
#include "git/url_parts.h"

#include "base/text.h"

namespace harbinet::git {

std::optional<URLParts> SplitURL(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  URLParts out;
  out.scheme = base::to_lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    out.hasFragment = true;
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    out.hasQuery = true;
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) out.path = std::string(rest.substr(slash));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.hasUserInfo = true;
    authority.remove_prefix(at + 1);
  }
  // A bracketed IPv6 literal keeps its colons.
  size_t portColon = authority.rfind(':');
  if (portColon != std::string_view::npos &&
      authority.find(']', portColon) == std::string_view::npos) {
    out.port = std::string(authority.substr(portColon + 1));
    authority = authority.substr(0, portColon);
  }
  out.host = std::string(authority);
  return out;
}

}  // namespace harbinet::git
