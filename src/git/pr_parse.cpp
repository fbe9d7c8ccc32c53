// Reading what `gh` prints (pull-request status, open pull requests, the URL in its
// "already exists" message) and the pieces of remote and pull-request URLs.
#include <algorithm>
#include <charconv>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "git/gh.h"
#include "git/url_mask.h"

namespace harbinet::git {

namespace {

struct wireStatus {
  std::string state;
  std::string mergeStateStatus;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&wireStatus::state, "state"),
                              field(&wireStatus::mergeStateStatus, "mergeStateStatus"));
  }
};

struct wireFile {
  std::string path;
  static constexpr auto json_fields() {
    return base::json::fields(base::json::field(&wireFile::path, "path"));
  }
};

struct wirePR {
  int number = 0;
  std::string headRefName;
  std::vector<wireFile> files;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&wirePR::number, "number"),
                              field(&wirePR::headRefName, "headRefName"),
                              field(&wirePR::files, "files"));
  }
};

std::vector<std::string_view> splitSlash(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t slash = s.find('/');
    parts.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return parts;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// GitHub's owner and repository names: letters, digits, '-', '_' and '.', and never a
// path step of its own.
bool isNamePart(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  return std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

}  // namespace

std::string extractExistingPRURL(std::string_view text) {
  size_t marker = text.find("already exists:");
  if (marker == std::string_view::npos) return "";
  std::string_view rest = text.substr(marker + std::string_view("already exists:").size());
  size_t start = rest.find("https://");
  if (start == std::string_view::npos) return "";
  rest.remove_prefix(start);
  rest = rest.substr(0, rest.find_first_of(" \t\n\r"));
  return std::string(base::trim_space(rest));
}

base::Result<PRStatus> parsePRStatus(std::string_view json, std::string_view url) {
  auto wire = base::json::decode<wireStatus>(json);
  if (!wire) return base::fail(base::wrap("parsing PR status " + std::string(url), wire.error()));
  return PRStatus{.State = std::move(wire->state),
                  .MergeStateStatus = std::move(wire->mergeStateStatus)};
}

base::Result<std::vector<PullRequestFiles>> parseOpenPRList(std::string_view json) {
  auto wire = base::json::decode<std::vector<wirePR>>(json);
  if (!wire) return base::fail(base::wrap("parsing open PR list", wire.error()));
  std::vector<PullRequestFiles> out;
  out.reserve(wire->size());
  for (auto& pr : *wire) {
    PullRequestFiles entry{.Number = pr.number, .HeadRefName = std::move(pr.headRefName)};
    entry.Files.reserve(pr.files.size());
    for (auto& f : pr.files) entry.Files.push_back(std::move(f.path));
    out.push_back(std::move(entry));
  }
  return out;
}

base::Result<std::string> OwnerRepoFromURL(std::string_view raw) {
  std::string_view s = raw;
  if (s.size() > 3 && s.ends_with(".git")) s.remove_suffix(4);
  std::string_view candidate;
  if (size_t scheme = s.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = s.substr(scheme + 3);
    if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
      candidate = rest.substr(slash + 1);
    }
  } else if (size_t colon = s.find(':'); colon != std::string_view::npos) {
    if (s.substr(0, colon).find('/') == std::string_view::npos) candidate = s.substr(colon + 1);
  }
  if (candidate.empty()) {
    return base::fail("cannot parse owner/repo from remote URL " +
                      base::quote(MaskURLUserInfo(raw)));
  }
  auto parts = splitSlash(candidate);
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
    return base::fail("remote URL " + base::quote(MaskURLUserInfo(raw)) +
                      " does not have owner/repo shape (got " +
                      base::quote(MaskURLUserInfo(candidate)) + ")");
  }
  return std::string(candidate);
}

std::string RemoteHost(std::string_view raw) {
  if (raw.find("://") != std::string_view::npos) {
    auto u = base::parse_url(raw);
    return u ? u->hostname() : "";
  }
  // scp-like "[user@]host:path": a colon before any slash.
  size_t colon = raw.find(':');
  if (colon == std::string_view::npos || raw.substr(0, colon).find('/') != std::string_view::npos) {
    return "";
  }
  std::string_view host = raw.substr(0, colon);
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  return std::string(host);
}

std::optional<PullRequestURL> ParsePullRequestURL(std::string_view url) {
  // User info, a query and a fragment have no place in a pull request's address, even
  // empty ones.
  if (url.find_first_of("@?#") != std::string_view::npos) return std::nullopt;
  auto u = base::parse_url(url);
  if (!u || u->scheme != "https" || !u->has_authority || !u->opaque.empty()) return std::nullopt;
  const std::string host = u->hostname();
  if (host.empty() || !std::ranges::all_of(host, isHostChar)) return std::nullopt;
  std::string_view path = u->raw_path;
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  if (path.ends_with('/')) path.remove_suffix(1);
  auto seg = splitSlash(path);
  if (seg.size() != 4 || !isNamePart(seg[0]) || !isNamePart(seg[1]) || seg[2] != "pull" ||
      !allDigits(seg[3])) {
    return std::nullopt;
  }
  int number = 0;
  auto [end, ec] = std::from_chars(seg[3].data(), seg[3].data() + seg[3].size(), number);
  if (ec != std::errc() || number <= 0) return std::nullopt;
  return PullRequestURL{
      .host = host, .owner = std::string(seg[0]), .repo = std::string(seg[1]), .number = number};
}

}  // namespace harbinet::git
