// Hiding credentials that ride in URLs (https://user:token@host/...) before a text reaches
// a log line, an error or the platform.
//
//   git::MaskURLUserInfo("https://x-access-token:ghp_1@github.com/o/r.git")
//       == "https://***@github.com/o/r.git"
//   git::MaskURLUserInfo("fatal: unable to access 'https://u:p@h/r/': timeout")
//       == "fatal: unable to access 'https://***@h/r/': timeout"
//
// The whole user-info part goes, user name included: a token is often given as the user
// name alone.
#pragma once

#include <string>
#include <string_view>

namespace harbinet::git {

// The text with the user-info part of every "scheme://" URL in it replaced by "***". A
// URL's authority runs from after "://" to the first '/', '?', '#', white space or quote
// character; its user-info is everything before the last '@' in it.
std::string MaskURLUserInfo(std::string_view text);

}  // namespace harbinet::git
