// The wizard driven by scripted keys and messages: keys in, step, state and screen out.
#include "wizard/wizard.h"

#include <gtest/gtest.h>

#include "tui/text_fit.h"
#include "tui/width.h"
#include "wizard/answers.h"

namespace harbinet::wizard {
namespace {

// Feeds keys (as a terminal would send them) and runs every command the wizard asks for at
// once, delivering its answers, so a script sees the wizard as the event loop would.
class Driver {
 public:
  explicit Driver(WizardDeps deps) : w_(std::move(deps)) {}
  Wizard& w() { return w_; }
  void keys(std::string_view bytes) {
    for (const tui::Key& k : tui::DecodeKeys(bytes)) run(w_.Update(tui::KeyMsg{k}));
  }
  void msg(const tui::Msg& m) { run(w_.Update(m)); }
  // Set once a command asks to quit and never cleared. It does not tell a launch from a cancel;
  // for that a test reads Launched() or the result.
  bool quit = false;

 private:
  // Runs a command to its end, depth first: each answer goes back into Update, and the command
  // that comes out of it is run before the next function of this one. When keys() or msg()
  // returns, no background work is left over, so a test can look at the step and the screen
  // without waiting.
  void run(const tui::Cmd& cmd) {
    if (cmd.quits()) quit = true;
    for (const auto& fn : cmd.fns()) pending_.push_back(fn);
    // Background work answers at once, except timers (the spinner, the splash), which a
    // script delivers itself.
    std::vector<tui::Cmd::Fn> now;
    // The nested run() below appends to pending_ and swaps it out again. Looping over a local list
    // keeps that from invalidating the iteration, and leaves pending_ empty for the nested call.
    now.swap(pending_);
    for (const auto& fn : now) {
      // The context is cancelled before the function starts, so a timer returns without sleeping.
      // The loaders in baseDeps ignore their context and still answer.
      auto ctx = base::with_cancel(base::Context::background());
      ctx.cancel();  // timers give up at once
      tui::Msg m = fn(ctx.ctx);
      if (m.has_value() && !std::any_cast<spinnerTickMsg>(&m) &&
          !std::any_cast<splashDoneMsg>(&m)) {
        run(w_.Update(m));
      }
    }
  }
  Wizard w_;
  std::vector<tui::Cmd::Fn> pending_;
};

// Dependencies for a wizard that reaches every step without a network. Two workspaces make the
// list appear, since a single allowed one is chosen at once. The three boards differ in their
// pins: Main has none, Pinned names a model, a provider and a budget, and Tiered names only a
// tier.
WizardDeps baseDeps() {
  WizardDeps d;
  d.Connect = [](const base::Context&) -> base::Result<Identity> {
    return Identity{.AgentName = "agent-7", .User = "u1", .BudgetNote = "$4.00 of $5.00 remaining"};
  };
  d.LoadWorkspaces = [](const base::Context&) -> base::Result<std::vector<WorkspaceChoice>> {
    return std::vector<WorkspaceChoice>{{"w1", "Acme", "acme"}, {"w2", "Beta", "beta"}};
  };
  d.LoadBoards = [](const base::Context&,
                    const std::string&) -> base::Result<std::vector<BoardChoice>> {
    BoardChoice a{.ID = "b1", .Name = "Main", .Slug = "main"};
    a.StateNote = "loop on · 2 ready";
    BoardChoice pinned{.ID = "b2", .Name = "Pinned", .Slug = "pinned"};
    pinned.LoopModel = "opus-4";
    pinned.LoopProvider = "claude";
    pinned.LoopBudgetUSD = 3;
    BoardChoice tier{.ID = "b3", .Name = "Tiered", .Slug = "tiered"};
    tier.LoopModel = "premium";
    return std::vector<BoardChoice>{a, pinned, tier};
  };
  // Only paths starting with /bad are refused, so a test picks success or failure by the path it
  // types.
  d.ValidateWorkDir = [](const std::string& p) -> base::Status {
    if (p.starts_with("/bad")) return base::fail(base::Error("inside a git worktree"));
    return {};
  };
  d.Providers = {"claude", "codex"};
  d.DefaultWorkDir = "/home/op/harbinet-runner/repos";
  // What a leading ~ expands to: ~/clones becomes /home/op/clones.
  d.HomeDir = "/home/op";
  d.DefaultModel = "sonnet";
  d.DefaultBudget = 1.0;
  d.Credentials = {.Host = "http://localhost:8080", .APIKey = "kld_agent_x"};
  d.ConfigPath = "/home/op/.config/harbinet/runner.yaml";
  return d;
}

// Raw bytes as a terminal sends them. Escape is also the first byte of the arrow sequence, so the
// scripts put kEsc last in a call to keys(), where no following bytes can be taken as part of a
// sequence.
constexpr std::string_view kEnter = "\r";
constexpr std::string_view kEsc = "\x1b";
constexpr std::string_view kDown = "\x1b[B";
constexpr std::string_view kTab = "\t";
constexpr std::string_view kBackspace = "\x7f";

std::string screen(const Wizard& w) { return w.View(); }

TEST(WizardAnswers, NormalizeHost) {
  struct Case {
    std::string in, want, err;
  };
  const Case cases[] = {
      {"localhost:8080", "http://localhost:8080", ""},
      {"127.0.0.1:9000/", "http://127.0.0.1:9000", ""},
      {"[::1]:8080", "http://[::1]:8080", ""},
      {"harbinet.example.com/", "https://harbinet.example.com", ""},
      {"  https://h.example/api//?q=1#f ", "https://h.example/api", ""},
      {"ftp://h.example", "", "\"ftp://h.example\" must be an http:// or https:// URL"},
      {"my host", "", "\"my host\" is not a URL — it contains a space"},
      {"", "", "enter the backend url"},
  };
  for (const Case& c : cases) {
    auto got = normalizeHost(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      // Only the start is compared, so a message may go on with further advice.
      EXPECT_TRUE(got.error().message().starts_with(c.err)) << got.error().message();
    }
  }
}

TEST(WizardAnswers, ParseBudget) {
  struct Case {
    std::string in;
    double want;
    std::string err;
  };
  // The dollar sign and the spaces around it are optional. Zero is a valid budget, unlike a
  // negative amount, and a lone dollar sign counts as no amount and not as zero.
  const Case cases[] = {
      {"$7.5", 7.5, ""},
      {" $ 3 ", 3, ""},
      {"0", 0, ""},
      {"-1", 0, "budget cannot be negative"},
      {"ten", 0, "budget \"ten\" is not a number — enter a dollar amount, e.g. 5.00"},
      {"$", 0, "budget: enter a dollar amount, e.g. 5.00"},
  };
  for (const Case& c : cases) {
    auto got = parseBudget(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in;
      // Exact comparison works because 7.5, 3 and 0 have exact binary forms.
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

// From the splash to the review of a loop run with default answers.
Driver toMode(WizardDeps deps = baseDeps()) {
  // Ends on the mode step with workspace acme chosen. The splash has to be ended by a message,
  // because Driver drops the answers of timers.
  Driver d(std::move(deps));
  d.msg(splashDoneMsg{});
  d.keys(kEnter);  // credentials as prefilled; connect; two workspaces: the list shows
  d.keys(kEnter);  // Acme
  return d;
}

TEST(WizardSteps, Credentials) {
  struct Case {
    std::string name;
    std::string keys;
    Step step;
    std::string shows;
  };
  // The byte \x15 is Ctrl-U, which empties the focused field before new text is typed. The ftp
  // literal is split in two because f is a hex digit: written together, the compiler would read it
  // as part of the \x15 escape.
  const Case cases[] = {
      {"prefilled values connect", std::string(kEnter), Step::Workspace, "Which workspace?"},
      {"empty key refused", std::string(kTab) + "\x15" + std::string(kEnter), Step::Credentials,
       "paste an agent key — mint one on the platform under Agents"},
      {"url with a space refused", "\x15my host" + std::string(kEnter), Step::Credentials,
       "is not a URL — it contains a space"},
      {"ftp refused",
       "\x15"
       "ftp://x" +
           std::string(kEnter),
       Step::Credentials, "must be an http:// or https:// URL"},
      {"q is typed, not quit", "q", Step::Credentials, "localhost:8080q"},
  };
  for (const Case& c : cases) {
    Driver d(baseDeps());
    d.msg(splashDoneMsg{});
    d.keys(c.keys);
    EXPECT_EQ(d.w().CurrentStep(), c.step) << c.name;
    EXPECT_NE(screen(d.w()).find(c.shows), std::string::npos) << c.name << "\n" << screen(d.w());
    // Matters most for the q case: on this step letters belong to the text field, while on the
    // mode step q quits.
    EXPECT_FALSE(d.quit) << c.name;
  }
}

TEST(WizardSteps, KeyIsMaskedOnScreen) {
  Driver d(baseDeps());
  d.msg(splashDoneMsg{});
  EXPECT_EQ(screen(d.w()).find("kld_agent_x"), std::string::npos);
  // The prefilled key has 11 characters and the search wants 11 bullets in a row.
  EXPECT_NE(screen(d.w()).find("•••••••••••"), std::string::npos);
}

TEST(WizardSteps, ConnectFailureOffersRetryAndEdit) {
  WizardDeps deps = baseDeps();
  int calls = 0;
  deps.Connect = [&](const base::Context&) -> base::Result<Identity> {
    // Only the first attempt fails, so reaching the workspace list proves that a second one was
    // made. The counter is captured by reference and has to outlive the driver.
    if (++calls == 1) return base::fail(base::Error("404 not found"));
    return Identity{.AgentName = "agent-7"};
  };
  Driver d(deps);
  d.msg(splashDoneMsg{});
  d.keys(kEnter);
  EXPECT_EQ(d.w().CurrentStep(), Step::Connect);
  EXPECT_NE(screen(d.w()).find("Could not reach the platform"), std::string::npos);
  EXPECT_NE(screen(d.w()).find("404 not found"), std::string::npos);
  d.keys("e");
  EXPECT_EQ(d.w().CurrentStep(), Step::Credentials);
  // Leaving the credentials step connects again, even with the values unchanged.
  d.keys(kEnter);
  EXPECT_EQ(d.w().CurrentStep(), Step::Workspace);
  EXPECT_EQ(calls, 2);
}

TEST(WizardSteps, Workspace) {
  struct Case {
    std::string name;
    std::vector<WorkspaceChoice> list;
    std::vector<std::string> allowed;
    std::string keys;
    Step step;
    std::string shows;
  };
  const std::vector<WorkspaceChoice> two = {{"w1", "Acme", "acme"}, {"w2", "Beta", "beta"}};
  // An empty allowed list means no restriction. A disallowed workspace is still listed, but it is
  // neither chosen on its own nor accepted on enter. The filter ignores case: BET leaves only
  // Beta, and enter then takes it.
  const Case cases[] = {
      {"one allowed workspace is chosen at once",
       {{"w1", "Acme", "acme"}},
       {},
       "",
       Step::Mode,
       "What should this runner do?"},
      {"one workspace not allowed stays",
       {{"w1", "Acme", "acme"}},
       {"other"},
       "",
       Step::Workspace,
       "not allowed for this key"},
      {"filter narrows the list", two, {}, "bet", Step::Workspace, "filter: bet"},
      {"filter then enter picks the match",
       two,
       {},
       "BET" + std::string(kEnter),
       Step::Mode,
       "workspace beta"},
      {"no match", two, {}, "zz", Step::Workspace, "No workspace matches zz"},
      {"backspace widens",
       two,
       {},
       "zz" + std::string(kBackspace) + std::string(kBackspace),
       Step::Workspace,
       "Beta"},
      {"down wraps and enter picks",
       two,
       {},
       std::string(kDown) + std::string(kEnter),
       Step::Mode,
       "workspace beta"},
      {"empty list", {}, {}, "", Step::Workspace, "No workspace is visible to this key."},
      {"a disallowed row cannot be chosen",
       two,
       {"beta"},
       std::string(kEnter),
       Step::Workspace,
       "not allowed for this key"},
  };
  for (const Case& c : cases) {
    WizardDeps deps = baseDeps();
    deps.LoadWorkspaces =
        [list = c.list](const base::Context&) -> base::Result<std::vector<WorkspaceChoice>> {
      return list;
    };
    deps.AllowedWorkspaces = c.allowed;
    Driver d(deps);
    d.msg(splashDoneMsg{});
    // Connecting and loading both finish inside this call, so the keys of the case already act on
    // the loaded list.
    d.keys(kEnter);
    d.keys(c.keys);
    EXPECT_EQ(d.w().CurrentStep(), c.step) << c.name << "\n" << screen(d.w());
    EXPECT_NE(screen(d.w()).find(c.shows), std::string::npos) << c.name << "\n" << screen(d.w());
  }
}

TEST(WizardSteps, ModeAndBoard) {
  struct Case {
    std::string name;
    std::string keys;
    Step step;
    std::string shows;
  };
  // The cursor starts on the loop row; one step down is pipeline and two are discovery. Pressing k
  // on the first row lands on the doctor. On the board step letters go to the filter, so "tier"
  // leaves Tiered for enter to choose.
  const Case cases[] = {
      {"loop goes to the boards with their notes", std::string(kEnter), Step::Board,
       "loop on · 2 ready"},
      {"pipeline goes to the boards", std::string(kDown) + std::string(kEnter), Step::Board,
       "Which board?"},
      {"discovery skips the board", std::string(kDown) + std::string(kDown) + std::string(kEnter),
       Step::WorkDir, "Where should the runner work?"},
      {"doctor without the dependency", "k" + std::string(kEnter), Step::Doctor,
       "Diagnostics are not wired up in this build."},
      {"esc from the doctor returns to the mode", "k" + std::string(kEnter) + std::string(kEsc),
       Step::Mode, "What should this runner do?"},
      {"board filter and choice", std::string(kEnter) + "tier" + std::string(kEnter), Step::WorkDir,
       "Where should the runner work?"},
      {"esc from the board goes back to the mode", std::string(kEnter) + std::string(kEsc),
       Step::Mode, "Loop a board"},
  };
  for (const Case& c : cases) {
    Driver d = toMode();
    d.keys(c.keys);
    EXPECT_EQ(d.w().CurrentStep(), c.step) << c.name << "\n" << screen(d.w());
    EXPECT_NE(screen(d.w()).find(c.shows), std::string::npos) << c.name << "\n" << screen(d.w());
  }
}

// Board lists load in the background, so an answer can arrive after the operator has moved on to
// another workspace or asked again. Both messages here must be ignored, leaving the empty list on
// screen.
TEST(WizardSteps, LateBoardListsAreDropped) {
  WizardDeps deps = baseDeps();
  deps.LoadBoards = nullptr;
  Driver d = toMode(deps);
  d.keys(kEnter);  // loop: the board step with the list empty (no dependency)
  ASSERT_EQ(d.w().CurrentStep(), Step::Board);
  // An answer for another workspace, and an old answer for this one, never reach the screen.
  d.msg(boardsLoadedMsg{{{.ID = "x", .Name = "Stale other"}}, "beta", 99});
  // This one names the chosen workspace but carries the number 0, so a match on the workspace
  // alone is not enough for a list to be shown.
  d.msg(boardsLoadedMsg{{{.ID = "y", .Name = "Stale old"}}, "acme", 0});
  EXPECT_EQ(screen(d.w()).find("Stale"), std::string::npos);
  EXPECT_NE(screen(d.w()).find("No boards in this workspace yet."), std::string::npos);
}

TEST(WizardSteps, WorkDir) {
  struct Case {
    std::string name;
    std::string keys;
    Step step;
    std::string shows;
  };
  // A typed path needs two enters, one to end the editing and one to choose it. Validation comes
  // with the choice, which is why /bad/place stays on this step with its error shown.
  const Case cases[] = {
      {"the default is first", "", Step::WorkDir, "› /home/op/harbinet-runner/repos"},
      {"the ~ preset is expanded and not repeated", "", Step::WorkDir, "/tmp/harbinet-runner"},
      {"a custom path",
       "k" + std::string(kEnter) + "/bad/place" + std::string(kEnter) + std::string(kEnter),
       Step::WorkDir, "✗ inside a git worktree"},
      {"a custom path with ~", "e\x15~/clones" + std::string(kEnter) + std::string(kEnter),
       Step::Provider, "How should it run?"},
      {"esc closes the editor", "e" + std::string(kEsc), Step::WorkDir, "enter a custom path…"},
  };
  for (const Case& c : cases) {
    Driver d = toMode();
    d.keys(std::string(kEnter) + std::string(kEnter));  // loop, Main
    ASSERT_EQ(d.w().CurrentStep(), Step::WorkDir);
    d.keys(c.keys);
    EXPECT_EQ(d.w().CurrentStep(), c.step) << c.name << "\n" << screen(d.w());
    EXPECT_NE(screen(d.w()).find(c.shows), std::string::npos) << c.name << "\n" << screen(d.w());
    // Paths are shown expanded, so the ~ form of the preset must not appear on any screen reached
    // here.
    EXPECT_EQ(screen(d.w()).find("~/harbinet-runner"), std::string::npos) << c.name;
  }
  Driver d = toMode();
  d.keys(std::string(kEnter) + std::string(kEnter) + "e\x15~/clones" + std::string(kEnter) +
         std::string(kEnter));
  // The result can be read before launch and holds the expanded path, not the text as typed.
  EXPECT_EQ(d.w().Result().WorkDir, "/home/op/clones");
}

TEST(WizardSteps, ProviderAndPins) {
  struct Case {
    std::string name;
    std::string board;  // keys on the board list
    std::string keys;
    Step step;
    std::string shows;
  };
  // Tab walks from the provider to the model and then to the budget, so one tab reaches the model
  // and two the budget. An input that is refused keeps the wizard on this step with the reason on
  // screen.
  const Case cases[] = {
      {"defaults go to the review", "", std::string(kEnter), Step::Review, "Ready to launch"},
      {"negative budget", "", "\t\t\x15-2" + std::string(kEnter), Step::Provider,
       "budget cannot be negative"},
      {"letters", "", "\t\t\x15zz" + std::string(kEnter), Step::Provider,
       "is not a number — enter a dollar amount"},
      {"empty model", "", "\t\x15" + std::string(kEnter), Step::Provider,
       "give the agent a model name"},
      {"tier pin explains the fallback", "tier", "", Step::Provider, "routing intent"},
      {"agent pin asks only budget and keep-alive", "pinned", "", Step::Provider,
       "session budget ceiling"},
  };
  for (const Case& c : cases) {
    Driver d = toMode();
    // Enter chooses the loop, the board keys filter the list, and two more enters take the board
    // and the default work directory.
    d.keys(std::string(kEnter) + c.board + std::string(kEnter) + std::string(kEnter));
    ASSERT_EQ(d.w().CurrentStep(), Step::Provider) << c.name;
    d.keys(c.keys);
    EXPECT_EQ(d.w().CurrentStep(), c.step) << c.name << "\n" << screen(d.w());
    EXPECT_NE(screen(d.w()).find(c.shows), std::string::npos) << c.name << "\n" << screen(d.w());
  }
  // Under an agent pin the result carries the board's agent and model.
  Driver d = toMode();
  // With the agent pinned, the budget is the first field, so Ctrl-U and the amount need no tabs
  // before them.
  d.keys(std::string(kEnter) + "pinned" + std::string(kEnter) + std::string(kEnter) + "\x15$7.5" +
         std::string(kEnter));
  ASSERT_EQ(d.w().CurrentStep(), Step::Review);
  const Result r = d.w().Result();
  EXPECT_EQ(r.Provider, "claude");
  EXPECT_EQ(r.Model, "opus-4");
  EXPECT_EQ(r.BudgetUSD, 7.5);
  // The lower of the two limits applies: 7.50 was typed, but the board's own budget is 3, so 3.00
  // is effective.
  EXPECT_NE(screen(d.w()).find("$7.50 ceiling · effective $3.00"), std::string::npos);
}

TEST(WizardSteps, ReviewJumpsAndLaunch) {
  Driver d = toMode();
  // Four enters take the defaults: loop, board Main, the default work directory, and the provider
  // form as it stands.
  d.keys(std::string(kEnter) + std::string(kEnter) + std::string(kEnter) + std::string(kEnter));
  ASSERT_EQ(d.w().CurrentStep(), Step::Review);
  // Row 3 is the work directory: its enter returns here.
  d.keys("3");
  EXPECT_EQ(d.w().CurrentStep(), Step::WorkDir);
  d.keys(std::string(kDown) + std::string(kEnter));
  // After a jump from the review, enter goes straight back instead of on to the provider step, so
  // the other answers are kept.
  EXPECT_EQ(d.w().CurrentStep(), Step::Review);
  EXPECT_EQ(d.w().Result().WorkDir, "/tmp/harbinet-runner");
  // Back from a jump returns to the review as well.
  d.keys("1");
  EXPECT_EQ(d.w().CurrentStep(), Step::Mode);
  d.keys(kEsc);
  EXPECT_EQ(d.w().CurrentStep(), Step::Review);
  // Saving is on until this key turns it off.
  d.keys("s");
  EXPECT_FALSE(d.w().Result().SaveConfig);
  d.keys(kEnter);
  // Launching also ends the program, so quit and Launched() must both hold, and the result must
  // not be marked as cancelled.
  EXPECT_TRUE(d.quit);
  EXPECT_TRUE(d.w().Launched());
  const Result r = d.w().Result();
  EXPECT_EQ(r.Mode, "loop");
  EXPECT_EQ(r.BoardID, "b1");
  EXPECT_EQ(r.Workspace, "acme");
  EXPECT_EQ(r.APIURL, "http://localhost:8080");
  EXPECT_EQ(r.Provider, "claude");
  EXPECT_EQ(r.Model, "sonnet");
  EXPECT_FALSE(r.Cancelled);
}

TEST(WizardSteps, LaunchBlockedStaysOnReview) {
  WizardDeps deps = baseDeps();
  // Runs at launch, after all steps have been answered. Its error must keep the wizard open on the
  // review so that the operator can still change something.
  deps.ValidateLaunch = [](const Result&) -> base::Status {
    return base::fail(base::Error("no MCP server config"));
  };
  Driver d = toMode(deps);
  // The first four enters lead to the review and the fifth tries to launch.
  d.keys(std::string(kEnter) + std::string(kEnter) + std::string(kEnter) + std::string(kEnter) +
         std::string(kEnter));
  EXPECT_EQ(d.w().CurrentStep(), Step::Review);
  EXPECT_FALSE(d.quit);
  EXPECT_NE(screen(d.w()).find("launch blocked"), std::string::npos);
  EXPECT_NE(screen(d.w()).find("no MCP server config"), std::string::npos);
}

TEST(WizardSteps, QuitAndCancel) {
  // The byte \x03 is Ctrl-C. Both keys end the wizard and mark the result as cancelled, so a
  // caller must check that flag before using the answers.
  for (std::string keys : {std::string("q"), std::string("\x03")}) {
    Driver d = toMode();
    d.keys(keys);
    EXPECT_TRUE(d.quit);
    EXPECT_TRUE(d.w().Result().Cancelled);
  }
}

TEST(WizardResult, Apply) {
  // A budget of 0 here means no answer: Apply leaves the ceiling of the base config in place. With
  // no base given, that is the default one.
  Result r{.Mode = "loop", .BoardID = "b1", .Provider = "codex", .BudgetUSD = 0, .KeepAlive = true};
  config::Config cfg = r.Apply(nullptr);
  // The wizard's short provider name is turned into the name the config uses.
  EXPECT_EQ(cfg.LLM.Provider, "codex-cli");
  EXPECT_EQ(cfg.LLM.MaxBudgetUSD, config::defaults().LLM.MaxBudgetUSD);
  EXPECT_EQ(cfg.Keldra.BoardIDs, std::vector<std::string>{"b1"});
  EXPECT_TRUE(cfg.LoopMode.KeepAlive);
  r.Mode = "pipeline";
  r.BudgetUSD = 2;
  config::Config base = config::defaults();
  base.Keldra.BoardIDs = {"keep"};
  cfg = r.Apply(&base);
  // Only loop mode writes the chosen board into the config. BoardID is still b1 here, yet the
  // boards of the base stay as they were.
  EXPECT_EQ(cfg.Keldra.BoardIDs, std::vector<std::string>{"keep"});
  EXPECT_EQ(cfg.LLM.MaxBudgetUSD, 2);
}

TEST(WizardScreens, WidthsFrom60To200) {
  for (int w : {60, 80, 120, 200}) {
    Driver d = toMode();
    d.msg(tui::WindowSizeMsg{w, 40});
    // The lambda is called in place and returns the screen split into lines, since the limit
    // applies to each line and not to the whole screen.
    for (const std::string& line : [&] {
           std::vector<std::string> lines;
           std::string s = screen(d.w());
           size_t start = 0;
           // Equality is allowed so that text ending in a newline yields a last empty line; substr
           // at exactly size() is valid and gives an empty string.
           while (start <= s.size()) {
             size_t nl = s.find('\n', start);
             lines.push_back(s.substr(start, nl == std::string::npos ? nl : nl - start));
             if (nl == std::string::npos) break;
             start = nl + 1;
           }
           return lines;
         }()) {
      // Colour codes count as no cells here, so only what the terminal shows is measured.
      EXPECT_LE(tui::displayWidth(line), w) << line;
    }
  }
}

}  // namespace
}  // namespace harbinet::wizard
