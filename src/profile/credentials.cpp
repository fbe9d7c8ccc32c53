// Reading and rendering the KEY=value credentials format.
#include "profile/credentials.h"

#include "base/files.h"
#include "base/text.h"

namespace harbinet::profile {

// Converts between credentials text and the Credentials struct. ParseCredentials walks the text
// line by line, and RenderCredentialLines writes the same three keys back beneath a header. The
// header lines start with '#', so the parser skips them when the file is read again.
const std::string_view kProfileCredentialsHeader[3] = {
    "# Harbinet runner profile credentials \u2014 written by `harbinet-runner`.",
    "# Simple KEY=value lines; # starts a comment. Owner-readable only (0600)",
    "# because of the key. Deleting the profile directory removes it safely.",
};

namespace {

constexpr std::string_view kAPIKey = "KELDRA_API_KEY";
constexpr std::string_view kAPIURL = "KELDRA_API_URL";
constexpr std::string_view kWorkspace = "KELDRA_WORKSPACE";

// Every leading and trailing character found in the cut set.
std::string_view trimChars(std::string_view s, std::string_view cutset) {
  size_t b = s.find_first_not_of(cutset);
  // An empty string, or one made only of cut characters, has nothing left to keep.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(cutset) - b + 1);
}

}  // namespace

Credentials ParseCredentials(std::string_view text) {
  Credentials creds;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = base::trim_space(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    // Only the first '=' separates, so a value may contain more: "A=b=c" gives key "A" and value
    // "b=c".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = base::trim_space(line.substr(0, eq));
    // Quotes need not pair up: "'abc'", 'abc and abc" all give abc. Spaces inside the quotes stay,
    // as trimming comes first.
    std::string_view value = trimChars(base::trim_space(line.substr(eq + 1)), "\"'");
    if (key == kAPIKey) creds.APIKey = value;
    if (key == kAPIURL) creds.APIURL = value;
    if (key == kWorkspace) creds.Workspace = value;
  }
  return creds;
}

Credentials ReadCredentialsFile(std::string_view path) {
  // Three short lines and a header; anything far larger is not a credentials file.
  constexpr size_t kMaxFileBytes = 1 << 20;
  auto text = base::read_file(path, kMaxFileBytes);
  if (!text) return {};
  return ParseCredentials(*text);
}

base::Result<std::string> RenderCredentialLines(std::span<const std::string_view> header,
                                                const Credentials& creds) {
  std::string out;
  for (std::string_view line : header) out.append(line).push_back('\n');
  // Pointers avoid copying the strings, and the array fixes the order of the output lines.
  const std::pair<std::string_view, const std::string*> entries[] = {
      {kAPIKey, &creds.APIKey}, {kAPIURL, &creds.APIURL}, {kWorkspace, &creds.Workspace}};
  for (const auto& [key, raw] : entries) {
    std::string_view value = base::trim_space(*raw);
    // Leaving the line out loses nothing, because ParseCredentials gives an empty value for a
    // missing key.
    if (value.empty()) continue;
    // The explicit length of 3 is needed: without it the view would end at the NUL and that byte
    // would not be searched for.
    if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
      // The value itself stays out of the message: it may be the key.
      return base::fail("credentials: the value of " + std::string(key) +
                        " holds a line break or NUL byte");
    }
    out.append(key).append("=").append(value).push_back('\n');
  }
  return out;
}

base::Result<std::string> RenderCredentials(const Credentials& creds) {
  return RenderCredentialLines(kProfileCredentialsHeader, creds);
}

}  // namespace harbinet::profile
