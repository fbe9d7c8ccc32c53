#include "workloop/agent/sessions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace harbinet::workloop {
namespace {

using namespace std::chrono_literals;
using telemetry::Level;
namespace fs = std::filesystem;

// 2026-03-01T12:04:05.678Z
const base::SystemTime kStart =
    std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 12h + 4min + 5s + 678ms;

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class SessionStoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  base::FakeClock clock{kStart};
  std::string path = dir.sub("home/.harbinet-runner/sessions.json");
};

TEST_F(SessionStoreTest, LifetimeCountsFromCreation) {
  struct Case {
    base::Duration age;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0s, "s1"}, {23h + 59min, "s1"}, {24h, "s1"}, {24h + 1ns, ""}, {25h, ""}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.age.count());
    base::FakeClock c(kStart);
    SessionStore store("", c);
    store.Set("a1", "c9", "implement", "s1");
    c.advance(tc.age);
    EXPECT_EQ(store.Get("a1", "c9", "implement"), tc.want);
    // An expired entry is dropped by the read that found it.
    EXPECT_EQ(store.Size(), tc.want.empty() ? 0u : 1u);
  }
}

TEST_F(SessionStoreTest, ReadingDoesNotExtendTheLifetime) {
  SessionStore store("", clock);
  store.Set("a1", "c9", "implement", "s1");
  clock.advance(20h);
  EXPECT_EQ(store.Get("a1", "c9", "implement"), "s1");
  clock.advance(5h);
  EXPECT_EQ(store.Get("a1", "c9", "implement"), "");
}

TEST_F(SessionStoreTest, SetReplacesAndRestartsTheLifetime) {
  SessionStore store("", clock);
  store.Set("a1", "c9", "implement", "s1");
  clock.advance(20h);
  store.Set("a1", "c9", "implement", "s2");
  clock.advance(20h);
  EXPECT_EQ(store.Get("a1", "c9", "implement"), "s2");
  EXPECT_EQ(store.Size(), 1u);
}

TEST_F(SessionStoreTest, StagesAreSeparate) {
  SessionStore store("", clock);
  store.Set("a1", "c9", "implement", "s1");
  store.Set("a1", "c9", "review", "s2");
  EXPECT_EQ(store.Get("a1", "c9", "implement"), "s1");
  EXPECT_EQ(store.Get("a1", "c9", "review"), "s2");
  EXPECT_EQ(store.Get("a2", "c9", "implement"), "");
}

TEST_F(SessionStoreTest, EmptySessionIDChangesNothing) {
  SessionStore store(path, clock);
  store.Set("a1", "c9", "implement", "");
  EXPECT_EQ(store.Size(), 0u);
  EXPECT_FALSE(fs::exists(path));

  store.Set("a1", "c9", "implement", "s1");
  const std::string before = testing::ReadFile(path);
  store.Set("a1", "c9", "implement", "");
  EXPECT_EQ(store.Get("a1", "c9", "implement"), "s1");
  EXPECT_EQ(testing::ReadFile(path), before);
}

TEST_F(SessionStoreTest, TheLeastRecentlyUsedGoesFirst) {
  SessionStore store("", clock);
  for (int i = 0; i < 100; ++i) {
    store.Set("a1", "c" + std::to_string(i), "implement", "s" + std::to_string(i));
    clock.advance(1s);
  }
  // c0 is the oldest, but read recently; c1 was only set.
  EXPECT_EQ(store.Get("a1", "c0", "implement"), "s0");
  clock.advance(1s);
  store.Set("a1", "c100", "implement", "s100");

  EXPECT_EQ(store.Size(), 100u);
  EXPECT_EQ(store.Get("a1", "c1", "implement"), "");
  EXPECT_EQ(store.Get("a1", "c0", "implement"), "s0");
  EXPECT_EQ(store.Get("a1", "c2", "implement"), "s2");
  EXPECT_EQ(store.Get("a1", "c100", "implement"), "s100");
}

TEST_F(SessionStoreTest, SetDropsExpiredEntries) {
  SessionStore store("", clock);
  store.Set("a1", "old", "implement", "s1");
  clock.advance(25h);
  store.Set("a1", "new", "implement", "s2");
  EXPECT_EQ(store.Size(), 1u);
}

