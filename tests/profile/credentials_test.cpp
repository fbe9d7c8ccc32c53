/*
 * Checks a small KEY=value credentials format in both directions and its reading from disk.
 * ParseCredentials is lenient and skips what it does not know, RenderCredentials is strict and
 * refuses values that would break the line format, and ReadCredentialsFile gives empty credentials
 * when a file cannot be used. The render test parses its own output again, so the two directions
 * are held to the same rules.
 */
#include "profile/credentials.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/temp_dir.h"

namespace harbinet::profile {
namespace {

// Expected word for word at the top of rendered text, even when no value follows. Its lines start
// with #, so parsing the text back skips them.
const std::string kHeader =
    "# Harbinet runner profile credentials \u2014 written by `harbinet-runner`.\n"
    "# Simple KEY=value lines; # starts a comment. Owner-readable only (0600)\n"
    "# because of the key. Deleting the profile directory removes it safely.\n";

TEST(Credentials, Parse) {
  struct Case {
    std::string name, text;
    Credentials want;
  };
  // The expected values stand in the order key, URL, workspace. Keys are case-sensitive, and a
  // name without an equals sign sets nothing.
  const Case cases[] = {
      {"empty", "", {}},
      {"all three",
       "KELDRA_API_KEY=k\nKELDRA_API_URL=https://u\nKELDRA_WORKSPACE=w\n",
       {"k", "https://u", "w"}},
      {"blanks around the equals sign and quotes",
       "  KELDRA_API_KEY = \"abc\"  \n",
       {"abc", "", ""}},
      {"single quotes", "KELDRA_WORKSPACE='acme'\n", {"", "", "acme"}},
      {"Unicode blanks, such as a pasted no-break space",
       "\u00a0KELDRA_API_KEY\u2003=\u00a0\"abc\"\u00a0\u3000\n",
       {"abc", "", ""}},
      {"every surrounding quote character goes", "KELDRA_API_KEY=\"'k'\"\n", {"k", "", ""}},
      {"inner quotes stay", "KELDRA_API_KEY=a\"b\n", {"a\"b", "", ""}},
      {"key without equals sign is ignored", "KELDRA_API_KEY\n", {}},
      {"comments and blank lines",
       "# KELDRA_API_KEY=no\n\n   \n  # x=y\nKELDRA_API_URL=u\n",
       {"", "u", ""}},
      {"carriage returns vanish", "KELDRA_API_KEY=k\r\nKELDRA_WORKSPACE=w\r\n", {"k", "", "w"}},
      {"last occurrence wins", "KELDRA_API_KEY=a\nKELDRA_API_KEY=b\n", {"b", "", ""}},
      {"unknown keys ignored", "OTHER=x\nkeldra_api_key=y\n", {}},
      {"split at the first equals sign",
       "KELDRA_API_URL=https://h/?a=b\n",
       {"", "https://h/?a=b", ""}},
      {"empty value", "KELDRA_API_KEY=\n", {}},
      {"no final line feed", "KELDRA_WORKSPACE=w", {"", "", "w"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCredentials(c.text), c.want) << c.name;
}

TEST(Credentials, RenderReadsBackTrimmed) {
  struct Case {
    Credentials creds;
    std::string wantLines;
    Credentials wantBack;
  };
  const Case cases[] = {
      {{"k", "https://u", "w"},
       "KELDRA_API_KEY=k\nKELDRA_API_URL=https://u\nKELDRA_WORKSPACE=w\n",
       {"k", "https://u", "w"}},
      {{" k ", "", "\tw"}, "KELDRA_API_KEY=k\nKELDRA_WORKSPACE=w\n", {"k", "", "w"}},
      {{"k\u00a0", "\u00a0", ""}, "KELDRA_API_KEY=k\n", {"k", "", ""}},
      {{"", "  ", ""}, "", {}},
  };
  for (const auto& c : cases) {
    auto text = RenderCredentials(c.creds);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, kHeader + c.wantLines);
    EXPECT_EQ(ParseCredentials(*text), c.wantBack);
  }
}

// A line break inside a value would read back as a further line: the first case would set the URL
// from within the key. The error names the problem but not the value, which may be secret.
TEST(Credentials, RenderRefusesLineBreaksWithoutShowingTheValue) {
  const Credentials cases[] = {
      {"abc\nKELDRA_API_URL=https://evil", "", ""},
      {"", "https://u\rX", ""},
      {"", "", std::string("w\0x", 3)},
  };
  for (const auto& creds : cases) {
    auto text = RenderCredentials(creds);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message().find("evil"), std::string::npos);
    EXPECT_NE(text.error().message().find("holds a line break or NUL byte"), std::string::npos);
  }
}

TEST(Credentials, MissingOrUnreadableFileReadsEmpty) {
  testing::TempDir dir;
  EXPECT_EQ(ReadCredentialsFile(dir.sub("none")), Credentials{});
  EXPECT_EQ(ReadCredentialsFile(dir.path().string()), Credentials{});
  testing::WriteFile(dir.path() / "c", "KELDRA_API_KEY=k\n");
  // Shows that a good file in the same directory does give its key, so the empty results around it
  // come from the files themselves.
  EXPECT_EQ(ReadCredentialsFile(dir.sub("c")), (Credentials{"k", "", ""}));
  // Something that is no credentials file at all is not swallowed whole.
  EXPECT_EQ(ReadCredentialsFile("/dev/zero"), Credentials{});
  // The key sits in the first 17 bytes, followed by 2 MiB of '#'. The expected result is still
  // empty: an oversized file is refused whole, not read up to a limit.
  testing::WriteFile(dir.path() / "huge", "KELDRA_API_KEY=k\n" + std::string(2 << 20, '#'));
  EXPECT_EQ(ReadCredentialsFile(dir.sub("huge")), Credentials{});
}

}  // namespace
}  // namespace harbinet::profile
