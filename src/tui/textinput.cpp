// Editing one line of text by keys.
#include "tui/textinput.h"

#include "tui/width.h"

namespace harbinet::tui {

namespace {

// Holds the field as a list of UTF-8 characters and a cursor that indexes it, from 0 to the list's
// size. SetValue and typed or pasted keys both go through insert, so the control filter and the
// limit apply to either. Update changes the state and reports whether the key was used; View only
// reads it.
constexpr std::string_view kMask = "•";

std::vector<std::string> splitRunes(std::string_view text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: 0xC3 starts a two-byte character, and a stray continuation
    // byte stands alone.
    size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A sequence cut off at the end of the text must not read past it.
    n = std::min(n, text.size() - i);
    out.emplace_back(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

std::string TextInput::Value() const {
  std::string out;
  for (const auto& r : runes_) out += r;
  return out;
}

void TextInput::SetValue(std::string_view text) {
  runes_.clear();
  cursor_ = 0;
  insert(text);
}

void TextInput::insert(std::string_view text) {
  for (std::string& r : splitRunes(text)) {
    // A field is one line: pasted line breaks and other controls are dropped.
    if (r.size() == 1 && (static_cast<unsigned char>(r[0]) < 0x20 || r[0] == 0x7f)) continue;
    // The limit is tested before each character, so a long paste fills the remaining room and the
    // rest is dropped.
    if (CharLimit > 0 && runes_.size() >= CharLimit) break;
    runes_.insert(runes_.begin() + static_cast<long>(cursor_), std::move(r));
    // Moving the cursor along keeps pasted characters in order and leaves it after them.
    ++cursor_;
  }
}

bool TextInput::Update(const Key& key) {
  switch (key.Type) {
    case KeyType::Runes:
      // Alt combinations are not typing, so the caller may use them.
      if (key.Alt) return false;
      insert(key.Text);
      return true;
    case KeyType::Backspace:
      if (cursor_ > 0) {
        runes_.erase(runes_.begin() + static_cast<long>(cursor_ - 1));
        --cursor_;
      }
      // The key counts as used even with nothing to delete, so the caller does not act on it.
      return true;
    case KeyType::Delete:
      if (cursor_ < runes_.size()) runes_.erase(runes_.begin() + static_cast<long>(cursor_));
      return true;
    case KeyType::Left:
      if (cursor_ > 0) --cursor_;
      return true;
    case KeyType::Right:
      if (cursor_ < runes_.size()) ++cursor_;
      return true;
    case KeyType::Home:
      cursor_ = 0;
      return true;
    case KeyType::End:
      cursor_ = runes_.size();
      return true;
    case KeyType::Ctrl:
      if (key.Text == "a") {
        cursor_ = 0;
        return true;
      }
      if (key.Text == "e") {
        cursor_ = runes_.size();
        return true;
      }
      if (key.Text == "u") {
        runes_.erase(runes_.begin(), runes_.begin() + static_cast<long>(cursor_));
        // The text before the cursor is gone, so what followed it now starts at 0.
        cursor_ = 0;
        return true;
      }
      if (key.Text == "k") {
        // The cursor stays where it is, which is now the end of the text.
        runes_.erase(runes_.begin() + static_cast<long>(cursor_), runes_.end());
        return true;
      }
      return false;
    default:
      return false;
  }
}

std::string TextInput::View(const Theme& theme, bool focused) const {
  if (runes_.empty()) {
    std::string out = focused ? "\x1b[7m \x1b[27m" : "";
    if (theme.Plain && focused) out = "_";
    return out + theme.Subtle.Render(Placeholder);
  }
  std::string before, at, after;
  for (size_t i = 0; i < runes_.size(); ++i) {
    // One mark stands for each character, so the cursor keeps its place under the mask. The
    // conditional makes a temporary string, which the const reference keeps alive for this pass.
    const std::string& shown = Masked ? std::string(kMask) : runes_[i];
    (i < cursor_ ? before : i == cursor_ ? at : after) += shown;
  }
  if (!focused) return before + at + after;
  // Plain screens carry no escape codes at all: the cursor is an underscore at the end.
  if (theme.Plain) return before + at + after + (cursor_ == runes_.size() ? "_" : "");
  // Past the last character there is nothing to reverse, so a space carries the cursor.
  if (at.empty()) at = " ";
  return before + "\x1b[7m" + at + "\x1b[27m" + after;
}

}  // namespace harbinet::tui
