// File operations shared by the configuration and the profile store: whole-file reads,
// atomic replacement of a file (so that a crash never leaves half a file and a secret is
// never readable by others, not even for a moment), and directory creation. Failures are
// PathError values whose text reads like "open /x/runner.yaml: no such file or directory".
//
//   auto text = config::ReadFile(path);
//   if (!text && config::IsNotExist(text.error())) ...
//   auto st = config::WriteFileAtomic(path, bytes, {.Mode = 0600, .Force = true});
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace harbinet::config {

// A failed system call on a path; the payload of the errors made here.
struct PathError {
  std::string Op;    // "open", "read", "mkdir", "rename", ...
  std::string Path;  // the path the operation was about
  int Errno = 0;

  std::string message() const;
};

// A PathError as an Error (text "op path: reason").
base::Error MakePathError(std::string_view op, std::string_view path, int err);

// Whether the chain of `err` holds a PathError for a path that does not exist.
bool IsNotExist(const base::Error& err);

// The operating system's text for an errno value, in lower case as Go prints it.
std::string ErrnoText(int err);

[[nodiscard]] base::Result<std::string> ReadFile(std::string_view path);

struct WriteOptions {
  // Permission bits of the written file.
  unsigned Mode = 0644;
  // Set Mode even when the file exists already (narrowing a wider file). Otherwise an
  // existing file keeps its permission bits and a new one gets Mode less the umask.
  bool Force = false;
};

// Writes `data` to a temporary file (mode 0600) beside `path`, flushes it to disk, gives it
// its final mode and renames it over `path`. A symbolic link at `path` is replaced, not
// followed. On failure the temporary file is removed and `path` is untouched.
[[nodiscard]] base::Status WriteFileAtomic(std::string_view path, std::string_view data,
                                           WriteOptions options);

// Creates the directory and its missing parents with `mode` (less the umask). An
// existing directory is fine; an existing non-directory is an error.
[[nodiscard]] base::Status MkdirAll(std::string_view path, unsigned mode);

}  // namespace harbinet::config
