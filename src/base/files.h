// Whole-file reads, atomic replacement of a file (so that a crash never leaves half a file
// and a secret is never readable by others, not even for a moment), and directory
// creation. Failures carry a PathError (base/os_error.h), so their text reads like
// "open /x/runner.yaml: no such file or directory" and is_not_exist() tells a missing
// file from other faults.
//
//   auto text = base::read_file(path);
//   if (!text && base::is_not_exist(text.error())) ...
//   auto st = base::write_file_atomic(path, bytes, {.mode = 0600, .force = true});
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace harbinet::base {

[[nodiscard]] Result<std::string> read_file(std::string_view path);

// The same, but refuses a file longer than max_bytes ("read <path>: file too large"), so
// that a file which is not what it should be (a device, a huge log) cannot exhaust memory.
[[nodiscard]] Result<std::string> read_file(std::string_view path, size_t max_bytes);

struct WriteOptions {
  // Permission bits of the written file.
  unsigned mode = 0644;
  // Set mode even when the file exists already (narrowing a wider file). Otherwise an
  // existing file keeps its permission bits and a new one gets mode less the umask.
  bool force = false;
};

// Writes `data` to a temporary file (mode 0600) beside `path`, flushes it to disk, gives it
// its final mode and renames it over `path`. A symbolic link at `path` is replaced, not
// followed. On failure the temporary file is removed and `path` is untouched.
[[nodiscard]] Status write_file_atomic(std::string_view path, std::string_view data,
                                       WriteOptions options);

// Writes `data` to a new file at `path` with `mode` (exactly, whatever the umask), never
// replacing anything there: the content goes to an owner-only temporary file beside `path`
// first, which is then moved to `path` only if nothing exists there (rename without
// replacement, or a hard link where the file system lacks it). So the file never exists
// half-written or readable by others, and two writers cannot both succeed. An existing
// `path` fails with a PathError of EEXIST (see is_exist).
[[nodiscard]] Status write_file_exclusive(std::string_view path, std::string_view data,
                                          unsigned mode);

// Whether the chain of `err` holds a PathError for something that exists already (EEXIST).
bool is_exist(const Error& err);

// Creates the directory and its missing parents with `mode` (less the umask). An
// existing directory is fine; an existing non-directory is an error.
[[nodiscard]] Status mkdir_all(std::string_view path, unsigned mode);

}  // namespace harbinet::base
