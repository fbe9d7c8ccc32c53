/*
 * Loggers here run over real text and console handlers that write into a capture sink, and the
 * tests compare whole output lines. A fake clock started at one fixed instant makes the timestamps
 * exact, so a changed format shows as a plain string difference. The tests of the free functions
 * replace the process-wide logger through a scoped helper that restores it. The concurrency tests
 * derive one logger per thread from a shared root, then parse the output to show that no line was
 * split, mixed or lost. Level and value conversions are checked directly, without a logger.
 */
#include "telemetry/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture_sink.h"
#include "telemetry/console_handler.h"
#include "telemetry/text_handler.h"
#include "testing/temp_dir.h"

namespace harbinet::telemetry {
namespace {

using namespace std::chrono_literals;

// The 678 ms matter: text lines must print them, a time cast to whole seconds must print .000, and
// the console form shows 12:04:05Z without them.
const base::SystemTime kAt =
    std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 12h + 4min + 5s + 678ms;

// Installs a process-wide logger for one test and puts the previous one back.
class ScopedLogger {
 public:
  // previous_ is initialised before the body runs, so it holds the old logger and not the new one.
  // Declare a ScopedLogger after the clock and capture it uses: destruction runs in reverse, so
  // the old logger is back before the clock that the installed one points to goes away.
  explicit ScopedLogger(Logger l) : previous_(log::logger()) { log::setLogger(std::move(l)); }
  ~ScopedLogger() { log::setLogger(previous_); }

