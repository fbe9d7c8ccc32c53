// Program look-up on PATH, and the checks that make a file runnable.
#include "base/look_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/os_error.h"

namespace harbinet::base {

const Error ErrNotFound("executable file not found in $PATH");

namespace {

// The name in double quotes with Go's escapes for quotes, backslashes and control bytes.
std::string quoteName(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : name) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

Error lookError(std::string_view name, Error cause) {
  return Error::withCause("exec: " + quoteName(name) + ": " + cause.message(), cause);
}

// Whether path is a regular file the runner may execute; the error says why not.
Status checkExecutable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return fail(os_error("stat", path, errno));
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
  if (!name.empty()) {
    while (true) {
      size_t colon = path_list.find(':');
      std::string_view dir = path_list.substr(0, colon);
      if (dir.starts_with('/')) {
        std::string candidate(dir);
        if (!candidate.ends_with('/')) candidate.push_back('/');
        candidate.append(name);
        if (checkExecutable(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      path_list.remove_prefix(colon + 1);
    }
  }
  return fail(lookError(name, ErrNotFound));
}

}  // namespace harbinet::base
