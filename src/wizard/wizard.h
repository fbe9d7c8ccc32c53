// The setup wizard: a state machine over the steps from the splash to the launch, driven by
// the terminal event loop (tui/program.h). It never reaches the platform, the disk or other
// programs itself: everything comes through WizardDeps, and background work comes back as
// the messages of messages.h. Each step's keys and screen live in a step_<name>.cpp.
//
//   wizard::Wizard w(deps);
//   auto outcome = tui::RunProgram(w, *terminal);
//   wizard::Result r = w.Result();
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/keys.h"
#include "tui/layout.h"
#include "tui/program.h"
#include "tui/textinput.h"
#include "tui/theme.h"
#include "wizard/deps.h"
#include "wizard/messages.h"
#include "wizard/result.h"

namespace harbinet::wizard {

enum class Step {
  Splash = 0,
  Credentials = 1,
  Connect = 2,
  Workspace = 3,
  Mode = 4,
  Board = 5,
  WorkDir = 6,
  Provider = 7,
  MCP = 8,
  Review = 9,
  Doctor = 10,
  Profiles = 11,
};

// "splash", "credentials", ... "profiles"; "unknown" for any other value.
std::string_view StepText(Step step);

struct ModeInfo {
  std::string_view Mode, Glyph, Title, Description;
};
// loop, pipeline, discovery, doctor, in the order of the mode screen.
extern const ModeInfo kModes[4];

// How long the splash stays.
inline constexpr std::chrono::milliseconds kSplashTime{900};

class Wizard : public tui::Model {
 public:
  explicit Wizard(WizardDeps deps, tui::Theme theme = tui::Theme::PlainTheme());

  tui::Cmd Init() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() const override;

  Step CurrentStep() const { return step_; }
  wizard::Result Result() const;
  bool Launched() const { return review_.launched; }

 private:
  // One list with a filter, shared by the workspace and board steps.
  struct Filter {
    std::string text;
    size_t cursor = 0;
  };

  // Global keys, then the step's own.
  tui::Cmd onKey(const tui::Key& key);
  bool takingText() const;
  bool editingText() const;
  tui::Cmd goBack();
  tui::Cmd stepKey(const tui::Key& key);
  tui::Cmd spin();

  // Steps (one file each).
  tui::Cmd leaveSplash();
  tui::Cmd credentialsKey(const tui::Key& key);
  void focusCredentials(int field);
  void resetCredentials(const std::string& url, const std::string& key, const std::string& source);
  std::string credentialsView() const;

  tui::Cmd startConnect();
  tui::Cmd connectKey(const tui::Key& key);
  tui::Cmd onConnected(const connectedMsg& m);
  tui::Cmd toWorkspace();
  std::string connectView() const;

  tui::Cmd loadWorkspaces();
  tui::Cmd settleWorkspaces();
  tui::Cmd chooseWorkspace(const WorkspaceChoice& w);
  bool workspaceAllowed(const WorkspaceChoice& w) const;
  std::vector<size_t> visibleWorkspaces() const;
  tui::Cmd workspaceKey(const tui::Key& key);
  std::string workspaceView() const;
  std::string knownWorkspace() const;

  tui::Cmd modeKey(const tui::Key& key);
  std::string modeView() const;
  bool modeNeedsBoard() const;

  tui::Cmd loadBoards();
  tui::Cmd boardKey(const tui::Key& key);
  std::vector<size_t> visibleBoards() const;
  std::string boardView() const;

  void buildWorkDirRows(const std::string& preferred);
  tui::Cmd workDirKey(const tui::Key& key);
  std::string workDirView() const;

  void buildProvider(const std::string& model, double budget, const std::string& provider);
  tui::Cmd providerKey(const tui::Key& key);
  std::string providerView() const;
  enum class Pin { None, Tier, Agent };
  Pin boardPin() const;
  int providerFieldCount() const;
  tui::Cmd commitProvider();

