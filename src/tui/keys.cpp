// Turning raw terminal input into key presses.
#include "tui/keys.h"

#include <cstdint>

namespace harbinet::tui {

namespace {

// Turns terminal bytes into keys with a decoder that keeps its state between calls, so a sequence
// may arrive split over several reads. Feed appends to buf_ and takes one key at a time off its
// front through decodeOne, which hands escape sequences to decodeEscape. A result of 0 bytes used
// means the front is incomplete and stays in buf_ until more input or Flush. A paste start marker
// sets inPaste_, and from then on feedPaste collects raw text in paste_ until the end marker.
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
constexpr std::string_view kReplacement = "\xef\xbf\xbd";

// The length of a UTF-8 sequence from its first byte; 0 for a byte that cannot start one.
size_t utf8Length(unsigned char c) {
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms, and bytes above 0xF4 would lie beyond U+10FFFF,
  // so both give 0, as do the continuation bytes 0x80 to 0xBF.
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

Key control(unsigned char c) {
  switch (c) {
    case '\r':
    case '\n':
      return Key::Of(KeyType::Enter);
    case '\t':
      return Key::Of(KeyType::Tab);
    case 0x7f:
    case 0x08:
      return Key::Of(KeyType::Backspace);
    default:
      // Byte 3 gives 'a' + 2, so ctrl+c. Tab, line feed, carriage return and 0x08 are taken by the
      // cases above and so do not come out as ctrl+i, ctrl+j, ctrl+m or ctrl+h.
      if (c >= 1 && c <= 26) return Key::CtrlOf(static_cast<char>('a' + c - 1));
      return Key::Of(KeyType::Unknown);
  }
}

// The key of a CSI sequence with its parameters and final byte.
Key csiKey(std::string_view params, char final) {
  switch (final) {
    case 'A':
      return Key::Of(KeyType::Up);
    case 'B':
      return Key::Of(KeyType::Down);
    case 'C':
      return Key::Of(KeyType::Right);
    case 'D':
      return Key::Of(KeyType::Left);
    case 'H':
      return Key::Of(KeyType::Home);
    case 'F':
      return Key::Of(KeyType::End);
    case 'Z':
      return Key::Of(KeyType::ShiftTab);
    case '~': {
      // Only the first parameter chooses the key; modifiers after ';' are dropped, so "3;5" is
      // still Delete. Without a ';' the whole string is taken.
      std::string_view first = params.substr(0, params.find(';'));
      if (first == "1" || first == "7") return Key::Of(KeyType::Home);
      if (first == "4" || first == "8") return Key::Of(KeyType::End);
      if (first == "3") return Key::Of(KeyType::Delete);
      if (first == "5") return Key::Of(KeyType::PageUp);
      if (first == "6") return Key::Of(KeyType::PageDown);
      return Key::Of(KeyType::Unknown);
    }
    default:
      return Key::Of(KeyType::Unknown);
  }
}

}  // namespace

std::string Key::String() const {
  std::string name;
  switch (Type) {
    case KeyType::Runes:
      // For a paste this is the whole pasted text, so only the Paste flag tells a pasted "q" from
      // a typed one.
      name = Text;
      break;
    case KeyType::Enter:
      name = "enter";
      break;
    case KeyType::Tab:
      name = "tab";
      break;
    case KeyType::ShiftTab:
      name = "shift+tab";
      break;
    case KeyType::Backspace:
      name = "backspace";
      break;
    case KeyType::Delete:
      name = "delete";
      break;
    case KeyType::Esc:
      name = "esc";
      break;
    case KeyType::Up:
      name = "up";
      break;
    case KeyType::Down:
      name = "down";
      break;
    case KeyType::Left:
      name = "left";
      break;
    case KeyType::Right:
      name = "right";
      break;
    case KeyType::Home:
      name = "home";
      break;
    case KeyType::End:
      name = "end";
      break;
    case KeyType::PageUp:
      name = "pgup";
      break;
    case KeyType::PageDown:
      name = "pgdown";
      break;
    case KeyType::Ctrl:
      name = "ctrl+" + Text;
      break;
    case KeyType::Unknown:
      name = "unknown";
      break;
  }
  return Alt ? "alt+" + name : name;
}

std::vector<Key> KeyDecoder::Feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<Key> out;
  while (!buf_.empty()) {
    if (inPaste_) {
      feedPaste(out);
      // Still in the paste means the end marker has not come. What is left in buf_ may be the
      // start of it, so looping again without new bytes would never end.
      if (inPaste_) break;
      continue;
    }
    size_t used = decodeOne(out, false);
    if (used == 0) break;
    buf_.erase(0, used);
  }
  return out;
}

std::vector<Key> KeyDecoder::Flush() {
  std::vector<Key> out;
  if (inPaste_) {
    // The bytes held back as a possible end marker turn out to be text and belong to the paste.
    paste_ += buf_;
    buf_.clear();
    inPaste_ = false;
    out.push_back({KeyType::Runes, std::move(paste_), false, true});
    // A moved-from string has no specified content, so it is cleared before the next paste.
    paste_.clear();
    return out;
  }
  while (!buf_.empty()) {
    size_t used = decodeOne(out, true);
    // Takes at least one byte, so the loop is sure to end.
    buf_.erase(0, used == 0 ? 1 : used);
  }
  return out;
}

void KeyDecoder::feedPaste(std::vector<Key>& out) {
  size_t end = buf_.find(kPasteEnd);
  if (end == std::string::npos) {
    // Keep a possible start of the end marker in the buffer.
    size_t keep = std::min(buf_.size(), kPasteEnd.size() - 1);
    size_t cut = buf_.size() - keep;
    size_t esc = buf_.find('\x1b', cut);
    if (esc == std::string::npos) esc = buf_.size();
    paste_.append(buf_, 0, esc);
    buf_.erase(0, esc);
    return;
  }
  paste_.append(buf_, 0, end);
  buf_.erase(0, end + kPasteEnd.size());
  inPaste_ = false;
  out.push_back({KeyType::Runes, std::move(paste_), false, true});
  paste_.clear();
}

// Needs a non-empty buf_ and leaves erasing the used bytes to the caller. With final set it does
// not wait: an incomplete sequence is turned into keys at once.
size_t KeyDecoder::decodeOne(std::vector<Key>& out, bool final) {
  const unsigned char c = static_cast<unsigned char>(buf_[0]);
  if (c == 0x1b) return decodeEscape(out, final);
  if (c < 0x20 || c == 0x7f) {
    out.push_back(control(c));
    return 1;
  }
  size_t n = utf8Length(c);
  if (n == 0) {
    out.push_back(Key::Runes(kReplacement));
    return 1;
  }
  if (buf_.size() < n) {
    if (!final) return 0;
    out.push_back(Key::Runes(kReplacement));
    return buf_.size();
  }
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(buf_[i]) & 0xC0) != 0x80) {
      out.push_back(Key::Runes(kReplacement));
      // The byte that broke the sequence is not consumed, since it may start a key itself: 0xE2
      // 0x41 0x42 gives one replacement character, then "A" and "B".
      return i;
    }
  }
  out.push_back(Key::Runes(std::string_view(buf_).substr(0, n)));
  return n;
}

