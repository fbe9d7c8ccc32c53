// The credentials file in the configuration home: the last host, agent key and workspace that
// authenticated, so that the next start prefills them. It holds the key, so it is owner-only
// (0600) from the moment it exists, in a directory only the owner may enter.
//
//   auto [path, st] = credentials::rememberCredentials(home, creds);
//   credentials::announceRememberedCredentials(path, st, std::cerr);
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "credentials/resolve.h"
#include "profile/profile.h"

namespace harbinet::credentials {

// <configuration home>/credentials for this home directory; "" when no home is known.
std::string credentialsFilePath(std::string_view homeDir);

// The file's three values; a missing or unreadable file reads as empty.
profile::Credentials readCredentialsFile(std::string_view path);

// Writes the header and a KEY=value line for each non-empty value. The directory is created
// 0700; the file is written to an owner-only temporary file and renamed into place, so it is
// never readable by others, not even while it is written. Errors: "no credentials path:
// cannot locate a config home", "creating <dir>: ...", "writing <path>: ...".
[[nodiscard]] base::Status saveCredentialsFile(std::string_view path,
                                               const profile::Credentials& creds);

struct Remembered {
  // The file written; "" when nothing was saved.
  std::string Path{};
  base::Status Status{};
};

// Saves URL, key and workspace when there is a key and a credentials-file location;
// otherwise does nothing.
Remembered rememberCredentials(std::string_view homeDir, const Credentials& creds);

// Tells the operator what rememberCredentials did: a warning on failure, the path on
// success, nothing when nothing was saved.
void announceRememberedCredentials(const Remembered& remembered, std::ostream& err);

}  // namespace harbinet::credentials
