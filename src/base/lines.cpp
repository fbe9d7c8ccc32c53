/*
 * Scans the text once from line feed to line feed; what follows the last one, even when empty,
 * becomes the final line.
 */
#include "base/lines.h"

namespace harbinet::base {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace harbinet::base
