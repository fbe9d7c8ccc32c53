// Text cut into its lines.
//
//   base::split_lines("a\nb\n")  ==  {"a", "b", ""}
#pragma once

#include <string_view>
#include <vector>

namespace harbinet::base {

// The lines of text, without their line feeds: n line feeds make n + 1 lines (an empty text
// is one empty line). The views point into text.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace harbinet::base