size_t KeyDecoder::decodeEscape(std::vector<Key>& out, bool final) {
  if (buf_.size() == 1) {
    if (!final) return 0;
    out.push_back(Key::Of(KeyType::Esc));
    return 1;
  }
  const char next = buf_[1];
  if (next == '[') {
    // CSI: parameter and intermediate bytes, then one final byte in 0x40..0x7e.
    size_t i = 2;
    while (i < buf_.size() && (static_cast<unsigned char>(buf_[i]) < 0x40 ||
                               static_cast<unsigned char>(buf_[i]) > 0x7e)) {
      ++i;
    }
    if (i >= buf_.size()) {
      if (!final) return 0;
      // Only the Esc is used up, so the flush goes on with the rest as text: Esc "[1" becomes esc,
      // "[" and "1".
      out.push_back(Key::Of(KeyType::Esc));
      return 1;
    }
    std::string_view seq = std::string_view(buf_).substr(0, i + 1);
    if (seq == kPasteStart) {
      // No key is emitted here. The caller erases the marker, and Feed then sees inPaste_ and
      // switches to feedPaste.
      inPaste_ = true;
      paste_.clear();
      return seq.size();
    }
    // Drops the two leading bytes and the final one: Esc "[3~" is 4 bytes long, so the parameters
    // are the single byte "3".
    out.push_back(csiKey(seq.substr(2, seq.size() - 3), seq.back()));
    return seq.size();
  }
  if (next == 'O') {
    if (buf_.size() < 3) {
      if (!final) return 0;
      out.push_back(Key::Runes("O"));
      out.back().Alt = true;
      return 2;
    }
    // Esc O followed by a letter is the other form terminals use for arrows, Home and End; it has
    // no parameters.
    out.push_back(csiKey("", buf_[2]));
    return 3;
  }
  if (next == 0x1b) {
    // Uses only the first Esc, because the second may begin a sequence of its own: Esc Esc "[A"
    // gives esc, then up.
    out.push_back(Key::Of(KeyType::Esc));
    return 1;
  }
  // Esc before another key: that key with Alt.
  std::vector<Key> inner;
  // decodeOne reads from the front of buf_, so the Esc is removed for the call and the buffer put
  // back afterwards. The caller can then erase used + 1 bytes, or keep the Esc waiting with half a
  // character when the result is 0.
  std::string saved = buf_;
  buf_.erase(0, 1);
  size_t used = decodeOne(inner, final);
  buf_ = std::move(saved);
  if (used == 0) return 0;
  for (Key& k : inner) {
    k.Alt = true;
    out.push_back(std::move(k));
  }
  return used + 1;
}

std::vector<Key> DecodeKeys(std::string_view bytes) {
  KeyDecoder dec;
  std::vector<Key> keys = dec.Feed(bytes);
  for (Key& k : dec.Flush()) keys.push_back(std::move(k));
  return keys;
}

}  // namespace harbinet::tui
