// Choosing the workspace.
#include <algorithm>

#include "wizard/list_filter.h"
#include "wizard/wizard.h"

namespace harbinet::wizard {

namespace {

// Filter keys shared by the lists: typing and space add, backspace removes (the cursor back
// at the top), up and down move with wrapping. True when the key was used.
bool filterKey(const tui::Key& key, std::string& filter, size_t& cursor, size_t rows) {
  const std::string k = key.String();
  // Text is tested before the movement keys, so letters such as j and k go into the filter instead
  // of moving the cursor.
  if (key.Type == tui::KeyType::Runes && !key.Alt) {
    filter += key.Text;
    cursor = 0;
    return true;
  }
  if (k == "backspace") {
    if (!filter.empty()) {
      // Drop one whole character.
      size_t i = filter.size() - 1;
      while (i > 0 && (static_cast<unsigned char>(filter[i]) & 0xC0) == 0x80) --i;
      // Here i is at the start of the last UTF-8 character. Continuation bytes have the top bits
      // 10, so for "é" (C3 A9) the loop steps back from A9 to C3 and both bytes go.
      filter.erase(i);
    }
    cursor = 0;
    return true;
  }
  // With no rows the modulo below would divide by zero.
  if (rows == 0) return false;
  if (k == "down") {
    cursor = (cursor + 1) % rows;
    return true;
  }
  if (k == "up") {
    cursor = (cursor + rows - 1) % rows;
    return true;
  }
  return false;
}

}  // namespace

// The workspace of a loaded profile takes precedence over the one supplied with the starting
// credentials.
std::string Wizard::knownWorkspace() const {
  return !profileWorkspace_.empty() ? profileWorkspace_ : deps_.Credentials.Workspace;
}

// An empty allow list means no restriction; otherwise the slug must match an entry exactly.
bool Wizard::workspaceAllowed(const WorkspaceChoice& w) const {
  return ws_.allowed.empty() ||
         std::find(ws_.allowed.begin(), ws_.allowed.end(), w.Slug) != ws_.allowed.end();
}

// Enters the step and starts a background listing, or settles at once when there is no loader.
// Each load takes a new number from seq_, and both result messages carry it, so an answer can be
// matched to the request it belongs to.
tui::Cmd Wizard::loadWorkspaces() {
  step_ = Step::Workspace;
  ws_.err.clear();
  ws_.filter = {};
  if (!deps_.LoadWorkspaces) {
    ws_.list.clear();
    return settleWorkspaces();
  }
  ws_.loading = true;
  ws_.seq = ++seq_;
  const uint64_t seq = ws_.seq;
  // The command captures copies of the loader and the number, not the wizard, so it reports back
  // through messages without touching wizard state.
  auto load = deps_.LoadWorkspaces;
  tui::Cmd work([seq, load](const base::Context& ctx) -> tui::Msg {
    auto list = load(ctx);
    if (!list) return workspacesFailedMsg{list.error(), seq};
    return workspacesLoadedMsg{*list, seq};
  });
  return tui::Cmd::Batch({work, spin()});
}

// Skips the question when the answer is clear. A single listed workspace is taken if allowed;
// among several, only the known one is taken, if listed and allowed. An unlisted known slug is
// accepted only when there is no loader, so an empty listing from a loader leaves the step open.
tui::Cmd Wizard::settleWorkspaces() {
  const std::string known = knownWorkspace();
  if (ws_.list.size() == 1) {
    if (workspaceAllowed(ws_.list[0])) return chooseWorkspace(ws_.list[0]);
  } else if (ws_.list.size() > 1) {
    for (const auto& w : ws_.list) {
      if (w.Slug == known && workspaceAllowed(w)) return chooseWorkspace(w);
    }
  } else if (!known.empty() && !deps_.LoadWorkspaces) {
    return chooseWorkspace({known, known, known});
  }
  return {};
}

tui::Cmd Wizard::chooseWorkspace(const WorkspaceChoice& w) {
  // Picking the same slug again keeps the chosen board.
  if (!ws_.chosen || ws_.chosen->Slug != w.Slug) {
    // Boards of another workspace are no longer a choice.
    board_.chosen.reset();
    board_.list.clear();
  }
  ws_.chosen = w;
  step_ = Step::Mode;
  return {};
}

// Returns indices into ws_.list, while the filter cursor counts visible rows. With rows {1, 4} and
// cursor 1, the workspace meant is list[4].
std::vector<size_t> Wizard::visibleWorkspaces() const {
  std::vector<size_t> rows;
  for (size_t i = 0; i < ws_.list.size(); ++i) {
    if (matchesFilter(ws_.filter.text, ws_.list[i].Name, ws_.list[i].Slug)) rows.push_back(i);
  }
  return rows;
}

tui::Cmd Wizard::workspaceKey(const tui::Key& key) {
  const std::string k = key.String();
  if (ws_.loading) return {};
  // After a failed load only r does something here, and it starts a fresh load.
  if (!ws_.err.empty()) return k == "r" ? loadWorkspaces() : tui::Cmd{};
  const auto rows = visibleWorkspaces();
  if (k == "enter") {
    if (rows.empty()) return {};
    const WorkspaceChoice& w = ws_.list[rows[std::min(ws_.filter.cursor, rows.size() - 1)]];
    // A workspace that is not allowed stays visible with its warning, but enter on it does
    // nothing.
    return workspaceAllowed(w) ? chooseWorkspace(w) : tui::Cmd{};
  }
  filterKey(key, ws_.filter.text, ws_.filter.cursor, rows.size());
  return {};
}

std::string Wizard::workspaceView() const {
  if (ws_.loading) return titled("Which workspace?", loading("loading workspaces"));
  if (!ws_.err.empty()) {
    return titled("Which workspace?",
                  failure("Could not list your workspaces", ws_.err,
                          "Press r to retry, or esc to correct the backend url and key."));
  }
  if (ws_.list.empty()) return titled("Which workspace?", "No workspace is visible to this key.");
  std::string body;
  if (!ws_.filter.text.empty()) body += theme_.Subtle.Render("filter: ") + ws_.filter.text + "\n";
  const auto rows = visibleWorkspaces();
  if (rows.empty()) {
    body += "No workspace matches " + ws_.filter.text + "\n" +
            theme_.Subtle.Render("Backspace to widen the search.");
    return titled("Which workspace?", body);
  }
  for (size_t r = 0; r < rows.size(); ++r) {
    const WorkspaceChoice& w = ws_.list[rows[r]];
    std::string line = (r == ws_.filter.cursor ? "› " : "  ") + w.Name;
    if (w.Slug != w.Name) line += "  " + theme_.Subtle.Render(w.Slug);
    if (!workspaceAllowed(w)) line += "  " + theme_.Warn.Render("not allowed for this key");
    body += (r == ws_.filter.cursor ? theme_.Selected.Render(line) : line) + "\n";
  }
  body.pop_back();
  return titled("Which workspace?", body);
}

// Shared with the board list.
bool boardFilterKey(const tui::Key& key, std::string& filter, size_t& cursor, size_t rows) {
  return filterKey(key, filter, cursor, rows);
}

}  // namespace harbinet::wizard
