// The wizard decision, scanning every argument: flag parsing may have stopped earlier.
#include "runner/wizard_decision.h"

#include <string_view>

namespace harbinet::runner {

std::pair<bool, bool> interactiveFlagValue(std::span<const std::string> args) {
  for (std::string_view arg : args) {
    size_t dashes = arg.find_first_not_of('-');
    if (dashes == 0) continue;
    // npos here means an empty argument or dashes alone, such as "--"; the rest is then empty and
    // the scan goes on, so a flag after "--" still counts.
    std::string_view rest = dashes == std::string_view::npos ? "" : arg.substr(dashes);
    size_t eq = rest.find('=');
    // Without '=' eq is npos and the whole rest is compared; "--interactive=1" gives dashes 2, eq
    // 11 and value "1".
    if (rest.substr(0, eq) != "interactive") continue;
    if (eq == std::string_view::npos) return {true, true};
    std::string_view value = rest.substr(eq + 1);
    return {value == "true" || value == "1", true};
  }
  return {false, false};
}

bool shouldRunInteractive(std::span<const std::string> args, bool stdinIsTTY, bool stdoutIsTTY) {
  if (!stdinIsTTY || !stdoutIsTTY) return false;
  auto [value, found] = interactiveFlagValue(args);
  if (found) return value;
  return args.empty();
}

}  // namespace harbinet::runner
