// Case-insensitive matching of list rows.
#include "wizard/list_filter.h"

#include <algorithm>
#include <cctype>

namespace harbinet::wizard {

namespace {

// Searches byte by byte with both sides lowered; the unsigned char casts matter because tolower is
// undefined for negative char values.
bool containsFold(std::string_view hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
  return it != hay.end();
}

}  // namespace

bool matchesFilter(std::string_view filter, std::string_view name, std::string_view slug) {
  // The empty test is needed: searching an empty name finds nothing, even for an empty filter.
  return filter.empty() || containsFold(name, filter) || containsFold(slug, filter);
}

}  // namespace harbinet::wizard
