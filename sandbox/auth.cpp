// Bearer-key lookup.
#include "sandbox/auth.h"

#include <string_view>

namespace harbinet::sandbox {

namespace {

// Turns the Authorization header of a request into a Caller, or into a 401 reply that carries a
// WWW-Authenticate header. authenticate() trims the header, compares the scheme without regard to
// case and looks up the rest in the given Identity. A missing or malformed header is answered "Not
// authenticated", a key without an owner "Invalid API key".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Reply unauthorized(std::string_view detail) {
  Reply r = errorReply(401, detail);
  r.headers.emplace_back("WWW-Authenticate", "Bearer");
  return r;
}

}  // namespace

std::expected<Caller, Reply> authenticate(const httplib::Request& req, const Identity& identity) {
  if (!req.has_header("Authorization")) return std::unexpected(unauthorized("Not authenticated"));
  std::string header = req.get_header_value("Authorization");
  // value and key are views into header, which therefore has to stay a named local that outlives
  // them.
  std::string_view value = trim(header);
  constexpr std::string_view kScheme = "bearer";
  // The length is tested first so that value[6] exists: "Bearer" alone fails here, and "BearerX"
  // fails the separator test.
  if (value.size() <= kScheme.size() ||
      !equalsIgnoringCase(value.substr(0, kScheme.size()), kScheme) ||
      (value[kScheme.size()] != ' ' && value[kScheme.size()] != '\t')) {
    return std::unexpected(unauthorized("Not authenticated"));
  }
  std::string_view key = trim(value.substr(kScheme.size()));
  if (key.empty()) return std::unexpected(unauthorized("Not authenticated"));
  const KeyOwner* owner = identity.owner(key);
  if (owner == nullptr) return std::unexpected(unauthorized("Invalid API key"));
  return Caller{.user_id = owner->user_id, .agent_id = owner->agent_id};
}

}  // namespace harbinet::sandbox
