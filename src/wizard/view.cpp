// The screen around every step: chrome, body, footer with key hints and help.
#include "tui/frame.h"
#include "tui/spinner.h"
#include "tui/text_fit.h"
#include "wizard/wizard.h"

namespace harbinet::wizard {

// Builds the whole screen from the wizard's current state without changing it. View draws the
// splash on its own; for the other steps it picks the step's body and frames it with chrome and a
// footer. Key hints and help text are chosen from step_ and the step's open editors, questions and
// errors, so they have to stay in line with what the key handlers accept. Small helpers give the
// step bodies a common title, panel, spinner line and error layout. The width used is the default
// until a positive one is known.
int Wizard::width() const { return width_ > 0 ? width_ : tui::kDefaultScreenWidth; }

// The splash returns early because it has neither chrome nor key hints; its footer holds the help
// text when help is open and is empty otherwise.
std::string Wizard::View() const {
  const int w = width();
  if (step_ == Step::Splash) {
    return tui::RenderScreen({.Body = tui::Splash(theme_, w, deps_.Version,
                                                  tui::NewSpinner().Frame(theme_, spinnerTick_)),
                              .Footer = help_ ? tui::Prose(theme_, stepHelp(), w) : ""},
                             w);
  }
  std::string body;
  switch (step_) {
    case Step::Credentials:
      body = credentialsView();
      break;
    case Step::Connect:
      body = connectView();
      break;
    case Step::Workspace:
      body = workspaceView();
      break;
    case Step::Mode:
      body = modeView();
      break;
    case Step::Board:
      body = boardView();
      break;
    case Step::WorkDir:
      body = workDirView();
      break;
    case Step::Provider:
      body = providerView();
      break;
    case Step::MCP:
      body = mcpView();
      break;
    case Step::Review:
      body = reviewView();
      break;
    case Step::Doctor:
      body = doctorView();
      break;
    case Step::Profiles:
      body = profilesView();
      break;
    default:
      break;
  }
  // The agent name and budget note come from the connect step's identity. The workspace stays
  // blank until one has been chosen.
  tui::ChromeIdentity who{.AgentName = connect_.identity.AgentName,
                          .Workspace = ws_.chosen ? ws_.chosen->Slug : "",
                          .BudgetNote = connect_.identity.BudgetNote};
  // On the agent list the left arrow changes the agent, so the footer offers only esc for going
  // back. When the board pins the agent, field 0 is the budget input instead, and both keys are
  // shown.
  const bool agentList =
      step_ == Step::Provider && provider_.field == 0 && boardPin() != Pin::Agent;
  tui::FooterHelp help{.Hints = stepHints(),
                       .Open = help_,
                       .BackKey = agentList ? "esc" : "esc/←",
                       .Text = stepHelp()};
  return tui::RenderScreen(
      {.Chrome = tui::Chrome(theme_, w, who), .Body = body, .Footer = tui::Footer(theme_, w, help)},
      w);
}

// Common layout for the step bodies: the title above a panel of at most 100 columns, however wide
// the terminal is. An empty body gives the title alone, without an empty panel.
std::string Wizard::titled(std::string_view title, std::string_view body) const {
  const int w = std::min(width(), 100);
  std::string out = theme_.Title.Render(title);
  if (!body.empty()) out += "\n" + tui::Panel(theme_, "", body, w);
  return out;
}

// A new spinner is made on each call; the moving part is spinnerTick_, so the animation advances
// as that counter does and this method can stay const.
std::string Wizard::loading(std::string_view label) const {
  return tui::NewSpinner().Frame(theme_, spinnerTick_) + " " + std::string(label);
}

std::string Wizard::failure(std::string_view title, std::string_view err,
                            std::string_view hint) const {
  // Four columns narrower than the panel from titled, which workspaceView puts around this text:
  // on a 120-column terminal that is 100 - 4 = 96.
  const int w = std::min(width(), 100) - 4;
  return theme_.Error.Render(title) + "\n" +
         tui::renderWrapped(tui::WrapHanging(err, w, "  "), w, theme_.Error) + "\n" +
         tui::renderWrapped(tui::WrapHanging(hint, w, ""), w, theme_.Subtle);
}

// Open editors, questions and errors are tested before the plain step, so the footer names the
// keys that work at that moment. A new sub-state in a key handler needs a matching case here.
std::vector<tui::KeyHint> Wizard::stepHints() const {
  // Shared by the workspace and board lists, where typing narrows the rows.
  const std::vector<tui::KeyHint> list = {{"type", "filter"}, {"↑/↓", "choose"}, {"↵", "select"}};
  switch (step_) {
    case Step::Credentials:
      return {{"↑/↓", "preset url"}, {"tab", "next field"}, {"↵", "continue"}};
    case Step::Connect:
      if (connect_.editingName) return {{"↵", "save"}, {"esc", "cancel"}};
      if (connect_.offer) return {{"y", "save"}, {"e", "edit name"}, {"n", "skip"}};
      if (!connect_.err.empty()) return {{"r", "retry"}, {"e", "edit credentials"}};
      return {};
    case Step::Workspace:
      if (!ws_.err.empty()) return {{"r", "retry"}};
      return list;
    case Step::Board:
      if (!board_.err.empty()) return {{"r", "retry"}};
      return list;
    case Step::Mode:
      return {{"↑/↓", "choose"}, {"↵", "select"}};
    case Step::WorkDir:
      if (workdir_.editing) return {{"↵", "use path"}, {"esc", "cancel"}};
      return {{"↑/↓", "choose"}, {"e", "edit path"}, {"↵", "select"}};
    case Step::Provider:
      // This test comes first because a pinned agent renumbers the fields: field 0 is then the
      // budget, and the agent hint below would be wrong for it.
      if (boardPin() == Pin::Agent) return {{"tab", "next field"}, {"↵", "continue"}};
      if (provider_.field == 0)
        return {{"←/→", "provider"}, {"tab", "next field"}, {"↵", "continue"}};
      // Field 3 is the keep-alive switch, which providerKey toggles with space.
      if (provider_.field == 3)
        return {{"space", "toggle"}, {"tab", "next field"}, {"↵", "continue"}};
      return {{"tab", "next field"}, {"↵", "continue"}};
    case Step::MCP:
      if (mcp_.editing) return {{"↵", "use path"}, {"esc", "cancel"}};
      return {{"↑/↓", "choose"}, {"↵", "select"}};
    case Step::Review:
      // Same order as in reviewKey, where the overwrite question is handled before the name
      // editor.
      if (review_.confirmOverwrite) return {{"y", "overwrite"}, {"n", "keep"}};
      if (review_.editingName) return {{"↵", "set name"}, {"esc", "cancel"}};
      // Renaming is offered only with a profile store, because reviewKey ignores e without one.
      // The s key stays in both lists, as it then toggles saving the config file.
      if (deps_.Profiles) {
        return {{"1-9", "change"}, {"s", "toggle save"}, {"e", "rename profile"}, {"↵", "launch"}};
      }
      return {{"1-9", "change"}, {"s", "toggle save"}, {"↵", "launch"}};
    case Step::Doctor:
      return {{"r", "run again"}, {"esc", "pick another mode"}};
    case Step::Profiles:
      // The n key has two meanings in this step: it keeps the profile while the delete question is
      // open, and starts with fresh credentials from the list.
      if (profiles_.confirmDelete) return {{"y", "delete"}, {"n", "keep"}};
      return {{"↵", "use"}, {"e", "edit"}, {"d", "delete"}, {"n", "start fresh"}};
    default:
      return {};
  }
}

// Help text for the current step. View hands it to the footer together with the help_ flag, and
// the splash prints it directly when that flag is set.
std::string Wizard::stepHelp() const {
  switch (step_) {
    case Step::Splash:
      return "Interactive setup for the Harbinet runner. Any key skips ahead.";
    case Step::Credentials:
      return "The backend url and an agent key minted on the platform under Agents. Values found "
             "on this machine are prefilled, and they are remembered once they authenticate.";
    case Step::Connect:
      return "A read-only check of the key: who it belongs to and what it may see. Nothing is "
             "changed on the platform.";
    case Step::Workspace:
      return "Boards live inside a workspace. Rows marked \"not allowed for this key\" are "
             "visible to your user but not to this agent key.";
    case Step::Mode:
      return "Loop and pipeline start real agents that spend money. Discovery only reads; the "
             "doctor only checks this machine.";
    case Step::Board:
      // The pipeline mode asks more of a board, so it gets its own text; the other modes share the
      // one below.
      if (kModes[mode_.cursor].Mode == "pipeline") {
        return "The scheduler hands out cards by team role, so the board needs typed columns, a "
               "linked repo and a team.";
      }
      return "The note beside each board says whether a runner would find work there.";
    case Step::WorkDir:
      return "Scratch space the runner owns: it clones every repository there and hard-resets "
             "those clones between cards. Do not point it at your own checkouts.";
    case Step::Provider:
      return "The coding agent that does the work, the model it runs and the most one session "
             "may spend.";
    case Step::MCP:
      return "The agent reaches the platform through the Harbinet MCP server. The wizard can "
             "write a configuration that starts it.";
    case Step::Review:
      return "Press a row's number to change it. Saving keeps these answers for the next "
             "launch.";
    case Step::Doctor:
      return "Read-only checks of this machine: agents on PATH, git, credentials and the "
             "platform.";
    case Step::Profiles:
      return "A profile keeps a backend, key and setup together, so the next start is one pick.";
  }
  // Reached for a step value without a case above, which gives the footer an empty text.
  return "";
}

}  // namespace harbinet::wizard