 private:
  Logger previous_;
};

TEST(Level, NamesAndParsing) {
  struct NameCase {
    Level level;
    std::string want;
  };
  // An unnamed level is written as a distance from the nearest named level below it, so 20 is
  // ERROR (8) plus 12. Nothing is named below DEBUG (-4), so -5 counts downwards and becomes
  // DEBUG-1.
  const NameCase names[] = {
      {Level::Debug, "DEBUG"},
      {Level::Info, "INFO"},
      {Level::Warn, "WARN"},
      {Level::Error, "ERROR"},
      {static_cast<Level>(1), "INFO+1"},
      {static_cast<Level>(-5), "DEBUG-1"},
      {static_cast<Level>(-3), "DEBUG+1"},
      {static_cast<Level>(20), "ERROR+12"},
  };
  for (const auto& c : names) EXPECT_EQ(levelName(c.level), c.want);

  struct ParseCase {
    std::string text;
    Level want;
  };
  // Parsing ignores case but needs the whole word. Anything else falls back to Info without an
  // error, including an empty text, the longer "warning" and a name with a leading blank.
  const ParseCase parses[] = {
      {"debug", Level::Debug},  {"DEBUG", Level::Debug},  {"Warn", Level::Warn},
      {"error", Level::Error},  {"info", Level::Info},    {"", Level::Info},
      {"verbose", Level::Info}, {"warning", Level::Info}, {" debug", Level::Info},
  };
  for (const auto& c : parses) EXPECT_EQ(parseLevel(c.text), c.want) << c.text;
}

// Each resolution returns another lazy value made from this same function, so following the chain
// has no end. Turning it into text must give up after a bounded number of steps and print a
// marker.
Value neverSettles() { return Value::lazy(&neverSettles); }

TEST(Value, PlainTextForms) {
  struct Case {
    const char* name;
    Value value;
    std::string want;
  };
  const std::string owned = "owned";
  // Durations print in mixed units, so 2min keeps its zero seconds as 2m0s. A lazy value is
  // followed through nested lazy values, and an exception thrown while computing it becomes part
  // of the text, so a log call does not throw because of it.
  const std::vector<Case> cases = {
      {"c string", "text", "text"},
      {"std string", owned, "owned"},
      {"string view", std::string_view("view"), "view"},
      {"int", -42, "-42"},
      {"size_t", size_t{7}, "7"},
      {"int64 min", INT64_MIN, "-9223372036854775808"},
      {"double", 0.1, "0.1"},
      {"float", 2.5f, "2.5"},
      {"small double", 1e-7, "1e-07"},
      {"bool", true, "true"},
      {"minutes", 2min, "2m0s"},
      {"milliseconds", 1500ms, "1.5s"},
      {"time", kAt, "2026-03-01T12:04:05.678Z"},
      {"time in seconds", std::chrono::time_point_cast<std::chrono::seconds>(kAt),
       "2026-03-01T12:04:05.000Z"},
      {"list", Value::List{"a", "b c"}, "[a b c]"},
      {"empty list", Value::List{}, "[]"},
      {"error", base::wrap("claim_card", base::Error("409")), "claim_card: 409"},
      {"lazy", Value::lazy([] { return Value(12); }), "12"},
      {"lazy of lazy", Value::lazy([] { return Value::lazy([] { return Value("x"); }); }), "x"},
      {"lazy that throws", Value::lazy([]() -> Value { throw std::runtime_error("boom"); }),
       "!lazy value failed: boom"},
      {"lazy that never settles", neverSettles(), "!unresolved lazy value"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.text(), c.want) << c.name;
}

TEST(Value, UnsafeRunes) {
  struct Case {
    std::string text;
    bool want;
  };
  // Control characters, special blanks such as U+00A0, the line separator U+2028 and broken UTF-8
  // count as unsafe; accented and Japanese letters do not. "a\xc3" ends in the first byte of a
  // two-byte sequence. "\\x41" is four harmless printable characters. The NUL case gives its
  // length because a C string would end before it.
  const Case cases[] = {
      {"plain words = fine", false},
      {"", false},
      {"tab\there", true},
      {"nl\n", true},
      {"\x7f", true},
      {"\x1b[0m", true},
      {"café ü 日本", false},
      {"\u00a0", true},
      {"\u2028", true},
      {"a\xc3", true},
      {"\\x41", false},
      {std::string("\0", 1), true},
  };
  for (const auto& c : cases) EXPECT_EQ(hasUnsafeRunes(c.text), c.want) << c.text;
}

TEST(Logger, StampsRecordsWithItsClock) {
  base::FakeClock clock(kAt);
  Capture cap;
  Logger logger(std::make_shared<TextHandler>(cap.writer, Level::Info), &clock);
  logger.info("first");
  // 61 seconds carry 12:04:05.678 over the minute to 12:05:06.678, which shows that the clock is
  // read for each record and not once at construction.
  clock.advance(61s);
  logger.warn("second", {{"n", 2}});
  EXPECT_EQ(cap.sink->writes(), (std::vector<std::string>{
                                    "time=2026-03-01T12:04:05.678Z level=INFO msg=first\n",
                                    "time=2026-03-01T12:05:06.678Z level=WARN msg=second n=2\n",
                                }));
}

TEST(Logger, DropsRecordsBelowMinimumBeforeFormatting) {
  base::FakeClock clock(kAt);
  std::atomic<int> computed{0};
  // The counter reveals when the value is resolved: 0 proves that a dropped record costs no
  // formatting, and 1 proves that a written record resolves it a single time.
  auto costly = Value::lazy([&] {
    ++computed;
    return Value("expensive");
  });
  struct Case {
    Level min;
    Level at;
    bool written;
  };
  const Case cases[] = {
      {Level::Info, Level::Debug, false}, {Level::Info, Level::Info, true},
      {Level::Warn, Level::Info, false},  {Level::Warn, Level::Error, true},
      {Level::Debug, Level::Debug, true},
  };
  for (const auto& c : cases) {
    // Both handlers must keep the same rule, so each level pair runs once per handler.
    for (bool console : {false, true}) {
      Capture cap;
      std::shared_ptr<const Handler> h;
      if (console) {
        h = std::make_shared<ConsoleHandler>(cap.writer, c.min, true);
      } else {
        h = std::make_shared<TextHandler>(cap.writer, c.min);
      }
      Logger logger(h, &clock);
      // The lazy value is shared by all cases, so its counter starts again for each one.
      computed = 0;
      const Attr attrs[] = {{"v", costly}};
      logger.log(c.at, "m", attrs);
      EXPECT_EQ(cap.sink->writes().size(), c.written ? 1u : 0u)
          << levelName(c.min) << " " << levelName(c.at) << " console=" << console;
      EXPECT_EQ(computed.load(), c.written ? 1 : 0);
    }
  }
}

TEST(Logger, ChildLoggersCarryFixedAttributes) {
  base::FakeClock clock(kAt);
  Capture cap;
  Logger root(std::make_shared<TextHandler>(cap.writer, Level::Debug), &clock);
  Logger card = root.with({{"card_id", "c1"}, {"role", "hero"}});
  // Attributes print in the order they were added, parents first and the call's own last: card_id
  // and role, then execution_id, then turn.
  Logger exec = card.with({{"execution_id", "e9"}});
  exec.debug("run", {{"turn", 1}});
  card.error("failed", {{"error", base::Error("boom")}});
  // This line has no attributes, which shows that with() returned new loggers and left the root
  // unchanged.
  root.info("idle");
  // A group prefixes the keys that come after it, so k is written as g.k.
  root.withGroup("g").info("grouped", {{"k", "v"}});
  const std::string t = "time=2026-03-01T12:04:05.678Z ";
  EXPECT_EQ(cap.sink->writes(),
            (std::vector<std::string>{
                t + "level=DEBUG msg=run card_id=c1 role=hero execution_id=e9 turn=1\n",
                t + "level=ERROR msg=failed card_id=c1 role=hero error=boom\n",
                t + "level=INFO msg=idle\n",
                t + "level=INFO msg=grouped g.k=v\n",
            }));
  EXPECT_TRUE(root.enabled(Level::Debug));
}

TEST(Log, FreeFunctionsUseTheInstalledLogger) {
  base::FakeClock clock(kAt);
  Capture cap;
  ScopedLogger scoped(Logger(std::make_shared<TextHandler>(cap.writer, Level::Info), &clock));
  // Below the installed minimum of Info, so it must be missing from the four expected lines.
  log::debug("hidden");
  log::info("card claimed", {{"card_id", "c1"}, {"role", "hero"}});
  log::warn("slow");
  log::error("broken", {{"error", base::Error("x")}});
  log::with({{"board_id", "b"}}).info("child");
  const std::string t = "time=2026-03-01T12:04:05.678Z ";
  EXPECT_EQ(cap.sink->writes(), (std::vector<std::string>{
                                    t + "level=INFO msg=\"card claimed\" card_id=c1 role=hero\n",
                                    t + "level=WARN msg=slow\n",
                                    t + "level=ERROR msg=broken error=x\n",
                                    t + "level=INFO msg=child board_id=b\n",
                                }));
}

// The integer after "key=" (with or without the console's colour codes), or -1.
int fieldOf(const std::string& line, const std::string& key) {
  // The first pattern matches a coloured console key, whose reset code stands between key and
  // equals sign. The second matches plain text, where the leading blank keeps "worker" from
  // matching the end of a longer key. atoi stops at the first character that is not a digit, so
  // the rest of the line does no harm.
  for (const std::string& pattern : {key + "\x1b[0m=", " " + key + "="}) {
    const size_t p = line.find(pattern);
    if (p != std::string::npos) return std::atoi(line.c_str() + p + pattern.size());
  }
  return -1;
}

// Every line must reach the destination whole and alone, whichever derived logger wrote it.
TEST(Log, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  // Long lines widen the window in which two unsynchronised writers would mix their output.
  const std::string pad(200, 'x');
  base::FakeClock clock(kAt);
  Capture cap;
  Logger root(std::make_shared<ConsoleHandler>(cap.writer, Level::Info, true), &clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own logger, so whatever keeps lines apart must sit in what the derived
      // loggers share.
      Logger mine = root.with({{"worker", t}});
      for (int i = 0; i < kLines; ++i) mine.info("tick", {{"i", i}, {"pad", pad}});
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_FALSE(cap.sink->overlapped());
  const auto writes = cap.sink->writes();
  // 8 threads with 300 lines each give 2400 writes. A line sent in two pieces would raise the
  // count even if its text came out right.
  ASSERT_EQ(writes.size(), static_cast<size_t>(kThreads * kLines));
  // Holds the number i expected next from each worker. It advances while the expected line is
  // built, so a lost, repeated or reordered line fails at once.
  std::vector<int> next(kThreads, 0);
  for (const auto& w : writes) {
    const int worker = fieldOf(w, "worker");
    // Must stop the test here, since worker is used as an index into next.
    ASSERT_TRUE(worker >= 0 && worker < kThreads) << w;
    // Lines of one thread arrive whole and in their order.
    const std::string want =
        "\x1b[90m12:04:05Z\x1b[0m \x1b[32mINFO \x1b[0m \x1b[1mtick\x1b[0m "
        "\x1b[2mworker\x1b[0m=" +
        std::to_string(worker) + " \x1b[2mi\x1b[0m=" + std::to_string(next[worker]++) +
        " \x1b[2mpad\x1b[0m=" + pad + "\n";
    ASSERT_EQ(w, want);
  }
}

TEST(Log, ConcurrentLinesStayWholeInAFile) {
  constexpr int kThreads = 4;
  constexpr int kLines = 250;
  testing::TempDir dir;
  const std::string file = dir.sub("log.txt");
  // O_APPEND makes each write land at the current end of the file.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  base::FakeClock clock(kAt);
  {
    // The block ends with all threads joined and the logger destroyed, so nothing writes once the
    // descriptor is closed and the file is read.
    Logger root(std::make_shared<TextHandler>(LogWriter::toFd(fd), Level::Info), &clock);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Logger mine = root.with({{"worker", t}});
        for (int i = 0; i < kLines; ++i) {
          // Each worker repeats its own letter, 'a' for 0 and 'b' for 1, so a piece of another
          // thread's line would be visible in the body.
          mine.info("tick", {{"body", std::string(300, static_cast<char>('a' + t))}});
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  ::close(fd);
  const std::string content = testing::ReadFile(file);
  std::vector<int> perWorker(kThreads, 0);
  size_t start = 0;
  while (start < content.size()) {
    // A missing line feed means the last line was cut short, so it fails instead of being taken as
    // a complete line.
    const size_t end = content.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string l = content.substr(start, end - start);
    const int worker = fieldOf(l, "worker");
    ASSERT_TRUE(worker >= 0 && worker < kThreads) << l;
    EXPECT_EQ(l,
              "time=2026-03-01T12:04:05.678Z level=INFO msg=tick worker=" + std::to_string(worker) +
                  " body=" + std::string(300, static_cast<char>('a' + worker)));
    ++perWorker[worker];
    start = end + 1;
  }
  // Every worker must have exactly 250 lines; the loop above checks only the lines that are there.
  EXPECT_EQ(perWorker, std::vector<int>(kThreads, kLines));
}

}  // namespace
}  // namespace harbinet::telemetry

// Code elsewhere in harbinet writes log::info; the alias must not stop std::log working.
namespace harbinet::elsewhere {
namespace {

// The unqualified log is looked up from a sibling namespace of telemetry, and std::log is called
// in the same expression, so a clash between the two would already fail to compile. The logarithm
// of 1 is 0, hence ln=0.
TEST(Log, AliasWorksAcrossHarbinet) {
  telemetry::Capture cap;
  base::FakeClock clock(telemetry::kAt);
  telemetry::ScopedLogger scoped(telemetry::Logger(
      std::make_shared<telemetry::TextHandler>(cap.writer, telemetry::Level::Info), &clock));
  log::info("from elsewhere", {{"ln", std::log(1.0)}});
  EXPECT_EQ(cap.sink->writes(),
            std::vector<std::string>{
                "time=2026-03-01T12:04:05.678Z level=INFO msg=\"from elsewhere\" ln=0\n"});
}

}  // namespace
}  // namespace harbinet::elsewhere
