// Choosing the work directory.
#include <algorithm>

#include "base/text.h"
#include "wizard/answers.h"
#include "wizard/wizard.h"

namespace harbinet::wizard {

namespace {

// Offers a list of directories, with one extra row for typing a path, and commits the chosen one
// after validation. buildWorkDirRows fills the rows and resets the editor before the step can be
// used; the key handler then moves, edits or commits, and the view draws the same state. A typed
// path is not committed straight away: it becomes the first row, under the cursor, and a further
// enter validates it. Control then goes to the provider step, or back to the review when the visit
// began there.
constexpr std::string_view kPresets[] = {"~/harbinet-runner/repos", "/tmp/harbinet-runner"};
constexpr std::string_view kCustomRow = "enter a custom path…";

}  // namespace

// The presets are shown and committed as real paths: "~" is expanded here, once, so the
// directory that is checked, shown and written is the one the runner will use. Without a
// home directory a "~" preset is not offered (it would name a directory called "~").
void Wizard::buildWorkDirRows(const std::string& preferred) {
  workdir_.rows.clear();
  // Skips empty paths and exact duplicates, so a preferred path equal to an expanded preset
  // appears once, in the earlier position.
  auto add = [&](std::string path) {
    if (path.empty()) return;
    if (std::find(workdir_.rows.begin(), workdir_.rows.end(), path) == workdir_.rows.end()) {
      workdir_.rows.push_back(std::move(path));
    }
  };
  // Added first, so that a preferred path is the row under the cursor when the step opens.
  add(expandHome(preferred, deps_.HomeDir));
  for (std::string_view p : kPresets) {
    if (p.starts_with("~") && deps_.HomeDir.empty()) continue;
    add(expandHome(p, deps_.HomeDir));
  }
  workdir_.cursor = 0;
  workdir_.editing = false;
  workdir_.editor = {};
  workdir_.editor.CharLimit = 512;
  workdir_.editor.Placeholder = "/absolute/path/for/clones";
  workdir_.err.clear();
}

tui::Cmd Wizard::workDirKey(const tui::Key& key) {
  const std::string k = key.String();
  // The cursor may equal rows.size(): with 3 paths n is 4, and index 3 is the custom row.
  const size_t n = workdir_.rows.size() + 1;  // the custom row last
  if (workdir_.editing) {
    if (k == "esc") {
      workdir_.editing = false;
      return {};
    }
    if (k == "enter") {
      std::string path(base::trim_space(workdir_.editor.Value()));
      if (path.empty()) return {};
      // A typed "~" is expanded in the same way as the presets, so the rows hold real paths.
      path = expandHome(path, deps_.HomeDir);
      workdir_.rows.insert(workdir_.rows.begin(), path);
      workdir_.cursor = 0;
      workdir_.editing = false;
      return {};
    }
    workdir_.editor.Update(key);
    return {};
  }
  const bool onCustom = workdir_.cursor == workdir_.rows.size();
  if (k == "j" || k == "down") {
    workdir_.cursor = (workdir_.cursor + 1) % n;
  } else if (k == "k" || k == "up") {
    workdir_.cursor = (workdir_.cursor + n - 1) % n;
  } else if (k == "e" || (k == "enter" && onCustom)) {
    workdir_.editing = true;
    // Editing an existing row starts from its path, while the custom row starts with an empty
    // field.
    workdir_.editor.SetValue(onCustom ? "" : workdir_.rows[workdir_.cursor]);
    workdir_.err.clear();
  } else if (k == "enter") {
    // Enter on the custom row was handled by the branch above, so the cursor is a valid index
    // here.
    const std::string path(base::trim_space(workdir_.rows[workdir_.cursor]));
    if (path.empty()) {
      workdir_.err = "choose a directory before continuing";
      return {};
    }
    if (deps_.ValidateWorkDir) {
      if (auto st = deps_.ValidateWorkDir(path); !st) {
        workdir_.err = st.error().message();
        return {};
      }
    }
    workdir_.err.clear();
    workdir_.committed = path;
    if (fromReview_) {
      fromReview_ = false;
      step_ = Step::Review;
      return {};
    }
    step_ = Step::Provider;
    // A field index left from an earlier visit could exceed the current field count, since that
    // changes with mode and board, so focus restarts at 0.
    provider_.field = 0;
    provider_.err.clear();
  }
  return {};
}

std::string Wizard::workDirView() const {
  std::string body;
  // The bound is inclusive so that the last pass draws the custom row.
  for (size_t i = 0; i <= workdir_.rows.size(); ++i) {
    const bool at = i == workdir_.cursor;
    std::string line = (at ? "› " : "  ") +
                       (i < workdir_.rows.size() ? workdir_.rows[i] : std::string(kCustomRow));
    body += (at ? theme_.Selected.Render(line) : line) + "\n";
  }
  // The custom row guarantees at least one line, so there is a final newline to remove.
  body.pop_back();
  if (workdir_.editing) body += "\n\npath\n  " + workdir_.editor.View(theme_, true);
  if (!workdir_.err.empty()) body += "\n\n" + theme_.Error.Render("✗ " + workdir_.err);
  return titled("Where should the runner work?", body);
}

}  // namespace harbinet::wizard
