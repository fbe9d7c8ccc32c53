// Spinner frame sets and rates.
#include "tui/spinner.h"

namespace harbinet::tui {
namespace {

using namespace std::chrono_literals;

// The frame tables have static storage, so the span in a returned Spinner stays valid for the
// whole run; the caller owns the tick count and asks for one frame at a time.
constexpr std::string_view kDots[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr std::string_view kPulse[] = {"░", "▒", "▓", "█", "▓", "▒"};
constexpr std::string_view kOrbit[] = {"⠈", "⠐", "⠠", "⢀", "⡀", "⠄", "⠂", "⠁"};
constexpr std::string_view kBar[] = {"|", "/", "-", "\\"};

}  // namespace

std::string Spinner::Frame(const Theme& theme, size_t tick) const {
  // A default-made Spinner has no frames, and the modulo below would divide by zero.
  if (Frames.empty()) return "";
  // With ten dots, tick 23 shows frame 3.
  return theme.Spinner.Render(Frames[tick % Frames.size()]);
}

Spinner NewSpinner(SpinnerKind kind) {
  switch (kind) {
    case SpinnerKind::Pulse:
      return {kPulse, 125ms};
    case SpinnerKind::Orbit:
      return {kOrbit, 100ms};
    case SpinnerKind::Bar:
      return {kBar, 125ms};
    case SpinnerKind::Dots:
      break;
  }
  return {kDots, 83'333'333ns};
}

}  // namespace harbinet::tui
