// Errno descriptions and operation errors in Go's wording.
#include "base/os_error.h"

#include <cctype>
#include <cstring>

namespace harbinet::base {

std::string errno_text(int err) {
  // strerrordesc_np is thread-safe and, unlike strerror, never depends on the locale.
  const char* desc = strerrordesc_np(err);
  if (desc == nullptr) return "errno " + std::to_string(err);
  std::string text(desc);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error os_error(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) text.append(" ").append(path);
  text.append(": ").append(errno_text(err));
  return Error(std::move(text));
}

}  // namespace harbinet::base
