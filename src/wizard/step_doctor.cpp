// The doctor inside the wizard: read-only checks of this machine.
#include "tui/text_fit.h"
#include "wizard/wizard.h"

namespace harbinet::wizard {

// Runs the machine checks in the background with the committed URL, key and chosen workspace, then
// shows the report as a checklist, the fixes and a verdict line. Starting clears the old report
// and draws a new request number from seq_, which the answer carries back; the view shows the
// loading text until a report is stored.
tui::Cmd Wizard::runDoctor() {
  step_ = Step::Doctor;
  doctor_.report.reset();
  if (!deps_.RunDoctor) {
    doctor_.running = false;
    return {};
  }
  doctor_.running = true;
  doctor_.seq = ++seq_;
  const uint64_t seq = doctor_.seq;
  auto run = deps_.RunDoctor;
  const std::string url = creds_.committedURL, key = creds_.committedKey;
  const std::string ws = ws_.chosen ? ws_.chosen->Slug : "";
  // The copy capture takes just the locals used here, so the command does not touch the wizard
  // while it runs.
  tui::Cmd work([=](const base::Context& ctx) -> tui::Msg {
    return doctorDoneMsg{run(ctx, url, key, ws), seq};
  });
  return tui::Cmd::Batch({work, spin()});
}

tui::Cmd Wizard::doctorKey(const tui::Key& key) {
  // Ignored while a run is under way, so that a second one is not started beside it.
  if (key.String() == "r" && !doctor_.running && deps_.RunDoctor) return runDoctor();
  return {};
}

std::string Wizard::doctorView() const {
  const std::string title = "Doctor — would a runner work here?";
  if (!deps_.RunDoctor) return titled(title, "Diagnostics are not wired up in this build.");
  if (doctor_.running || !doctor_.report) return titled(title, loading("checking this machine"));
  const int w = std::min(width(), 100) - 4;
  std::vector<tui::ChecklistItem> items;
  for (const auto& c : doctor_.report->Checks) items.push_back({c.Label, c.State, c.Detail});
  std::string body = tui::ChecklistWrapped(theme_, items, w);
  std::string fixes;
  for (const auto& c : doctor_.report->Checks) {
    if (c.State == tui::CheckState::Passed || c.Fix.empty()) continue;
    fixes += "\n" + tui::renderWrapped(tui::WrapHanging("→ " + c.Label + ": " + c.Fix, w, "  "), w,
                                       theme_.Subtle);
  }
  if (!fixes.empty()) body += "\n" + fixes;
  // Failures outrank warnings: one failed and three warned gives "✗".
  const std::string mark = doctor_.report->Failed > 0   ? "✗"
                           : doctor_.report->Warned > 0 ? "!"
                                                        : "✓";
  body += "\n\n" + tui::StatusLine(theme_, mark, "verdict", doctor_.report->Verdict);
  return titled(title, body);
}

}  // namespace harbinet::wizard
