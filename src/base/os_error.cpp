// Errno descriptions and operation errors in Go's wording.
#include "base/os_error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace harbinet::base {

std::string errno_text(int err) {
  // strerrordesc_np is thread-safe and, unlike strerror, never depends on the locale.
  const char* desc = strerrordesc_np(err);
  if (desc == nullptr) return "errno " + std::to_string(err);
  std::string text(desc);
  // glibc capitalises the first word ("No such file or directory"); an acronym such as
  // "RFS" stays as it is, which is also how Go spells it.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string PathError::message() const {
  std::string text = op;
  if (!path.empty()) text.append(" ").append(path);
  text.append(": ").append(errno_text(errnum));
  return text;
}

Error os_error(std::string_view op, std::string_view path, int err) {
  return Error::of(PathError{std::string(op), std::string(path), err});
}

bool is_not_exist(const Error& err) {
  const PathError* pe = as<PathError>(err);
  return pe != nullptr && pe->errnum == ENOENT;
}

}  // namespace harbinet::base
