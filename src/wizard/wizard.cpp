// The wizard's core: construction from the dependencies, message dispatch, the keys that
// work on every step, going back, and the Result.
#include "wizard/wizard.h"

#include "tui/spinner.h"

namespace harbinet::wizard {

// Drives the setup as a state machine: Update turns each message into changes of the step state
// and returns the next command to run. Keys pass through onKey, which handles the global ones and
// hands the rest to the current step by stepKey. Answers of background requests are compared with
// the number stored in their step's state before they change anything. goBack holds the backward
// moves, and Result gathers the choices without changing the wizard.
const ModeInfo kModes[4] = {
    {"loop", "↻", "Loop a board", "keep working one board until its ready cards are done"},
    {"pipeline", "⇉", "Run the pipeline",
     "take assignments from the platform scheduler as they appear"},
    {"discovery", "⌕", "Discovery scan", "one-shot survey of a repo — no commits, no pushes"},
    {"doctor", "✚", "Doctor", "check this machine: agents on PATH, git, credentials"},
};

std::string_view StepText(Step step) {
  static constexpr std::string_view kTexts[] = {"splash", "credentials", "connect", "workspace",
                                                "mode",   "board",       "workdir", "provider",
                                                "mcp",    "review",      "doctor",  "profiles"};
  // The texts are indexed by the enum's value, so a new step needs its text at the same position:
  // Step::Profiles is 11, the last of the twelve. A value cast from elsewhere, such as 12, gives
  // "unknown".
  const int i = static_cast<int>(step);
  if (i < 0 || i >= static_cast<int>(std::size(kTexts))) return "unknown";
  return kTexts[i];
}

Wizard::Wizard(WizardDeps deps, tui::Theme theme) : deps_(std::move(deps)), theme_(theme) {
  // The parameter has been moved from by now, so the body reads deps_ instead.
  const CredentialSeed& seed = deps_.Credentials;
  resetCredentials(seed.Host, seed.APIKey, "");
  creds_.urlSource = seed.HostSource;
  creds_.keySource = seed.APIKeySource;
  creds_.workspaceSource = seed.WorkspaceSource;
  ws_.allowed = deps_.AllowedWorkspaces;
  connect_.name.CharLimit = 128;
  buildWorkDirRows(deps_.DefaultWorkDir);
  buildProvider(deps_.DefaultModel, deps_.DefaultBudget, "");
  provider_.keepAlive = config::defaults().LoopMode.KeepAlive;
  if (deps_.MCPStatus) mcp_.status = deps_.MCPStatus();
  mcp_.uvx = deps_.UvxAvailable && deps_.UvxAvailable();
  mcp_.path.CharLimit = 512;
  mcp_.path.Placeholder = "/path/to/harbinet/mcp-server";
  review_.name.CharLimit = 128;
  review_.saveConfig = !deps_.ConfigPath.empty();
}

tui::Cmd Wizard::Init() {
  return tui::Cmd::Batch(
      {tui::Tick(kSplashTime, [] { return tui::Msg(splashDoneMsg{}); }), spin()});
}

// The spinner turns only while something shows it; one tick is in flight at a time.
tui::Cmd Wizard::spin() {
  // Without this test a call made while a tick is pending would start a second chain of ticks, and
  // the spinner would turn twice as fast.
  if (spinning_) return {};
  spinning_ = true;
  return tui::Tick(tui::NewSpinner().Interval, [] { return tui::Msg(spinnerTickMsg{}); });
}

tui::Cmd Wizard::Update(const tui::Msg& msg) {
  if (auto* k = std::any_cast<tui::KeyMsg>(&msg)) return onKey(k->key);
  if (auto* s = std::any_cast<tui::WindowSizeMsg>(&msg)) {
    width_ = s->Width;
    height_ = s->Height;
    return {};
  }
  if (std::any_cast<spinnerTickMsg>(&msg)) {
    // Cleared before spin() is called below, which would otherwise refuse to ask for the next
    // tick.
    spinning_ = false;
    ++spinnerTick_;
    // Once nothing is busy the chain of ticks ends, so whatever sets one of these flags later has
    // to call spin() again.
    const bool busy = step_ == Step::Splash || connect_.connecting || ws_.loading ||
                      board_.loading || doctor_.running;
    return busy ? spin() : tui::Cmd{};
  }
  if (std::any_cast<splashDoneMsg>(&msg)) {
    // A key may have left the splash before the timer fired; the late message must not move the
    // wizard again.
    return step_ == Step::Splash ? leaveSplash() : tui::Cmd{};
  }
  if (auto* m = std::any_cast<connectedMsg>(&msg)) {
    // The connecting flag also rejects a second answer under the same number, such as one that
    // follows a failure.
    if (step_ != Step::Connect || m->seq != connect_.seq || !connect_.connecting) return {};
    return onConnected(*m);
  }
  if (auto* m = std::any_cast<connectFailedMsg>(&msg)) {
    if (step_ != Step::Connect || m->seq != connect_.seq || !connect_.connecting) return {};
    connect_.connecting = false;
    connect_.err = m->err.message();
    return {};
  }
  if (auto* m = std::any_cast<workspacesLoadedMsg>(&msg)) {
    if (step_ != Step::Workspace || m->seq != ws_.seq) return {};
    ws_.loading = false;
    ws_.err.clear();
    ws_.list = m->list;
    // This also puts the cursor back to 0, since its old position may lie past the end of the new
    // list.
    ws_.filter = {};
    return settleWorkspaces();
  }
  if (auto* m = std::any_cast<workspacesFailedMsg>(&msg)) {
    if (step_ != Step::Workspace || m->seq != ws_.seq) return {};
    ws_.loading = false;
    ws_.err = m->err.message();
    // A workspace already known by name is enough to go on without the list. Otherwise the step
    // stays and keeps the error.
    if (std::string known = knownWorkspace(); !known.empty()) {
      return chooseWorkspace({known, known, known});
    }
    return {};
  }
  if (auto* m = std::any_cast<boardsLoadedMsg>(&msg)) {
    // A list asked for another workspace, or before the latest request, is stale.
    if (m->seq != board_.seq || !ws_.chosen || m->workspace != ws_.chosen->Slug) return {};
    board_.loading = false;
    board_.err.clear();
    board_.list = m->list;
    board_.filter = {};
    return {};
  }
  if (auto* m = std::any_cast<boardsFailedMsg>(&msg)) {
    if (m->seq != board_.seq || !ws_.chosen || m->workspace != ws_.chosen->Slug) return {};
    board_.loading = false;
    board_.err = m->err.message();
    return {};
  }
  if (auto* m = std::any_cast<doctorDoneMsg>(&msg)) {
    if (step_ != Step::Doctor || m->seq != doctor_.seq) return {};
    doctor_.running = false;
    doctor_.report = m->report;
    return {};
  }
  return {};
}

// In this state onKey gives esc to the step instead of going back.
bool Wizard::editingText() const {
  switch (step_) {
    case Step::WorkDir:
      return workdir_.editing;
    case Step::MCP:
      return mcp_.editing;
    case Step::Connect:
      return connect_.editingName;
    case Step::Review:
      return review_.editingName;
    default:
      return false;
  }
}

// Wider than editingText: here q and left are input for the step, not commands. The two lists take
// filter text only when loaded with rows, so q still quits while they load, after a failure or
// when empty.
bool Wizard::takingText() const {
  switch (step_) {
    case Step::Credentials:
      return true;
    case Step::Workspace:
      return !ws_.loading && ws_.err.empty() && !ws_.list.empty();
    case Step::Board:
      return !board_.loading && board_.err.empty() && !board_.list.empty();
    case Step::Provider:
      // When the board pins the agent, field 0 is a text field; otherwise it is the agent list,
      // and the text fields are 1 and 2.
      return boardPin() == Pin::Agent ? provider_.field == 0
                                      : provider_.field == 1 || provider_.field == 2;
    default:
      return editingText();
  }
}

// The order of the tests decides who gets a key: ctrl+c quits everywhere, esc comes next, then
// text entry, and only after that are ?, q and left read as commands.
tui::Cmd Wizard::onKey(const tui::Key& key) {
  const std::string k = key.String();
  if (k == "ctrl+c") {
    cancelled_ = true;
    return tui::Quit();
  }
  if (k == "esc") {
    if (editingText()) return stepKey(key);
    return goBack();
  }
  if (takingText()) {
    // The lists give up ? as filter text so that help stays within reach; on the credentials step
    // it is typed like other characters.
    const bool listHelp = (step_ == Step::Workspace || step_ == Step::Board) && k == "?";
    if (listHelp) {
      help_ = !help_;
      return {};
    }
    // Printable keys and the arrows belong to the text being typed.
    return stepKey(key);
  }
  if (k == "?") {
    help_ = !help_;
    return {};
  }
  if (k == "q") {
    cancelled_ = true;
    return tui::Quit();
  }
  // On the agent list, left goes to the provider step rather than back.
  const bool agentList =
      step_ == Step::Provider && provider_.field == 0 && boardPin() != Pin::Agent;
  if (k == "left" && !agentList) return goBack();
  if (step_ == Step::Splash) return leaveSplash();
  return stepKey(key);
}

tui::Cmd Wizard::stepKey(const tui::Key& key) {
  switch (step_) {
    case Step::Splash:
      return leaveSplash();
    case Step::Credentials:
      return credentialsKey(key);
    case Step::Connect:
      return connectKey(key);
    case Step::Workspace:
      return workspaceKey(key);
    case Step::Mode:
      return modeKey(key);
    case Step::Board:
      return boardKey(key);
    case Step::WorkDir:
      return workDirKey(key);
    case Step::Provider:
      return providerKey(key);
    case Step::MCP:
      return mcpKey(key);
    case Step::Review:
      return reviewKey(key);
    case Step::Doctor:
      return doctorKey(key);
    case Step::Profiles:
      return profilesKey(key);
  }
  return {};
}

tui::Cmd Wizard::goBack() {
  // A step opened from the review returns there, not to its predecessor. Clearing the flag lets
  // later moves follow the usual order.
  if (fromReview_ && step_ != Step::Review) {
    fromReview_ = false;
    step_ = Step::Review;
    return {};
  }
  switch (step_) {
    case Step::Mode:
      step_ = Step::Workspace;
      break;
    case Step::Board:
      step_ = Step::Mode;
      break;
    case Step::WorkDir:
      // A mode that needs no board steps over the board screen, as the review does with the MCP
      // step when it is not needed.
      step_ = modeNeedsBoard() ? Step::Board : Step::Mode;
      break;
    case Step::Doctor:
      ++seq_;
      // A report that arrives on the mode step is dropped and so cannot clear this flag, which
      // would keep the spinner turning.
      doctor_.running = false;
      step_ = Step::Mode;
      break;
    case Step::Provider:
      step_ = Step::WorkDir;
      break;
    case Step::MCP:
      step_ = Step::Provider;
      break;
    case Step::Review:
      review_.launchErr.clear();
      review_.confirmOverwrite = false;
      step_ = mcpNeeded() ? Step::MCP : Step::Provider;
      break;
    default:
      break;
  }
  return {};
}

wizard::Result Wizard::Result() const {
  // Qualified because inside the class a bare Result names this method and hides the type.
  wizard::Result r;
  r.Mode = std::string(kModes[mode_.cursor].Mode);
  // A board chosen before a switch to a mode without boards is still stored, so the mode is tested
  // too.
  if (board_.chosen && modeNeedsBoard()) {
    r.BoardID = board_.chosen->ID;
    r.BoardName = board_.chosen->Name;
  }
  r.APIURL = creds_.committedURL;
  r.APIKey = creds_.committedKey;
  if (ws_.chosen) r.Workspace = ws_.chosen->Slug;
  r.WorkDir = workdir_.committed;
  // With an empty provider list the index 0 fails this test, and nothing is read.
  if (provider_.agent < deps_.Providers.size()) r.Provider = deps_.Providers[provider_.agent];
  r.Model = provider_.committedModel;
  // The board's pin replaces the agent and model set just above, so it has to come after them.
  // boardPin() may give Agent only while a board is chosen, as chosen is read here without a test.
  if (boardPin() == Pin::Agent) {
    r.Provider = board_.chosen->LoopProvider;
    r.Model = board_.chosen->LoopModel;
  }
  r.BudgetUSD = provider_.committedBudget;
  r.KeepAlive = provider_.keepAlive;
  // A decision made on the MCP step wins over the config found at the start, which counts only if
  // it is not a template.
  if (mcp_.decided) {
    r.MCPConfigPath = mcp_.decidedPath;
    r.MCPWrite = mcp_.write;
    r.MCPLaunch = mcp_.launch;
  } else if (!mcp_.status.Path.empty() && !mcp_.status.IsTemplate) {
    r.MCPConfigPath = mcp_.status.Path;
  }
  r.SaveConfig = review_.saveConfig;
  r.ConfigPath = deps_.ConfigPath;
  if (review_.saveProfile) r.ProfileName = profileName_;
  // Saving under the loaded profile's own name counts as an overwrite. The test for an empty name
  // keeps "nothing loaded, nothing saved" from comparing equal and setting the flag.
  r.ProfileOverwrite =
      review_.overwrite || (!r.ProfileName.empty() && r.ProfileName == loadedProfile_);
  r.LoadedProfileName = loadedProfile_;
  r.Cancelled = cancelled_;
  return r;
}

}  // namespace harbinet::wizard
