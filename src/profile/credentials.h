// The KEY=value credentials file kept in a profile (and, with its own header, in the
// configuration home): KELDRA_API_KEY, KELDRA_API_URL and KELDRA_WORKSPACE.
//
//   auto creds = profile::ReadCredentialsFile(store.CredentialsPath("acme"));
//   auto text = profile::RenderCredentials(creds);   // header + KEY=value lines
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "profile/profile.h"

namespace harbinet::profile {

// The three comment lines that open a profile's credentials file.
extern const std::string_view kProfileCredentialsHeader[3];

// Reads KEY=value lines: lines trimmed, blank and '#' lines skipped, lines without '='
// skipped, the key trimmed, the value trimmed and stripped of surrounding quote
// characters; only the three known keys are taken and the last occurrence wins.
Credentials ParseCredentials(std::string_view text);

// The file's credentials; a missing or unreadable file gives empty credentials.
Credentials ReadCredentialsFile(std::string_view path);

// The header lines, then KEY=value for every value that is non-empty once trimmed. A value
// holding a line break or a NUL byte is refused: it would smuggle extra lines into the file.
[[nodiscard]] base::Result<std::string> RenderCredentialLines(
    std::span<const std::string_view> header, const Credentials& creds);

// RenderCredentialLines with the profile header.
[[nodiscard]] base::Result<std::string> RenderCredentials(const Credentials& creds);

}  // namespace harbinet::profile
