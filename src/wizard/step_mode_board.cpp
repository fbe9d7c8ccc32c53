// Choosing what the runner does, and the board it works.
#include <algorithm>

#include "wizard/list_filter.h"
#include "wizard/wizard.h"

namespace harbinet::wizard {

// Takes the operator from a mode to a board and on to the work directory. Choosing a mode that
// needs a board starts loadBoards, which asks for the chosen workspace's boards in the background;
// boardKey and boardView then read the stored list through visibleBoards, so they agree on which
// row is which. When fromReview_ is set, a finished choice clears it and returns to the review
// instead of going on. The helper declared here takes the filter and cursor by reference.
bool boardFilterKey(const tui::Key& key, std::string& filter, size_t& cursor, size_t rows);

bool Wizard::modeNeedsBoard() const {
  const std::string_view m = kModes[mode_.cursor].Mode;
  return m == "loop" || m == "pipeline";
}

// Up and down wrap around the mode list. Coming from the review with loop mode and no chosen
// board, enter leaves fromReview_ set and loads the boards, so boardKey is what finally returns to
// the review.
tui::Cmd Wizard::modeKey(const tui::Key& key) {
  const std::string k = key.String();
  const size_t n = std::size(kModes);
  if (k == "down" || k == "j") {
    mode_.cursor = (mode_.cursor + 1) % n;
  } else if (k == "up" || k == "k") {
    mode_.cursor = (mode_.cursor + n - 1) % n;
  } else if (k == "enter") {
    // A mode that needs a board the run does not have yet goes on to choose one.
    if (fromReview_ && (!modeNeedsBoard() || board_.chosen)) {
      fromReview_ = false;
      step_ = Step::Review;
      return {};
    }
    const std::string_view m = kModes[mode_.cursor].Mode;
    if (m == "doctor") return runDoctor();
    if (m == "discovery") {
      step_ = Step::WorkDir;
      return {};
    }
    return loadBoards();
  }
  return {};
}

std::string Wizard::modeView() const {
  std::string body;
  for (size_t i = 0; i < std::size(kModes); ++i) {
    const ModeInfo& m = kModes[i];
    std::string line =
        (i == mode_.cursor ? "› " : "  ") + std::string(m.Glyph) + " " + std::string(m.Title);
    body += (i == mode_.cursor ? theme_.Selected.Render(line) : line) + "\n    " +
            theme_.Subtle.Render(m.Description) + "\n";
  }
  body.pop_back();
  return titled("What should this runner do?", body);
}

tui::Cmd Wizard::loadBoards() {
  step_ = Step::Board;
  board_.err.clear();
  // Clears the typed text and the cursor together, since both refer to rows of the old list.
  board_.filter = {};
  board_.seq = ++seq_;
  const std::string slug = ws_.chosen ? ws_.chosen->Slug : "";
  board_.forWorkspace = slug;
  if (!deps_.LoadBoards) {
    // Without a loader the list is empty and no error is set, so the view explains how to create a
    // board.
    board_.list.clear();
    board_.loading = false;
    return {};
  }
  board_.loading = true;
  const uint64_t seq = board_.seq;
  auto load = deps_.LoadBoards;
  // The slug and number go back with either answer, which lets a reply for another workspace or an
  // older request be told apart.
  tui::Cmd work([seq, slug, load](const base::Context& ctx) -> tui::Msg {
    auto list = load(ctx, slug);
    if (!list) return boardsFailedMsg{list.error(), slug, seq};
    return boardsLoadedMsg{*list, slug, seq};
  });
  return tui::Cmd::Batch({work, spin()});
}

// Gives indices into board_.list, not copies: if just entries 1 and 4 match, row 0 is board 1 and
// row 1 is board 4.
std::vector<size_t> Wizard::visibleBoards() const {
  std::vector<size_t> rows;
  for (size_t i = 0; i < board_.list.size(); ++i) {
    if (matchesFilter(board_.filter.text, board_.list[i].Name, board_.list[i].Slug)) {
      rows.push_back(i);
    }
  }
  return rows;
}

tui::Cmd Wizard::boardKey(const tui::Key& key) {
  const std::string k = key.String();
  if (board_.loading) return {};
  if (!board_.err.empty()) return k == "r" ? loadBoards() : tui::Cmd{};
  const auto rows = visibleBoards();
  if (k == "enter") {
    if (rows.empty()) return {};
    // The cursor is clamped in case it lies past the filtered rows: cursor 5 with two rows left
    // picks row 1. The empty test above keeps rows.size() - 1 from wrapping.
    board_.chosen = board_.list[rows[std::min(board_.filter.cursor, rows.size() - 1)]];
    if (fromReview_) {
      fromReview_ = false;
      step_ = Step::Review;
      return {};
    }
    step_ = Step::WorkDir;
    return {};
  }
  boardFilterKey(key, board_.filter.text, board_.filter.cursor, rows.size());
  return {};
}

std::string Wizard::boardView() const {
  if (board_.loading) return titled("Which board?", loading("loading boards"));
  if (!board_.err.empty()) {
    return titled("Which board?", failure("Could not load your boards", board_.err,
                                          "Press r to retry, or esc to pick a different mode."));
  }
  if (board_.list.empty()) {
    const int w = std::min(width(), 100);
    return titled("Which board?",
                  "No boards in this workspace yet.\n" +
                      tui::Prose(theme_,
                                 "Create one in the Harbinet web app, then rerun this wizard. A "
                                 "board needs at least one ready card and a bound git repo "
                                 "before a runner can work it.",
                                 w));
  }
  std::string body;
  if (!board_.filter.text.empty()) {
    body += theme_.Subtle.Render("filter: ") + board_.filter.text + "\n";
  }
  const auto rows = visibleBoards();
  if (rows.empty()) {
    body += "No board matches " + board_.filter.text + "\n" +
            theme_.Subtle.Render("Backspace to widen the search.");
    return titled("Which board?", body);
  }
  // Pipeline mode shows PipelineNote beside a board; the other modes show StateNote.
  const bool pipeline = kModes[mode_.cursor].Mode == "pipeline";
  for (size_t r = 0; r < rows.size(); ++r) {
    const BoardChoice& b = board_.list[rows[r]];
    std::string line = (r == board_.filter.cursor ? "› " : "  ") + b.Name;
    const std::string& note = pipeline ? b.PipelineNote : b.StateNote;
    if (!note.empty()) line += "  " + theme_.Subtle.Render(note);
    body += (r == board_.filter.cursor ? theme_.Selected.Render(line) : line) + "\n";
  }
  // There is at least one row here, so the last character is the newline to remove.
  body.pop_back();
  return titled("Which board?", body);
}

}  // namespace harbinet::wizard
