// The typed filter of the workspace and board lists: rows whose name or slug contain the
// text, ignoring case.
#pragma once

#include <string>
#include <string_view>

namespace harbinet::wizard {

// Whether the name or the slug contains the filter, ignoring ASCII case; an empty filter
// matches every row.
bool matchesFilter(std::string_view filter, std::string_view name, std::string_view slug);

}  // namespace harbinet::wizard
