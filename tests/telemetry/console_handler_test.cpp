/*
 * Pins down, byte for byte, what ConsoleHandler writes for a log record: a time stamp, a level
 * tag, the message in bold, then coloured key=value pairs and a line feed. Most tests go through
 * render(), which sets up a new Capture and handler, and line(), which hands back the single write
 * for comparison. The expected text is built from the same few pieces, kStamp, a tag, bold() and
 * key(), so a case spells out just what is special to it. The tests of derived handlers, minimum
 * levels and failing writes work on a Capture and handlers of their own.
 */
#include "telemetry/console_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "capture_sink.h"

namespace harbinet::telemetry {
namespace {

using namespace std::chrono_literals;

// The palette spelled out here rather than taken from the header, so that a wrong code in
// the palette fails.
const std::string kReset = "\x1b[0m", kDim = "\x1b[2m", kBold = "\x1b[1m", kRed = "\x1b[31m",
                  kYellow = "\x1b[33m", kGreen = "\x1b[32m", kCyan = "\x1b[36m",
                  kMagenta = "\x1b[35m", kGray = "\x1b[90m";

// The milliseconds are there on purpose: the stamp of a line drops them, while a time given as an
// attribute keeps them, 12:04:05.678Z.
const base::SystemTime kAt =
    std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 12h + 4min + 5s + 678ms;
const std::string kStamp = kGray + "12:04:05Z" + kReset + " ";
// Tags are padded to five characters, the length of DEBUG and ERROR, so that messages line up. The
// padding is inside the colour, the separating blank after the reset.
const std::string kInfoTag = kGreen + "INFO " + kReset + " ";
// Its first eight characters, 3f2a9c1e, are what a shortened card id shows.
const std::string kUuid = "3f2a9c1e-7b4d-4c2a-9e1f-0a1b2c3d4e5f";

std::string bold(const std::string& s) { return kBold + s + kReset; }
// Starts with the blank that separates an attribute from what comes before it. The equals sign is
// not included, since it is written after the reset, without colour.
std::string key(const std::string& color, const std::string& k) { return " " + color + k + kReset; }

struct Rendered {
  std::vector<std::string> writes;
  base::Status status;
};

// Calls Handle directly without asking Enabled first, so the minimum level given to the handler
// plays no part in what is rendered.
Rendered render(bool verbose, Level level, std::string_view msg, std::vector<Attr> attrs) {
  Capture cap;
  ConsoleHandler h(cap.writer, Level::Debug, verbose);
  auto st = h.Handle(Record{kAt, level, msg, attrs});
  return {cap.sink->writes(), st};
}

// The one line a record renders to; fails the test when it was not exactly one write.
std::string line(bool verbose, Level level, std::string_view msg, std::vector<Attr> attrs) {
  Rendered r = render(verbose, level, msg, std::move(attrs));
  EXPECT_TRUE(r.status.has_value());
  EXPECT_EQ(r.writes.size(), 1u);
  // The expectations above do not end the function, so an empty result must be caught here:
  // front() on an empty vector is undefined.
  return r.writes.empty() ? "" : r.writes.front();
}

// The colour of a key depends on its name: card_id is yellow, role cyan, phase and stage magenta,
// error red, and the other keys here are dim. Only for error is the value coloured too. WARN and
// ERROR tags are bold, DEBUG and INFO are not.
TEST(ConsoleHandler, RendersExactLines) {
  struct Case {
    const char* name;
    bool verbose;
    Level level;
    std::string msg;
    std::vector<Attr> attrs;
    std::string want;
  };
  // A value is quoted when it holds a blank, an equals sign or a control character. A quotation
  // mark alone does not cause it, so say"hi" stays as it is, while the list [a b] is quoted for
  // its blank. An empty value leaves a bare key=, but an empty key drops the whole pair, even when
  // verbose. The largest uint64_t shows that unsigned values do not pass through a signed type.
  const std::vector<Case> cases = {
      {"info, card shortened",
       false,
       Level::Info,
       "card claimed",
       {{"card_id", kUuid}, {"role", "hero"}},
       kStamp + kInfoTag + bold("card claimed") + key(kYellow, "card_id") + "=3f2a9c1e" +
           key(kCyan, "role") + "=hero\n"},
      {"verbose keeps card whole",
       true,
       Level::Info,
       "card claimed",
       {{"card_id", kUuid}, {"role", "hero"}},
       kStamp + kInfoTag + bold("card claimed") + key(kYellow, "card_id") + "=" + kUuid +
           key(kCyan, "role") + "=hero\n"},
      {"warn tag has a trailing blank",
       false,
       Level::Warn,
       "agent slow",
       {{"phase", "push"}},
       kStamp + kYellow + kBold + "WARN " + kReset + " " + bold("agent slow") +
           key(kMagenta, "phase") + "=push\n"},
      {"error value in red",
       false,
       Level::Error,
       "stage failed",
       {{"error", base::Error("git push: exit status 1")}, {"stage", "implement"}},
       kStamp + kRed + kBold + "ERROR" + kReset + " " + bold("stage failed") + key(kRed, "error") +
           "=" + kRed + "\"git push: exit status 1\"" + kReset + key(kMagenta, "stage") +
           "=implement\n"},
      {"debug tag",
       false,
       Level::Debug,
       "polling",
       {{"board_id", "b1"}},
       kStamp + kGray + "DEBUG" + kReset + " " + bold("polling") + key(kDim, "board_id") + "=b1\n"},
      {"no attributes",
       false,
       Level::Info,
       "runner starting",
       {},
       kStamp + kInfoTag + bold("runner starting") + "\n"},
      {"blank, equals and tab quoted",
       false,
       Level::Info,
       "m",
       {{"note", "two words"}, {"expr", "a=b"}, {"tabbed", "a\tb"}, {"q", "say\"hi\""}},
       kStamp + kInfoTag + bold("m") + key(kDim, "note") + "=\"two words\"" + key(kDim, "expr") +
           "=\"a=b\"" + key(kDim, "tabbed") + "=\"a\\tb\"" + key(kDim, "q") + "=say\"hi\"\n"},
      {"typed values",
       false,
       Level::Info,
       "m",
       {{"count", 3},
        {"big", uint64_t{18446744073709551615u}},
        {"cost", 0.25},
        {"ok", true},
        {"wait", 2min},
        {"at", kAt},
        {"labels", std::vector<std::string>{"a", "b"}},
        {"empty", ""}},
       kStamp + kInfoTag + bold("m") + key(kDim, "count") + "=3" + key(kDim, "big") +
           "=18446744073709551615" + key(kDim, "cost") + "=0.25" + key(kDim, "ok") + "=true" +
           key(kDim, "wait") + "=2m0s" + key(kDim, "at") + "=2026-03-01T12:04:05.678Z" +
           key(kDim, "labels") + "=\"[a b]\"" + key(kDim, "empty") + "=\n"},
      {"user_id hidden",
       false,
       Level::Info,
       "authenticated",
       {{"user_id", "u-1"}, {"agent", "bot"}},
       kStamp + kInfoTag + bold("authenticated") + key(kDim, "agent") + "=bot\n"},
      {"user_id shown when verbose",
       true,
       Level::Info,
       "authenticated",
       {{"user_id", "u-1"}, {"agent", "bot"}},
       kStamp + kInfoTag + bold("authenticated") + key(kDim, "user_id") + "=u-1" +
           key(kDim, "agent") + "=bot\n"},
      {"empty key skipped",
       true,
       Level::Info,
       "m",
       {{"", "x"}, {"k", "v"}},
       kStamp + kInfoTag + bold("m") + key(kDim, "k") + "=v\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line(c.verbose, c.level, c.msg, c.attrs), c.want) << c.name;
  }
}

TEST(ConsoleHandler, LevelsBetweenNamedOnesTakeTheTagBelow) {
  struct Case {
    Level level;
    std::string tag;
  };
  // The tag is that of the nearest named level at or below the value: 2 is still INFO and 7 still
  // WARN. At the ends there is no other tag to take, so -8 reads DEBUG and 12 reads ERROR.
  const Case cases[] = {
      {static_cast<Level>(-8), kGray + "DEBUG" + kReset},
      {static_cast<Level>(-1), kGray + "DEBUG" + kReset},
      {static_cast<Level>(2), kGreen + "INFO " + kReset},
      {static_cast<Level>(7), kYellow + kBold + "WARN " + kReset},
      {static_cast<Level>(12), kRed + kBold + "ERROR" + kReset},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line(false, c.level, "m", {}), kStamp + c.tag + " " + bold("m") + "\n")
        << static_cast<int>(c.level);
  }
}

TEST(ConsoleHandler, ShortensCardIdsOnlyInUuidFormWithoutVerbose) {
  struct Case {
    std::string value;
    bool verbose;
    std::string want;
  };
  // A dash anywhere counts as UUID form, and the cut is made at eight bytes, not at the dash:
  // ab-cdefgh loses just its last letter. In abcdefgh- the dash is itself the ninth byte, so it
  // still triggers the cut and then falls away.
  const Case cases[] = {
      {kUuid, false, "3f2a9c1e"},
      {kUuid, true, kUuid},
      {"abcdefghijkl", false, "abcdefghijkl"},  // no dash
      {"ab-cdef", false, "ab-cdef"},            // 7 bytes
      {"ab-cdefg", false, "ab-cdefg"},          // 8 bytes: its first 8 are all of it
      {"ab-cdefgh", false, "ab-cdefg"},
      {"abcdefgh-", false, "abcdefgh"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line(c.verbose, Level::Info, "m", {{"card_id", c.value}}),
              kStamp + kInfoTag + bold("m") + key(kYellow, "card_id") + "=" + c.want + "\n")
        << c.value << " verbose=" << c.verbose;
  }
  // Only the key card_id is shortened.
  EXPECT_EQ(line(false, Level::Info, "m", {{"board_id", kUuid}}),
            kStamp + kInfoTag + bold("m") + key(kDim, "board_id") + "=" + kUuid + "\n");
}

TEST(ConsoleHandler, RoutineKeysHiddenUnlessVerbose) {
  // Each key is rendered next to card, which is always shown. That proves that hiding a key
  // removes its blank and value too, and does not affect the attribute after it.
  const std::string hidden[] = {
      "execution_id",  "dir",         "cmd",          "args",   "stdin_len", "endpoint",
      "url",           "agent_id",    "user_id",      "path",   "addr",      "poll_interval",
      "drain_timeout", "health_port", "idle_backoff", "commit", "built",     "prev_version",
  };
  for (const auto& k : hidden) {
    EXPECT_EQ(line(false, Level::Info, "m", {{k, "v"}, {"card", "c"}}),
              kStamp + kInfoTag + bold("m") + key(kDim, "card") + "=c\n")
        << k;
    // When verbose, the pair is back in its original place before card, in the dim colour.
    EXPECT_EQ(line(true, Level::Info, "m", {{k, "v"}, {"card", "c"}}),
              kStamp + kInfoTag + bold("m") + key(kDim, k) + "=v" + key(kDim, "card") + "=c\n")
        << k;
  }
}

// A value must not be able to end the line early, forge a second record, or send its own
// escape sequences to the operator's terminal.
TEST(ConsoleHandler, ControlCharactersAreEscaped) {
  struct Case {
    const char* name;
    std::string msg;
    std::vector<Attr> attrs;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"line feed in message",
       "done\n12:00:00Z INFO  forged",
       {},
       kStamp + kInfoTag + bold("\"done\\n12:00:00Z INFO  forged\"") + "\n"},
      {"carriage return and ESC in value",
       "m",
       {{"branch", "ok\r\x1b[2Kfake"}},
       kStamp + kInfoTag + bold("m") + key(kDim, "branch") + "=\"ok\\r\\x1b[2Kfake\"\n"},
      {"multi-line error",
       "m",
       {{"error", base::join({base::Error("a"), base::Error("b")})}},
       kStamp + kInfoTag + bold("m") + key(kRed, "error") + "=" + kRed + "\"a\\nb\"" + kReset +
           "\n"},
      {"ESC in key",
       "m",
       {{"k\x1b[31m", "v"}},
       kStamp + kInfoTag + bold("m") + key(kDim, "\"k\\x1b[31m\"") + "=v\n"},
      {"bidirectional override",
       "m",
       {{"title", "abc\u202Edef"}},
       kStamp + kInfoTag + bold("m") + key(kDim, "title") + "=\"abc\\u202edef\"\n"},
      {"invalid UTF-8",
       "m",
       {{"raw", "a\xff"}},
       kStamp + kInfoTag + bold("m") + key(kDim, "raw") + "=\"a\\xff\"\n"},
      {"NUL in card id",
       "m",
       {{"card_id", std::string("ab\0cd", 5)}},
       kStamp + kInfoTag + bold("m") + key(kYellow, "card_id") + "=\"ab\\x00cd\"\n"},
      {"printable UTF-8 and backslash stay plain",
       "café",
       {{"p", "C:\\x"}, {"n", "naïve"}},
       kStamp + kInfoTag + bold("café") + key(kDim, "p") + "=C:\\x" + key(kDim, "n") + "=naïve\n"},
  };
  for (const auto& c : cases) {
    // Rendered verbose so that no key is hidden and no card id is cut, which leaves escaping as
    // the only change to the text.
    const std::string got = line(true, Level::Info, c.msg, c.attrs);
    EXPECT_EQ(got, c.want) << c.name;
    // The first line feed found must be the last byte, so there is exactly one and it ends the
    // line.
    EXPECT_EQ(got.find('\n'), got.size() - 1) << c.name;
    EXPECT_EQ(got.find('\r'), std::string::npos) << c.name;
  }
}

TEST(ConsoleHandler, WithAttrsAddsAfterItsOwnAndSharesTheWriter) {
  Capture cap;
  // Three handlers share one writer, each made from the one before. WithAttrs returns a new
  // handler and must leave the one it is called on as it was.
  auto base = std::make_shared<ConsoleHandler>(cap.writer, Level::Info, false);
  const std::vector<Attr> card{{"card_id", kUuid}};
  const std::vector<Attr> role{{"role", "hero"}};
  auto withCard = base->WithAttrs(card);
  auto withRole = withCard->WithAttrs(role);
  const std::vector<Attr> own{{"stage", "implement"}};

  // The handler with the most attributes is used first and the base last, so an attribute that
  // leaked back into an earlier handler would show up in line b or c.
  ASSERT_TRUE(withRole->Handle(Record{kAt, Level::Info, "a", own}).has_value());
  ASSERT_TRUE(withCard->Handle(Record{kAt, Level::Info, "b", own}).has_value());
  ASSERT_TRUE(base->Handle(Record{kAt, Level::Info, "c", own}).has_value());

  const std::string stage = key(kMagenta, "stage") + "=implement\n";
  // Attributes kept by a handler follow the same rules as those of a record: the card id is
  // shortened here too. They come first, in the order they were added, then the record's own.
  const std::string cardPair = key(kYellow, "card_id") + "=3f2a9c1e";
  EXPECT_EQ(cap.sink->writes(),
            (std::vector<std::string>{
                kStamp + kInfoTag + bold("a") + cardPair + key(kCyan, "role") + "=hero" + stage,
                kStamp + kInfoTag + bold("b") + cardPair + stage,
                kStamp + kInfoTag + bold("c") + stage,
            }));
}

TEST(ConsoleHandler, WithGroupJoinsNamesAndRendersNothing) {
  Capture cap;
  auto base = std::make_shared<ConsoleHandler>(cap.writer, Level::Info, false);
  // WithGroup returns the general handler type, so the result is cast back to reach group(); the
  // cast gives null if it is some other kind of handler.
  auto a = std::dynamic_pointer_cast<const ConsoleHandler>(base->WithGroup("a"));
  auto ab = std::dynamic_pointer_cast<const ConsoleHandler>(a->WithGroup("b"));
  ASSERT_TRUE(a && ab);
  EXPECT_EQ(base->group(), "");
  EXPECT_EQ(a->group(), "a");
  EXPECT_EQ(ab->group(), "a.b");
  const std::vector<Attr> attrs{{"k", "v"}};
  ASSERT_TRUE(ab->Handle(Record{kAt, Level::Info, "m", attrs}).has_value());
  // The key is plain k, not a.b.k: the group is kept and can be read, but does not reach the line.
  EXPECT_EQ(cap.sink->writes().at(0), kStamp + kInfoTag + bold("m") + key(kDim, "k") + "=v\n");
}

TEST(ConsoleHandler, EnabledFromMinimumLevel) {
  Capture cap;
  // The minimum itself is enabled, and -1, just under Info, is not. Levels between the named ones
  // are therefore compared by number, not by the tag they would get.
  ConsoleHandler info(cap.writer, Level::Info, false);
  ConsoleHandler debug(cap.writer, Level::Debug, true);
  EXPECT_FALSE(info.Enabled(Level::Debug));
  EXPECT_FALSE(info.Enabled(static_cast<Level>(-1)));
  EXPECT_TRUE(info.Enabled(Level::Info));
  EXPECT_TRUE(info.Enabled(Level::Error));
  EXPECT_TRUE(debug.Enabled(Level::Debug));
}

TEST(ConsoleHandler, WriteFailureIsTheResult) {
  Capture cap;
  // The capture sink still records the line and then reports this failure, which has to come back
  // through the writer and out of Handle with its message unchanged.
  cap.sink->failWith("disk full");
  ConsoleHandler h(cap.writer, Level::Info, false);
  auto st = h.Handle(Record{kAt, Level::Info, "m", {}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "disk full");
}

}  // namespace
}  // namespace harbinet::telemetry