  bool mcpNeeded() const;
  tui::Cmd mcpKey(const tui::Key& key);
  std::string mcpView() const;

  tui::Cmd toReview();
  tui::Cmd reviewKey(const tui::Key& key);
  tui::Cmd launch();
  std::string reviewView() const;
  struct ReviewRow {
    std::string Label, Value;
    Step Owner;
    bool Warn = false;
  };
  std::vector<ReviewRow> reviewRows() const;

  tui::Cmd runDoctor();
  tui::Cmd doctorKey(const tui::Key& key);
  std::string doctorView() const;

  tui::Cmd showProfiles();
  tui::Cmd profilesKey(const tui::Key& key);
  void loadProfile(const profile::Profile& p);
  std::string profilesView() const;

  // Screen parts.
  std::vector<tui::KeyHint> stepHints() const;
  std::string stepHelp() const;
  std::string loading(std::string_view label) const;
  std::string failure(std::string_view title, std::string_view err, std::string_view hint) const;
  std::string titled(std::string_view title, std::string_view body) const;
  int width() const;

  WizardDeps deps_;
  tui::Theme theme_;
  Step step_ = Step::Splash;
  int width_ = 0;
  int height_ = 0;
  bool help_ = false;
  bool cancelled_ = false;
  // Set by a review row jump: the owner step returns to the review when done or on back.
  bool fromReview_ = false;
  size_t spinnerTick_ = 0;
  bool spinning_ = false;
  // Every background request carries the number it was made under; an answer whose number
  // is no longer current is from a request the operator has moved past and is dropped.
  uint64_t seq_ = 0;
  std::string loadedProfile_;
  std::string profileName_;
  std::string profileWorkspace_;

  struct {
    tui::TextInput url, key;
    int focus = 0;
    int preset = -1;
    std::string err;
    std::string urlSource, keySource, workspaceSource;
    std::string committedURL, committedKey;
  } creds_;
  struct {
    bool connecting = false;
    uint64_t seq = 0;
    std::string err;
    Identity identity;
    bool offer = false;
    std::string suggested;
    bool editingName = false;
    tui::TextInput name;
  } connect_;
  struct {
    bool loading = false;
    uint64_t seq = 0;
    std::string err;
    std::vector<WorkspaceChoice> list;
    Filter filter;
    std::optional<WorkspaceChoice> chosen;
    std::vector<std::string> allowed;
  } ws_;
  struct {
    size_t cursor = 0;
  } mode_;
  struct {
    bool loading = false;
    uint64_t seq = 0;
    std::string forWorkspace;
    std::string err;
    std::vector<BoardChoice> list;
    Filter filter;
    std::optional<BoardChoice> chosen;
  } board_;
  struct {
    std::vector<std::string> rows;
    size_t cursor = 0;
    bool editing = false;
    tui::TextInput editor;
    std::string err;
    std::string committed;
  } workdir_;
  struct {
    size_t agent = 0;
    tui::TextInput model, budget;
    int field = 0;
    bool keepAlive = false;
    std::string err;
    std::string committedModel;
    double committedBudget = 0;
  } provider_;
  struct {
    MCPConfigStatus status;
    bool uvx = false;
    size_t cursor = 0;
    bool editing = false;
    tui::TextInput path;
    std::string err;
    bool decided = false;
    bool write = false;
    std::string decidedPath;
    MCPLaunch launch;
  } mcp_;
  struct {
    bool saveProfile = false;
    bool saveConfig = false;
    bool editingName = false;
    tui::TextInput name;
    bool confirmOverwrite = false;
    bool overwrite = false;
    std::string launchErr;
    bool launched = false;
  } review_;
  struct {
    bool running = false;
    uint64_t seq = 0;
    std::optional<DoctorReport> report;
  } doctor_;
  struct {
    std::vector<profile::Profile> list;
    size_t cursor = 0;
    bool confirmDelete = false;
    std::string err;
  } profiles_;
};

}  // namespace harbinet::wizard
