// Verdict and framed report.
#include "doctor/report.h"

#include "tui/art.h"
#include "tui/layout.h"
#include "tui/text_fit.h"

namespace harbinet::doctor {

using tui::CheckState;

// Turns check results into a verdict, marks, a framed report and an exit status. The counts made
// here are the common base: the report's mark and the exit status both go through them, so they
// agree on what a failure is. One failed check outweighs any number of warnings, and an empty list
// counts as ready. Five passed, one warning and one failed check give "5 ok · 1 warning(s) · 1
// failed" behind the text that the runner will not run.
Verdict doctorVerdict(const std::vector<checkResult>& checks) {
  Verdict v;
  for (const checkResult& c : checks) {
    if (c.State == CheckState::Passed) ++v.OK;
    if (c.State == CheckState::Warning) ++v.Warned;
    if (c.State == CheckState::Failed) ++v.Failed;
  }
  const std::string summary = std::to_string(v.OK) + " ok · " + std::to_string(v.Warned) +
                              " warning(s) · " + std::to_string(v.Failed) + " failed";
  if (v.Failed > 0) {
    v.Text = "the runner will not run — " + summary + "; fix the failed checks above";
  } else if (v.Warned == 0) {
    v.Text = "ready — " + summary;
  } else {
    v.Text = "ready, with caveats — " + summary + "; the warnings above are usable but limited";
  }
  return v;
}

std::string_view reportMark(const std::vector<checkResult>& checks) {
  const Verdict v = doctorVerdict(checks);
  if (v.Failed > 0) return "✗";
  if (v.Warned > 0) return "!";
  return "✓";
}

std::string_view checkMark(const checkResult& check) {
  if (check.State == CheckState::Passed) return "✓";
  if (check.State == CheckState::Warning) return "!";
  return "✗";
}

std::string fixLines(const tui::Theme& theme, const std::vector<checkResult>& checks, int width) {
  std::string out;
  for (const checkResult& c : checks) {
    if (c.State == CheckState::Passed || c.Fix.empty()) continue;
    // The separator goes in front of later entries only, so the result has no stray line feed at
    // either end and is empty when there is nothing to fix. renderDoctorReport uses that emptiness
    // to leave out the gap above the fixes.
    if (!out.empty()) out += '\n';
    const std::string line = "→ " + c.Label + ": " + c.Fix;
    out += tui::renderWrapped(tui::WrapHanging(line, width, "  "), width, theme.Panel);
  }
  return out;
}

std::string renderDoctorReport(const tui::Theme& theme, const std::vector<checkResult>& checks,
                               int width) {
  // The body gets four cells less than the whole, so 76 leaves 72. Below 6 the subtraction would
  // give 1 or less, so the width is held at 2.
  const int inner = width < 6 ? 2 : width - 4;
  std::vector<tui::ChecklistItem> items;
  // The fix text is left out of the checklist because fixLines adds it underneath.
  for (const checkResult& c : checks) items.push_back({c.Label, c.State, c.Detail});
  std::string body = tui::ChecklistWrapped(theme, items, inner);
  if (std::string fixes = fixLines(theme, checks, inner); !fixes.empty()) {
    body += "\n\n" + fixes;
  }
  return tui::Banner(theme, width) + "\n\n" +
         tui::Panel(theme, "doctor — this machine", body, width) + "\n" +
         tui::StatusLine(theme, reportMark(checks), "verdict", doctorVerdict(checks).Text);
}

int exitStatus(const std::vector<checkResult>& checks) {
  // Warnings alone leave the status at 0.
  return doctorVerdict(checks).Failed > 0 ? 1 : 0;
}

}  // namespace harbinet::doctor
