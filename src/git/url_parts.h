// Taking a "scheme://authority/path?query#fragment" URL apart. The one place where this
// folder reads URLs, so that it can move to a shared reader without touching its callers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace harbinet::git {

struct URLParts {
  std::string scheme;  // lower case
  bool hasUserInfo = false;
  std::string host;  // as written, without user info and port
  std::string port;
  std::string path;  // from the first '/' after the authority; may be empty
  bool hasQuery = false;
  bool hasFragment = false;
};

// The parts of url; nothing when it has no "scheme://" or an empty scheme.
std::optional<URLParts> SplitURL(std::string_view url);

}  // namespace harbinet::git
