// The terminal taken over for a full-screen program: raw input, the alternate screen, a
// hidden cursor and bracketed paste, and the guarantee that the terminal is handed back as
// it was on every way out. The destructor restores it (a normal end, an error value, an
// exception unwinding); a crash signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) restores
// it from a handler that uses only async-signal-safe calls before the signal takes its
// default action. SIGINT, SIGTERM and SIGHUP reach the event loop as messages
// (tui/program.h), which ends and unwinds through the destructor.
//
//   auto term = tui::Terminal::Open(STDIN_FILENO, STDOUT_FILENO);
//   if (!term) return term.error();
//   auto [w, h] = (*term)->Size();
#pragma once

#include <memory>

#include "base/error.h"

namespace harbinet::tui {

struct WindowSize {
  int Width = 0;
  int Height = 0;
};

class Terminal {
 public:
  // Puts the terminal on inFd into raw mode and switches outFd to the alternate screen.
  // Only one terminal may be open at a time. Fails when inFd is not a terminal.
  [[nodiscard]] static base::Result<std::unique_ptr<Terminal>> Open(int inFd, int outFd);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The window's size; zeros when the terminal does not say.
  WindowSize Size() const;
  int InFd() const { return in_; }
  int OutFd() const { return out_; }
  // Hands the terminal back now (the destructor then does nothing more).
  void Restore();

 private:
  Terminal(int in, int out) : in_(in), out_(out) {}
  int in_;
  int out_;
  bool restored_ = false;
};

// The bytes that enter and leave the full-screen state, for tests that read a terminal's
// output.
inline constexpr std::string_view kEnterScreen = "\x1b[?1049h\x1b[?25l\x1b[?2004h";
inline constexpr std::string_view kLeaveScreen = "\x1b[?2004l\x1b[?25h\x1b[?1049l";

}  // namespace harbinet::tui
