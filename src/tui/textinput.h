// A one-line text field for full-screen screens: typing, a cursor moved with the arrows,
// Home/End and ctrl+a/ctrl+e, Backspace and Delete, pasted text (line breaks dropped), a
// limit in characters, a placeholder, and masking for secrets (every character shown as
// "•", the text itself never drawn).
//
//   tui::TextInput key;
//   key.CharLimit = 512;
//   key.Masked = true;
//   key.SetValue(seed);
//   key.Update(k);                      // true when the key was used
//   out << key.View(theme, focused);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/keys.h"
#include "tui/theme.h"

namespace harbinet::tui {

class TextInput {
 public:
  std::string Placeholder{};
  // At most this many characters; 0 for no limit.
  size_t CharLimit = 0;
  bool Masked = false;

  std::string Value() const;
  // Replaces the text (cut to the limit) and puts the cursor at its end.
  void SetValue(std::string_view text);
  size_t Cursor() const { return cursor_; }
  bool empty() const { return runes_.empty(); }

  // Applies an editing key; false when the key is not one for a text field (enter, tab,
  // up, down, esc ...), so the caller can use it.
  bool Update(const Key& key);

  // The text (or the mask, or the placeholder in the subtle style when empty) with the
  // cursor shown as a reversed cell when focused.
  std::string View(const Theme& theme, bool focused) const;

 private:
  void insert(std::string_view text);

  std::vector<std::string> runes_;
  size_t cursor_ = 0;
};

}  // namespace harbinet::tui
