// Key decoding and the text field, as the terminal delivers bytes.
#include "tui/keys.h"

#include <gtest/gtest.h>

#include "tui/textinput.h"

namespace harbinet::tui {
namespace {

std::vector<std::string> names(const std::vector<Key>& keys) {
  std::vector<std::string> out;
  for (const Key& k : keys) out.push_back(k.String());
  return out;
}

TEST(KeyDecoder, BytesToKeys) {
  struct Case {
    std::string bytes;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"ab", {"a", "b"}},
      {"\r\n\t", {"enter", "enter", "tab"}},
      {"\x7f\x08", {"backspace", "backspace"}},
      {"\x03\x01", {"ctrl+c", "ctrl+a"}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"\x1bOA\x1bOH", {"up", "home"}},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[7~\x1b[8~", {"home", "end", "home", "end", "home", "end"}},
      {"\x1b[3~\x1b[Z", {"delete", "shift+tab"}},
      {"\x1b[1;5C", {"right"}},
      {"\x1b", {"esc"}},
      {"\x1b\x1b", {"esc", "esc"}},
      {"\x1bx", {"alt+x"}},
      {"é日", {"é", "日"}},
      {"\xff", {"\xef\xbf\xbd"}},
      {"\xe6\x97", {"\xef\xbf\xbd"}},  // half a character when input stops
      {" ?q", {" ", "?", "q"}},
  };
  for (const Case& c : cases) EXPECT_EQ(names(DecodeKeys(c.bytes)), c.want) << c.bytes;
}

TEST(KeyDecoder, SequencesSplitAcrossReadsWaitForTheRest) {
  KeyDecoder dec;
  EXPECT_TRUE(dec.Feed("\x1b").empty());
  EXPECT_TRUE(dec.Pending());
  EXPECT_TRUE(dec.Feed("[").empty());
  EXPECT_EQ(names(dec.Feed("A")), std::vector<std::string>{"up"});
  EXPECT_FALSE(dec.Pending());
  EXPECT_TRUE(dec.Feed("\xe6").empty());
  EXPECT_EQ(names(dec.Feed("\x97\xa5")), std::vector<std::string>{"日"});
  // A lone Esc is only an Esc once the time-out passes without more bytes.
  EXPECT_TRUE(dec.Feed("\x1b").empty());
  EXPECT_EQ(names(dec.Flush()), std::vector<std::string>{"esc"});
}

TEST(KeyDecoder, BracketedPasteIsOneKey) {
  KeyDecoder dec;
  EXPECT_TRUE(dec.Feed("x\x1b[200~kr_abc").size() == 1);
  EXPECT_TRUE(dec.Feed("\x1b[A q\x1b[20").empty());
  auto keys = dec.Feed("1~y");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys[0].Paste);
  EXPECT_EQ(keys[0].Text, "kr_abc\x1b[A q");
  EXPECT_EQ(keys[1].String(), "y");
}

TEST(TextInput, EditingKeys) {
  struct Case {
    std::string bytes;
    std::string want;
    size_t cursor;
  };
  const Case cases[] = {
      {"abc", "abc", 3},
      {"abc\x7f", "ab", 2},
      {"abc\x1b[D\x1b[D\x7f", "bc", 0},
      {"abc\x1b[H\x1b[3~", "bc", 0},
      {"abc\x01X\x05Y", "XabcY", 5},
      {"ab\x1b[200~c\nd\x1b[201~", "abcd", 4},
      {"abcdefgh", "abcdef", 6},  // limit of 6
      {"abc\x1b[D\x15", "c", 0},
  };
  for (const Case& c : cases) {
    TextInput in;
    in.CharLimit = 6;
    for (const Key& k : DecodeKeys(c.bytes)) in.Update(k);
    EXPECT_EQ(in.Value(), c.want) << c.bytes;
    EXPECT_EQ(in.Cursor(), c.cursor) << c.bytes;
  }
}

TEST(TextInput, MaskedNeverShowsTheText) {
  TextInput in;
  in.Masked = true;
  in.SetValue("kr_secret");
  const Theme plain = Theme::PlainTheme();
  EXPECT_EQ(in.View(plain, false), "•••••••••");
  EXPECT_EQ(in.View(plain, true), "•••••••••_");
  EXPECT_FALSE(in.Update(Key::Of(KeyType::Enter)));
  EXPECT_FALSE(in.Update(Key::Of(KeyType::Up)));
}

}  // namespace
}  // namespace harbinet::tui
