// Program look-up on PATH, and the checks that make a file runnable.
#include "base/look_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/os_error.h"
#include "base/text.h"

namespace harbinet::base {

const Error ErrNotFound("executable file not found in $PATH");

namespace {

// Keeps the cause in the error chain as well as in the text, so callers can still test for
// ErrNotFound with base::is.
Error lookError(std::string_view name, Error cause) {
  return Error::withCause("exec: " + quote(name) + ": " + cause.message(), cause);
}

// Whether path is a regular file the runner may execute; the error says why not.
Status checkExecutable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return fail(os_error("stat", path, errno));
  // stat follows symbolic links, so a link to a program passes. AT_EACCESS checks against the
  // effective user and group, not the real ones. A directory gets the same "permission denied" as
  // a file without execute permission.
  if (!S_ISREG(st.st_mode) || faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
    return fail(Error(errno_text(EACCES)));
  }
  return {};
}

}  // namespace

Result<std::string> look_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  return look_path(name, path != nullptr ? path : "");
}

Result<std::string> look_path(std::string_view name, std::string_view path_list) {
  if (name.find('/') != std::string_view::npos) {
    std::string file(name);
    if (auto st = checkExecutable(file); !st) return fail(lookError(name, st.error()));
    return file;
  }
  // An empty name would make each candidate the directory itself, so it skips the search and ends
  // as ErrNotFound.
  if (!name.empty()) {
    while (true) {
      size_t colon = path_list.find(':');
      // Without a colon the count is npos, which takes the whole rest as the last entry.
      std::string_view dir = path_list.substr(0, colon);
      if (dir.starts_with('/')) {
        std::string candidate(dir);
        if (!candidate.ends_with('/')) candidate.push_back('/');
        candidate.append(name);
        // The reason for a rejected candidate is dropped and the search moves on.
        if (checkExecutable(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      path_list.remove_prefix(colon + 1);
    }
  }
  return fail(lookError(name, ErrNotFound));
}

}  // namespace harbinet::base
