// The doctor's verdict and its framed report.
//
//   auto verdict = doctor::doctorVerdict(checks);   // verdict.Text, .Failed, .Warned
//   out << doctor::renderDoctorReport(theme, checks) << "\n";
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "doctor/check.h"
#include "tui/theme.h"

namespace harbinet::doctor {

// The report's width in cells.
inline constexpr int kReportWidth = 76;

struct Verdict {
  std::string Text{};
  int OK = 0;
  int Warned = 0;
  int Failed = 0;
};

// "the runner will not run — …" with a failed check, "ready — …" with every check ok,
// else "ready, with caveats — …".
Verdict doctorVerdict(const std::vector<checkResult>& checks);

// "✗" with a failed check, else "!" with a warning, else "✓".
std::string_view reportMark(const std::vector<checkResult>& checks);

// The mark of one check: "✓" ok, "!" warning, "✗" otherwise.
std::string_view checkMark(const checkResult& check);

// The banner, an empty line, the panel "doctor — this machine" with the checklist and the
// fix lines, and the verdict status line. No final line feed.
std::string renderDoctorReport(const tui::Theme& theme, const std::vector<checkResult>& checks,
                               int width = kReportWidth);

// "→ <label>: <fix>" for each check that is not ok and has a fix, wrapped at `width` with a
// two-blank hanging indent, joined by line feeds.
std::string fixLines(const tui::Theme& theme, const std::vector<checkResult>& checks, int width);

// 1 when a check failed, else 0.
int exitStatus(const std::vector<checkResult>& checks);

}  // namespace harbinet::doctor