TEST_F(SessionStoreTest, ClearTakesOnlyThatCard) {
  struct Key {
    std::string agent, card, stage;
  };
  const std::vector<Key> kept = {
      {"a1", "c10", "implement"},     // the colon after the card ID is part of the prefix
      {"a2", "c1", "implement"},      // another agent
      {"a1", "c1:x", "implement"},    // a card whose ID holds a colon
      {"a1:c1", "x", "implement"},    // an agent whose ID holds a colon
      {"a1", "c1%3Ax", "implement"},  // a card that reads like an escaped colon
  };
  const std::vector<Key> cleared = {{"a1", "c1", "implement"}, {"a1", "c1", "review"}};

  SessionStore store(path, clock);
  int n = 0;
  for (const Key& k : kept) store.Set(k.agent, k.card, k.stage, "kept" + std::to_string(n++));
  for (const Key& k : cleared) store.Set(k.agent, k.card, k.stage, "gone" + std::to_string(n++));
  store.Clear("a1", "c1");

  n = 0;
  for (const Key& k : kept) {
    EXPECT_EQ(store.Get(k.agent, k.card, k.stage), "kept" + std::to_string(n++))
        << k.agent << " " << k.card;
  }
  for (const Key& k : cleared) EXPECT_EQ(store.Get(k.agent, k.card, k.stage), "");
  // The file follows.
  SessionStore reloaded(path, clock);
  EXPECT_EQ(reloaded.Size(), kept.size());
}

TEST_F(SessionStoreTest, IDsWithColonsDoNotCollide) {
  SessionStore store("", clock);
  store.Set("a", "b:c", "implement", "s1");
  store.Set("a:b", "c", "implement", "s2");
  store.Set("a", "b", "c:implement", "s3");
  EXPECT_EQ(store.Get("a", "b:c", "implement"), "s1");
  EXPECT_EQ(store.Get("a:b", "c", "implement"), "s2");
  EXPECT_EQ(store.Get("a", "b", "c:implement"), "s3");
  EXPECT_EQ(store.Size(), 3u);
}

TEST_F(SessionStoreTest, FileHasTheRightModesAndShape) {
  SessionStore store(path, clock);
  store.Set("a1", "c9", "implement", "sess-1");

  EXPECT_EQ(modeOf(dir.sub("home/.harbinet-runner")), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  const nlohmann::json file = nlohmann::json::parse(testing::ReadFile(path));
  EXPECT_EQ(file, nlohmann::json::parse(R"({"a1:c9:implement": {
      "session_id": "sess-1",
      "created_at": "2026-03-01T12:04:05.678Z",
      "last_used": "2026-03-01T12:04:05.678Z"}})"));
  // Replaced whole through a temporary file: nothing else is left in the directory.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.sub("home/.harbinet-runner"))) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"sessions.json"});
}

TEST_F(SessionStoreTest, AWiderFileIsNarrowed) {
  testing::WriteFile(path, "{}", 0644);
  SessionStore store(path, clock);
  store.Set("a1", "c9", "implement", "s1");
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST_F(SessionStoreTest, SessionsSurviveARestart) {
  {
    SessionStore store(path, clock);
    store.Set("a1", "c9", "implement", "s1");
    store.Set("a1", "c:8", "implement", "s2");
  }
  testing::LogCapture logs;
  SessionStore store(path, clock);
  EXPECT_EQ(store.Get("a1", "c9", "implement"), "s1");
  EXPECT_EQ(store.Get("a1", "c:8", "implement"), "s2");
  auto line = logs.find("loaded sessions from disk");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->level, Level::Info);
  EXPECT_EQ(line->attrs["count"], "2");
  EXPECT_EQ(line->attrs["path"], path);
}

TEST_F(SessionStoreTest, LoadKeepsOnlyLiveEntriesAndLeavesTheFile) {
  testing::WriteFile(path, R"({
    "a1:fresh:implement": {"session_id": "s1", "created_at": "2026-03-01T00:00:00Z",
                           "last_used": "2026-03-01T00:00:00Z"},
    "a1:stale:implement": {"session_id": "s2", "created_at": "2026-02-27T12:00:00.5+01:00",
                           "last_used": "2026-03-01T11:00:00Z"}})",
                     0600);
  const std::string before = testing::ReadFile(path);
  SessionStore store(path, clock);
  EXPECT_EQ(store.Size(), 1u);
  EXPECT_EQ(store.Get("a1", "fresh", "implement"), "s1");
  EXPECT_EQ(testing::ReadFile(path), before);
}

