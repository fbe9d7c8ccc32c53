// The printable-rune test behind quote(), from a generated table of Unicode ranges.
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/utf8.h"

namespace harbinet::base {
namespace {

struct RuneRange {
  uint32_t lo;
  uint32_t hi;
};

constexpr RuneRange kPrintable[] = {
#include "base/unicode_print_table.inc"
};

}  // namespace

bool is_print(char32_t r) {
  const auto code = static_cast<uint32_t>(r);
  // Most text is ASCII; answer it without the search.
  if (code < 0x80) return code >= 0x20 && code < 0x7F;
  const auto* it =
      std::upper_bound(std::begin(kPrintable), std::end(kPrintable), code,
                       [](uint32_t c, const RuneRange& range) { return c < range.lo; });
  if (it == std::begin(kPrintable)) return false;
  return code <= std::prev(it)->hi;
}

}  // namespace harbinet::base
