// The last look before launch: the answers with their owners, saving, and the launch check.
#include <algorithm>

#include "base/text.h"
#include "wizard/wizard.h"

namespace harbinet::wizard {

namespace {

// Shows the collected answers, lets them be reopened, and ends the wizard once the launch check
// passes. reviewRows builds the rows afresh from Result() and pairs each with the step that owns
// it; the view numbers them and the key handler reads the number keys against the same order.
// Picking a row sets fromReview_, which the work directory and provider steps read to come back
// here after a commit. Enter may first ask about overwriting a stored profile, and then launch()
// runs the validator and quits.
std::string dollars(double v) { return "$" + base::format_fixed2(v); }

}  // namespace

// Clearing fromReview_ ends a detour that started from a review row, so later commits follow the
// normal step order.
tui::Cmd Wizard::toReview() {
  step_ = Step::Review;
  fromReview_ = false;
  return {};
}

// Some rows are optional, so the numbers shift with the answers: the work directory is row 2
// without a board and row 3 with one. Code that maps a number to a row has to go through this
// list.
std::vector<Wizard::ReviewRow> Wizard::reviewRows() const {
  const wizard::Result r = Result();
  std::vector<ReviewRow> rows;
  rows.push_back({"mode", r.Mode, Step::Mode});
  if (!r.BoardName.empty()) rows.push_back({"board", r.BoardName, Step::Board});
  rows.push_back({"work dir", r.WorkDir, Step::WorkDir});
  if (r.Mode != "doctor") {
    const bool pinned = boardPin() == Pin::Agent;
    rows.push_back({"agent", r.Provider + (pinned ? " (board)" : ""), Step::Provider});
    rows.push_back({"model", r.Model + (pinned ? " (board)" : ""), Step::Provider});
    std::string budget = dollars(r.BudgetUSD);
    if (pinned) {
      // The session gets the lower of the two amounts: a ceiling of 10 on a board with a loop
      // budget of 4 shows $10.00 and an effective $4.00.
      budget +=
          " ceiling · effective " + dollars(std::min(r.BudgetUSD, board_.chosen->LoopBudgetUSD));
    }
    rows.push_back({"budget", budget, Step::Provider});
    if (r.Mode == "loop") {
      rows.push_back({"on loop off", r.KeepAlive ? "wait for re-enable" : "exit", Step::Provider});
    }
  }
  // A decision made in the MCP step comes before a path already in the result. With neither a
  // decision nor a path the row is left out.
  if (mcp_.decided && !mcp_.write) {
    // The fourth value sets Warn, which makes reviewView draw the text in the warning style.
    rows.push_back({"mcp config", "skipped — loop mode will fail without it", Step::MCP, true});
  } else if (mcp_.decided) {
    rows.push_back({"mcp config", "will write " + mcp_.decidedPath, Step::MCP});
  } else if (!r.MCPConfigPath.empty()) {
    rows.push_back({"mcp config", r.MCPConfigPath, Step::MCP});
  }
  rows.push_back({"backend", r.APIURL, Step::Credentials});
  return rows;
}

// The validator is optional. When it refuses, the review stays open with its message; otherwise
// launched is set before the interface is told to quit.
tui::Cmd Wizard::launch() {
  const wizard::Result r = Result();
  if (deps_.ValidateLaunch) {
    if (auto st = deps_.ValidateLaunch(r); !st) {
      review_.launchErr = st.error().message();
      return {};
    }
  }
  review_.launchErr.clear();
  review_.launched = true;
  return tui::Quit();
}

tui::Cmd Wizard::reviewKey(const tui::Key& key) {
  const std::string k = key.String();
  // The overwrite question and then the name editor take keys before the shortcuts, so a digit
  // typed into a profile name does not jump to a step.
  if (review_.confirmOverwrite) {
    if (k == "y") {
      review_.confirmOverwrite = false;
      // The consent is kept, so after a blocked launch the next enter does not ask again. Setting
      // a new name withdraws it.
      review_.overwrite = true;
      return launch();
    }
    if (k == "n") review_.confirmOverwrite = false;
    return {};
  }
  if (review_.editingName) {
    if (k == "esc") {
      review_.editingName = false;
      return {};
    }
    if (k == "enter") {
      std::string name(base::trim_space(review_.name.Value()));
      // A blank name is not accepted and the editor stays open; esc leaves it with the old name.
      if (name.empty()) return {};
      profileName_ = name;
      review_.saveProfile = true;
      review_.overwrite = false;
      review_.editingName = false;
      return {};
    }
    review_.name.Update(key);
    return {};
  }
  if (k.size() == 1 && k[0] >= '1' && k[0] <= '9') {
    const auto rows = reviewRows();
    // Key "1" is index 0. A digit past the last row, such as 9 when 7 rows are shown, is ignored
    // by the check below.
    const size_t i = static_cast<size_t>(k[0] - '1');
    if (i >= rows.size()) return {};
    const Step owner = rows[i].Owner;
    // The MCP row can be shown for a setup that does not need that step, and then its number does
    // nothing.
    if (owner == Step::MCP && !mcpNeeded()) return {};
    fromReview_ = true;
    review_.launchErr.clear();
    step_ = owner;
    if (owner == Step::Credentials) focusCredentials(0);
    if (owner == Step::Board) return loadBoards();
    return {};
  }
  if (k == "s") {
    // With a profile store the key toggles saving the profile; without one it toggles saving the
    // config file.
    if (deps_.Profiles) {
      review_.saveProfile = !review_.saveProfile;
    } else {
      review_.saveConfig = !review_.saveConfig;
    }
    return {};
  }
  if (k == "e" && deps_.Profiles) {
    review_.editingName = true;
    review_.name.SetValue(profileName_);
    return {};
  }
  if (k == "enter") {
    // Asks only when saving under a name that differs from the loaded profile and that already
    // exists in the store.
    if (deps_.Profiles && review_.saveProfile && !profileName_.empty() &&
        profileName_ != loadedProfile_ && !review_.overwrite) {
      if (auto existing = deps_.Profiles->Load(profileName_); existing) {
        review_.confirmOverwrite = true;
        return {};
      }
    }
    return launch();
  }
  return {};
}

std::string Wizard::reviewView() const {
  std::string body;
  const auto rows = reviewRows();
  // Labels are padded to the longest one so the values line up. They are plain ASCII, so byte
  // length equals the columns used.
  size_t labelWidth = 0;
  for (const auto& row : rows) labelWidth = std::max(labelWidth, row.Label.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string label = rows[i].Label;
    label.resize(labelWidth, ' ');
    body += theme_.KeyCap.Render(std::to_string(i + 1)) + " " + theme_.Subtle.Render(label) + "  " +
            (rows[i].Warn ? theme_.Warn.Render(rows[i].Value) : rows[i].Value) + "\n";
  }
  body += "\n";
  if (!deps_.Profiles) {
    if (deps_.ConfigPath.empty()) {
      body += theme_.Subtle.Render("These choices apply to this run only.");
    } else {
      body += (review_.saveConfig ? "[✓] " : "[ ] ") + std::string("save as ") + deps_.ConfigPath;
    }
  } else {
    body += (review_.saveProfile ? "[✓] " : "[ ] ") + std::string("save as profile ") +
            (profileName_.empty() ? "(unnamed)" : profileName_);
  }
  if (review_.editingName) body += "\n\nprofile name\n  " + review_.name.View(theme_, true);
  if (review_.confirmOverwrite) {
    body += "\n\n" +
            theme_.Warn.Render("profile \"" + profileName_ +
                               "\" already exists — overwrite it with this run's setup?") +
            "\n" + theme_.Subtle.Render("y overwrites · n keeps the stored profile");
  }
  std::string out = titled("Ready to launch", body);
  if (!review_.launchErr.empty()) {
    const int w = std::min(width(), 100);
    out += "\n" +
           tui::Panel(theme_, "launch blocked",
                      theme_.Error.Render("✗ ") + tui::Prose(theme_, review_.launchErr, w) + "\n" +
                          theme_.Subtle.Render("Step back with esc and change the answer "
                                               "it names — nothing you entered is lost."),
                      w);
  }
  return out;
}

}  // namespace harbinet::wizard
