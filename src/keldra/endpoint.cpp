// Building request URLs from path patterns, identifiers and queries.
#include "keldra/endpoint.h"

#include <algorithm>

#include "base/text.h"
#include "keldra/client.h"

namespace harbinet::keldra {

const base::Error ErrUnsafePathID("identifier would change the request's path");

namespace {

// The cast matters where char is signed: a byte such as 0xC3 would be negative, fall below 0x20
// and make non-ASCII identifiers count as control characters.
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Why id cannot stand in a path segment, or "" when it can.
std::string unsafeReason(std::string_view id) {
  // Only the whole identifier counts; "..a" or "v1.2" passes.
  if (id == "." || id == "..") return "it is " + base::quote(id);
  for (char c : id) {
    if (c == '/' || c == '?' || c == '#' || c == '%') {
      return "it holds " + base::quote(std::string_view(&c, 1));
    }
  }
  if (std::ranges::any_of(id, isControl)) return "it holds a control character";
  return "";
}

// The bytes a path segment may hold as they are, per RFC 3986's pchar; everything else is
// percent-encoded.
bool segmentChar(char c) {
  // Explicit ranges keep the answer independent of the locale, which isalnum is not.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

std::string escapeSegment(std::string_view id) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : id) {
    if (segmentChar(ch)) {
      out += ch;
      continue;
    }
    // Unsigned, so the shift gives an index from 0 to 15. The byte 0xC3 becomes "%C3", and a
    // two-byte character becomes two such triples.
    const auto c = static_cast<unsigned char>(ch);
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

}  // namespace

// Only the value is escaped; the key is written as given, so it must already be fit for a query.
Query& Query::add(std::string_view key, std::string_view value) {
  params_.emplace_back(std::string(key), base::query_escape(value));
  return *this;
}

std::string Query::text() const {
  std::string out;
  for (const auto& [key, value] : params_) {
    out += out.empty() ? '?' : '&';
    out += key;
    out += '=';
    out += value;
  }
  return out;
}

base::Result<std::string> endpoint(std::string_view baseURL, std::string_view op,
                                   std::string_view pattern, std::initializer_list<PathID> ids,
                                   const Query& query) {
  std::string path;
  auto next = ids.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    // At the last character substr yields a single character, so there is no read past the end.
    // Once the identifiers run out, a further "{}" is copied literally.
    if (pattern.substr(i, 2) != "{}" || next == ids.end()) {
      path += pattern[i];
      continue;
    }
    if (std::string why = unsafeReason(next->value); !why.empty()) {
      return base::fail(
          base::Error::withCause(std::string(op) + ": refusing " + std::string(next->what) + " " +
                                     base::quote(next->value) + " in the URL path: " + why,
                                 ErrUnsafePathID));
    }
    path += escapeSegment(next->value);
    ++next;
    // Steps over the "}"; the loop's own increment steps over the "{".
    ++i;
  }
  std::string url = std::string(baseURL) + path + query.text();
  // Checked on the assembled URL, because a blank identifier passes unsafeReason and shows only as
  // two adjacent slashes.
  if (auto st = refuseEmptyPathSegment(url); !st) {
    return base::fail(base::wrap(op, st.error()));
  }
  return url;
}

}  // namespace harbinet::keldra
