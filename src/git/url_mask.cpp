// Masking of credentials in URLs.
#include "git/url_mask.h"

namespace harbinet::git {

namespace {

constexpr std::string_view kSchemeEnd = "://";
constexpr std::string_view kAuthorityEnd = "/?#'\"`<> \t\r\n\f\v";
constexpr std::string_view kMask = "***";

}  // namespace

std::string MaskURLUserInfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    // An authority may end with the ':' of the next "://" (as in "a://b://u:p@h").
    size_t scheme = text.find(kSchemeEnd, pos == 0 ? 0 : pos - 1);
    if (scheme == std::string_view::npos) break;
    size_t start = scheme + kSchemeEnd.size();
    size_t end = text.find_first_of(kAuthorityEnd, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view authority = text.substr(start, end - start);
    out.append(text.substr(pos, start - pos));
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
      out.append(authority);
    } else {
      out.append(kMask);
      out.append(authority.substr(at));
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace harbinet::git
