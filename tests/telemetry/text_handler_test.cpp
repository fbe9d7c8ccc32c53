/*
 * Records go straight to the text handler, and the resulting line is compared byte for byte with
 * the expected one. The tables cover when a key, message or value is quoted and how control
 * characters are escaped, which together keep one record on one line. Further tests check that
 * derived handlers add attributes and group prefixes without changing the handler they came from,
 * and that the minimum level is inclusive.
 */
#include "telemetry/text_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "capture_sink.h"

namespace harbinet::telemetry {
namespace {

using namespace std::chrono_literals;

const base::SystemTime kAt =
    std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 12h + 4min + 5s + 678ms;
const std::string kTime = "time=2026-03-01T12:04:05.678Z";
// Long enough that any shortening would show; the text form must print it in full.
const std::string kUuid = "3f2a9c1e-7b4d-4c2a-9e1f-0a1b2c3d4e5f";

// Handle is called without asking Enabled first, and it writes whatever it gets: the case at level
// -6 appears although the handler's minimum is Debug (-4). Filtering is therefore up to the
// caller. The result is the latest write, so one capture can serve several calls.
std::string line(const Handler& h, Level level, std::string_view msg,
                 const std::vector<Attr>& attrs, Capture& cap) {
  EXPECT_TRUE(h.Handle(Record{kAt, level, msg, attrs}).has_value());
  auto writes = cap.sink->writes();
  EXPECT_FALSE(writes.empty());
  // EXPECT_FALSE does not stop the test, so back() needs its own guard against an empty list.
  return writes.empty() ? "" : writes.back();
}

TEST(TextHandler, RendersExactLines) {
  struct Case {
    const char* name;
    Level level;
    std::string msg;
    std::vector<Attr> attrs;
    std::string want;
  };
  // A blank, an equals sign, a quote or an empty text forces quotes; a backslash or an accented
  // letter alone does not, so C:\dir stays as it is. Levels print relative to a named one: 6 is
  // WARN (4) plus 2, and -6 is DEBUG (-4) minus 2. The duration of 90 minutes becomes 1h30m0s.
  const std::vector<Case> cases = {
      {"nothing hidden or shortened",
       Level::Info,
       "card claimed",
       {{"card_id", kUuid}, {"user_id", "u1"}, {"execution_id", "e1"}},
       kTime + " level=INFO msg=\"card claimed\" card_id=" + kUuid +
           " user_id=u1 execution_id=e1\n"},
      {"one-word message unquoted",
       Level::Warn,
       "retrying",
       {},
       kTime + " level=WARN msg=retrying\n"},
      {"debug", Level::Debug, "tick", {{"n", 1}}, kTime + " level=DEBUG msg=tick n=1\n"},
      {"error value",
       Level::Error,
       "push failed",
       {{"error", base::Error("git push: exit status 1")}},
       kTime + " level=ERROR msg=\"push failed\" error=\"git push: exit status 1\"\n"},
      {"quoting",
       Level::Info,
       "m",
       {{"two", "two words"},
        {"eq", "a=b"},
        {"quote", "say\"hi\""},
        {"empty", ""},
        {"plain", "C:\\dir"},
        {"utf8", "naïve"}},
       kTime + " level=INFO msg=m two=\"two words\" eq=\"a=b\" quote=\"say\\\"hi\\\"\" empty=\"\" "
               "plain=C:\\dir utf8=naïve\n"},
      {"typed values",
       Level::Info,
       "m",
       {{"count", -3},
        {"cost", 1e21},
        {"ok", false},
        {"wait", 1h + 30min},
        {"list", std::vector<std::string>{}}},
       kTime + " level=INFO msg=m count=-3 cost=1e+21 ok=false wait=1h30m0s list=[]\n"},
      {"levels between named ones",
       static_cast<Level>(6),
       "m",
       {},
       kTime + " level=WARN+2 msg=m\n"},
      {"below debug", static_cast<Level>(-6), "m", {}, kTime + " level=DEBUG-2 msg=m\n"},
      {"empty message", Level::Info, "", {}, kTime + " level=INFO msg=\"\"\n"},
  };
  for (const auto& c : cases) {
    Capture cap;
    TextHandler h(cap.writer, Level::Debug);
    EXPECT_EQ(line(h, c.level, c.msg, c.attrs, cap), c.want) << c.name;
  }
}

TEST(TextHandler, ControlCharactersCannotForgeLines) {
  struct Case {
    const char* name;
    std::string msg;
    std::vector<Attr> attrs;
    std::string want;
  };
  // Each control character must come out as a visible escape inside quotes. Left raw, the first
  // message would end its line after "ok" and start a second one that looks like a genuine error
  // record. Keys follow the same rule as values.
  const std::vector<Case> cases = {
      {"line feed in message",
       "ok\ntime=x level=ERROR msg=forged",
       {},
       kTime + " level=INFO msg=\"ok\\ntime=x level=ERROR msg=forged\"\n"},
      {"line feed without blanks in value",
       "m",
       {{"branch", "a\nlevel=ERROR"}},
       kTime + " level=INFO msg=m branch=\"a\\nlevel=ERROR\"\n"},
      {"carriage return alone", "m", {{"v", "a\rb"}}, kTime + " level=INFO msg=m v=\"a\\rb\"\n"},
      {"escape sequence",
       "m",
       {{"v", "\x1b[31mred"}},
       kTime + " level=INFO msg=m v=\"\\x1b[31mred\"\n"},
      {"key with a line feed", "m", {{"k\nx", "v"}}, kTime + " level=INFO msg=m \"k\\nx\"=v\n"},
  };
  for (const auto& c : cases) {
    Capture cap;
    TextHandler h(cap.writer, Level::Debug);
    const std::string got = line(h, Level::Info, c.msg, c.attrs, cap);
    EXPECT_EQ(got, c.want) << c.name;
    // find returns the first line feed, so equality with the last position proves that there is no
    // other.
    EXPECT_EQ(got.find('\n'), got.size() - 1) << c.name;
  }
}

TEST(TextHandler, AttrsAndGroups) {
  Capture cap;
  auto base = std::make_shared<TextHandler>(cap.writer, Level::Info);
  const std::vector<Attr> card{{"card_id", "c1"}};
  const std::vector<Attr> model{{"model", "m1"}};
  auto withCard = base->WithAttrs(card);
  // A group applies only to what is added after it. card_id was there before and stays bare, model
  // falls under agent, and the record's own tokens falls under agent.usage.
  auto grouped = withCard->WithGroup("agent")->WithAttrs(model)->WithGroup("usage");
  const std::vector<Attr> own{{"tokens", 10}};

  EXPECT_EQ(line(*grouped, Level::Info, "done", own, cap),
            kTime + " level=INFO msg=done card_id=c1 agent.model=m1 agent.usage.tokens=10\n");
  // The same capture now gets a line from each parent handler. Neither shows a group or attribute
  // added further down, so handlers can be shared and derived from freely.
  EXPECT_EQ(line(*withCard, Level::Info, "done", own, cap),
            kTime + " level=INFO msg=done card_id=c1 tokens=10\n");
  EXPECT_EQ(line(*base, Level::Info, "done", own, cap), kTime + " level=INFO msg=done tokens=10\n");
  EXPECT_EQ(cap.sink->writes().size(), 3u);
}

TEST(TextHandler, EnabledFromMinimumLevel) {
  Capture cap;
  TextHandler warn(cap.writer, Level::Warn);
  EXPECT_FALSE(warn.Enabled(Level::Info));
  // Level 3 lies just below Warn (4), which pins the boundary exactly.
  EXPECT_FALSE(warn.Enabled(static_cast<Level>(3)));
  EXPECT_TRUE(warn.Enabled(Level::Warn));
  EXPECT_TRUE(warn.Enabled(Level::Error));
}

}  // namespace
}  // namespace harbinet::telemetry
