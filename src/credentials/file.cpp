// Reading and writing the credentials file of the configuration home.
#include "credentials/file.h"

#include "base/files.h"
#include "base/paths.h"
#include "config/locations.h"
#include "profile/credentials.h"

namespace harbinet::credentials {
namespace {

// Keeps the last working credentials in one file under the configuration home. rememberCredentials
// derives the path and hands the values to saveCredentialsFile, which renders them, creates the
// directory and writes the file, in that order. The outcome travels as a Remembered value to
// announceRememberedCredentials, which words it for the operator. A missing key or home is no
// error: nothing is saved and nothing is said.
constexpr std::string_view kHeader[8] = {
    "# Harbinet runner credentials — written by `harbinet-runner` interactive setup.",
    "# The last host, agent key and workspace that authenticated successfully.",
    "# Owner-readable only (0600) because of the key; the host and workspace are",
    "# not secrets and are stored here only to keep one file per remembered session.",
    "# Simple KEY=value lines; # starts a comment.",
    "# Read at startup with lower precedence than the environment, and higher",
    "# than runner.yaml — export any of these to override it for one run.",
    "# Deleting this file is safe: setup will offer to write it again.",
};

}  // namespace

std::string credentialsFilePath(std::string_view homeDir) {
  std::string home = config::ConfigHomeFor(homeDir);
  if (home.empty()) return "";
  return base::join(home, "credentials");
}

profile::Credentials readCredentialsFile(std::string_view path) {
  return profile::ReadCredentialsFile(path);
}

base::Status saveCredentialsFile(std::string_view path, const profile::Credentials& creds) {
  if (path.empty()) return base::fail("no credentials path: cannot locate a config home");
  // Rendering comes before any change on disk, so values that cannot be rendered leave no new
  // directory behind.
  auto text = profile::RenderCredentialLines(kHeader, creds);
  if (!text) return base::fail(base::wrap("writing " + std::string(path), text.error()));
  const std::string cleaned = base::clean(path);
  // For /a/b/credentials this creates /a/b; a bare file name or a file directly under / has no
  // directory to create.
  if (size_t slash = cleaned.rfind('/'); slash != std::string::npos && slash > 0) {
    const std::string dir = cleaned.substr(0, slash);
    if (auto made = base::mkdir_all(dir, 0700); !made) {
      return base::fail(base::wrap("creating " + dir, made.error()));
    }
  }
  if (auto st = base::write_file_atomic(path, *text, {.mode = 0600, .force = true}); !st) {
    return base::fail(base::wrap("writing " + std::string(path), st.error()));
  }
  return {};
}

Remembered rememberCredentials(std::string_view homeDir, const Credentials& creds) {
  if (creds.APIKey.empty()) return {};
  std::string path = credentialsFilePath(homeDir);
  if (path.empty()) return {};
  // Filled by position as key, URL, workspace; the compiler would not notice a swap.
  profile::Credentials values{creds.APIKey, creds.APIURL, creds.Workspace};
  if (auto st = saveCredentialsFile(path, values); !st) return {"", st};
  return {path, {}};
}

void announceRememberedCredentials(const Remembered& remembered, std::ostream& err) {
  // Status is tested before Path, because a failed save also has an empty Path and its warning
  // would be lost.
  if (!remembered.Status) {
    err << "warning: could not remember your credentials: " << remembered.Status.error().message()
        << "\n";
    return;
  }
  if (remembered.Path.empty()) return;
  err << "remembered host + key + workspace in " << remembered.Path
      << " (owner-only) — next launch prefills them\n";
}

}  // namespace harbinet::credentials
