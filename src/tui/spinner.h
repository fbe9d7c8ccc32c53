// Spinner frames for work in progress: the frames of each kind and how fast they turn.
//
//   auto sp = tui::NewSpinner(tui::SpinnerKind::Dots);
//   out << sp.Frame(theme, tick) << " checking this machine";   // next frame every sp.Interval
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "tui/theme.h"

namespace harbinet::tui {

enum class SpinnerKind { Dots = 0, Pulse = 1, Orbit = 2, Bar = 3 };

struct Spinner {
  std::span<const std::string_view> Frames;
  std::chrono::nanoseconds Interval{};

  // Frame number `tick` (wrapping), in the spinner colour unless the theme is plain.
  std::string Frame(const Theme& theme, size_t tick) const;
};

// The spinner of a kind; an unknown kind gives the dots.
Spinner NewSpinner(SpinnerKind kind = SpinnerKind::Dots);

}  // namespace harbinet::tui
