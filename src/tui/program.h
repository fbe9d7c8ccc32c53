// The event loop of a full-screen program, in the model / update / view shape: the model
// answers each message with an optional command, and the loop redraws the model's view.
// Commands run on tasks of their own, off the loop, and come back as messages; the model is
// only ever touched by the loop's thread. Keys, window sizes and the end signals are
// messages too.
//
//   class Counter : public tui::Model {
//     tui::Cmd Init() override { return tui::Tick(1s, [] { return std::any(TickMsg{}); }); }
//     tui::Cmd Update(const tui::Msg& m) override { ...; return tui::Quit(); }
//     std::string View() const override { return "count: " + std::to_string(n_); }
//   };
//   auto outcome = tui::RunProgram(counter, *terminal);
#pragma once

#include <any>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/context.h"
#include "tui/keys.h"
#include "tui/terminal.h"

namespace harbinet::tui {

using Msg = std::any;

// The loop's own messages.
struct KeyMsg {
  Key key;
};
struct WindowSizeMsg {
  int Width = 0;
  int Height = 0;
};
// Handed to the loop by Quit(): the loop ends after the update that returned it.
struct QuitMsg {};

// Work to do off the loop. Each function runs on its own task with a context that ends when
// the program ends; its answer (when it has a value) is delivered to Update.
class Cmd {
 public:
  using Fn = std::function<Msg(const base::Context&)>;
  Cmd() = default;
  Cmd(Fn fn) {  // NOLINT: a function is a command
    if (fn) fns_.push_back(std::move(fn));
  }
  // Several commands run side by side.
  static Cmd Batch(std::initializer_list<Cmd> cmds);
  bool empty() const { return fns_.empty() && !quit_; }
  bool quits() const { return quit_; }
  const std::vector<Fn>& fns() const { return fns_; }

 private:
  friend Cmd Quit();
  std::vector<Fn> fns_;
  bool quit_ = false;
};

// Ends the loop once the current update has been drawn.
Cmd Quit();

// Delivers fn() after d (not at all when the program ends first).
Cmd Tick(base::Duration d, std::function<Msg()> fn);

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() const = 0;
};

struct ProgramOutcome {
  // The signal (SIGINT, SIGTERM, SIGHUP) that ended the loop; 0 when the model quit.
  int Signal = 0;
};

// Runs the model on the terminal until it quits or an end signal comes. The first message
// is the window's size. Errors are those of reading the terminal.
[[nodiscard]] base::Result<ProgramOutcome> RunProgram(Model& model, Terminal& term);

// Runs a command's functions one after another on the calling thread and returns their
// answers, for tests that drive a model without a terminal.
std::vector<Msg> RunCmdNow(const Cmd& cmd, const base::Context& ctx);

}  // namespace harbinet::tui
