// Reading the counts that `git rev-list --count` prints.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace harbinet::git {

// The text as a non-negative decimal count, or nullopt when it is anything else.
inline std::optional<int> ParseCount(std::string_view text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) {
    return std::nullopt;
  }
  return n;
}

}  // namespace harbinet::git
