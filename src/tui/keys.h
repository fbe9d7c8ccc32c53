// Key presses read from a terminal in raw mode: bytes in, keys out. UTF-8 characters, the
// arrows, Home/End, Delete, Tab and Shift-Tab, control keys, bracketed paste (one key holding
// the whole pasted text) and a lone Esc, which is only known to be one when no more bytes
// follow within a short time (the caller waits kEscTimeout, then calls Flush).
//
//   tui::KeyDecoder dec;
//   for (const tui::Key& k : dec.Feed(bytes)) handle(k);
//   if (dec.Pending() && nothingReadFor(tui::kEscTimeout)) for (auto& k : dec.Flush()) ...
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace harbinet::tui {

// How long a lone Esc waits for the rest of an escape sequence.
inline constexpr std::chrono::milliseconds kEscTimeout{50};

enum class KeyType {
  Runes,  // printable text (one character, or the whole text of a paste)
  Enter,
  Tab,
  ShiftTab,
  Backspace,
  Delete,
  Esc,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Ctrl,  // ctrl with a letter: Text holds the letter ("c" for ctrl+c)
  Unknown,
};

struct Key {
  KeyType Type = KeyType::Unknown;
  std::string Text{};
  // Alt (or a leading Esc) held with the key.
  bool Alt = false;
  // The text came in one bracketed paste.
  bool Paste = false;

  // The key's name as the wizard matches it: the character itself for text ("q", "?",
  // " "), else "enter", "tab", "shift+tab", "backspace", "delete", "esc", "up", "down",
  // "left", "right", "home", "end", "pgup", "pgdown", "ctrl+<letter>"; "alt+" in front
  // with Alt.
  std::string String() const;

  static Key Runes(std::string_view text) { return {KeyType::Runes, std::string(text)}; }
  static Key Of(KeyType type) { return {type, ""}; }
  static Key CtrlOf(char letter) { return {KeyType::Ctrl, std::string(1, letter)}; }
};

class KeyDecoder {
 public:
  // The keys complete in the bytes seen so far; an unfinished sequence waits for more.
  std::vector<Key> Feed(std::string_view bytes);
  // Whether bytes are waiting for the rest of a sequence (a lone Esc, half a character).
  bool Pending() const { return !buf_.empty() || inPaste_; }
  // Gives up waiting: a lone Esc becomes the Esc key, other waiting bytes are taken as
  // they are (an unfinished paste ends with what has come).
  std::vector<Key> Flush();

 private:
  // Decodes one key at the front of buf_; returns the bytes used, 0 when incomplete.
  size_t decodeOne(std::vector<Key>& out, bool final);
  size_t decodeEscape(std::vector<Key>& out, bool final);
  void feedPaste(std::vector<Key>& out);

  std::string buf_;
  bool inPaste_ = false;
  std::string paste_;
};

// The bytes as keys, all at once, with a final flush (for tests and scripted input).
std::vector<Key> DecodeKeys(std::string_view bytes);

}  // namespace harbinet::tui