TEST_F(SessionStoreTest, MissingOrUnreadableFileStartsEmptyQuietly) {
  testing::LogCapture logs;
  SessionStore missing(path, clock);
  EXPECT_EQ(missing.Size(), 0u);
  fs::create_directories(path);  // a directory where the file should be
  SessionStore unreadable(path, clock);
  EXPECT_EQ(unreadable.Size(), 0u);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(SessionStoreTest, CorruptFilesAreSetAside) {
  struct Case {
    std::string name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"not json", "{\"a1:c9:implement\": {"},
      {"not an object", "[1, 2]"},
      {"null entry", R"({"a1:c9:implement": null})"},
      {"bad time", R"({"a1:c9:implement": {"session_id": "s", "created_at": "yesterday",
                       "last_used": "2026-03-01T00:00:00Z"}})"},
      {"wrong type", R"({"a1:c9:implement": {"session_id": 7}})"},
      {"oversized", "{" + std::string(kMaxSessionsFileBytes, ' ') + "}"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::TempDir d;
    const std::string p = d.sub("sessions.json");
    testing::WriteFile(p, tc.content, 0600);
    testing::LogCapture logs;

    SessionStore store(p, clock);
    EXPECT_EQ(store.Size(), 0u);
    auto line = logs.find("failed to parse sessions file, starting fresh");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, Level::Warn);
    EXPECT_FALSE(line->attrs["error"].empty());
    EXPECT_EQ(line->attrs["moved_to"], p + ".corrupt");
    EXPECT_EQ(testing::ReadFile(p + ".corrupt"), tc.content);
    EXPECT_FALSE(fs::exists(p));

    // The next change writes a fresh file.
    store.Set("a1", "c9", "implement", "s1");
    SessionStore reloaded(p, clock);
    EXPECT_EQ(reloaded.Get("a1", "c9", "implement"), "s1");
  }
}

TEST_F(SessionStoreTest, SaveFailuresKeepTheStoreInMemory) {
  struct Case {
    std::string name;
    std::function<std::string(const testing::TempDir&)> prepare;  // gives the path
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"directory blocked by a file",
       [](const testing::TempDir& d) {
         testing::WriteFile(d.sub("blocker"), "x");
         return d.sub("blocker/sessions.json");
       },
       "failed to create session dir"},
      {"file is a directory",
       [](const testing::TempDir& d) {
         fs::create_directories(d.sub("sessions.json/inner"));
         return d.sub("sessions.json");
       },
       "failed to save sessions"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::TempDir d;
    const std::string p = tc.prepare(d);
    testing::LogCapture logs;
    SessionStore store(p, clock);
    store.Set("a1", "c9", "implement", "s1");
    EXPECT_TRUE(logs.has(Level::Warn, tc.warning));
    EXPECT_EQ(store.Get("a1", "c9", "implement"), "s1");
    store.Clear("a1", "c9");
    EXPECT_EQ(store.Get("a1", "c9", "implement"), "");
  }
}

TEST(SessionStore, DefaultPathIsUnderHome) {
  testing::ScopedEnv home("HOME", "/home/runner");
  auto p = DefaultSessionsPath();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, "/home/runner/.harbinet-runner/sessions.json");

  testing::ScopedEnv noHome("HOME", std::nullopt);
  EXPECT_FALSE(DefaultSessionsPath().has_value());
}

// Every operation from several threads at once; the file stays a whole, readable store.
TEST_F(SessionStoreTest, ConcurrentUse) {
  SessionStore store(path, clock);
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; i < 15; ++i) {
          const std::string card = "c" + std::to_string(w) + "-" + std::to_string(i % 7);
          store.Set("a1", card, "implement", "s" + std::to_string(i));
          (void)store.Get("a1", card, "implement");
          if (i % 5 == 0) store.Clear("a1", card);
        }
      });
    }
  }
  SessionStore reloaded(path, clock);
  EXPECT_EQ(reloaded.Size(), store.Size());
}

}  // namespace
}  // namespace harbinet::workloop
