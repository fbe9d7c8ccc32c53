/*
 * Covers environment lists of KEY=value strings and the buffer that keeps the end of a byte
 * stream. For a repeated key the last entry wins, both when a list is cleaned up and when it is
 * searched. The tests for dedup_env, env_lookup and TailBuffer are tables, while environ_with is
 * tried against variables set for the length of one test.
 */
#include "base/environ.h"

#include <gtest/gtest.h>

#include "base/tail_buffer.h"
#include "testing/temp_dir.h"

namespace harbinet::base {
namespace {

using Env = std::vector<std::string>;

// The survivor keeps its later place: A=1, B=2, A=3 becomes B=2, A=3. An entry without an equals
// sign is dropped, but one that begins with it is kept.
TEST(Environ, DedupKeepsLastEntryOfEachKeyWhereItStands) {
  struct Case {
    Env in;
    Env want;
  };
  std::vector<Case> cases = {
      {{}, {}},
      {{"A=1", "B=2"}, {"A=1", "B=2"}},
      {{"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
      {{"A=1", "A=", "A=2"}, {"A=2"}},
      {{"A=", "B=x=y"}, {"A=", "B=x=y"}},
      {{"NOEQUALS", "A=1", "=weird"}, {"A=1", "=weird"}},
      {{"a=1", "A=2"}, {"a=1", "A=2"}},  // keys are case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(dedup_env(c.in), c.want);
}

TEST(Environ, OverridesWinOverTheRunnersEnvironment) {
  harbinet::testing::ScopedEnv a("HARBINET_ENV_A", "inherited");
  harbinet::testing::ScopedEnv b("HARBINET_ENV_B", "kept");
  Env env = environ_with({"HARBINET_ENV_A=override", "HARBINET_ENV_C=new"});
  EXPECT_EQ(env_lookup(env, "HARBINET_ENV_A").value, "override");
  EXPECT_EQ(env_lookup(env, "HARBINET_ENV_B").value, "kept");
  EXPECT_EQ(env_lookup(env, "HARBINET_ENV_C").value, "new");
  // env_lookup returns the last entry, so it would hide a leftover inherited one; the count shows
  // that the old entry is really gone.
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& kv) { return kv.starts_with("HARBINET_ENV_A="); }),
            1);
  EXPECT_EQ(env.back(), "HARBINET_ENV_C=new");
}

// AB=3 stands after A=2 to catch a search that matches only the start of a key. E and B both give
// an empty value, and only found tells them apart.
TEST(Environ, LookupFindsLastEntryAndTellsEmptyFromMissing) {
  Env env = {"A=1", "E=", "A=2", "AB=3"};
  struct Case {
    std::string key;
    std::string value;
    bool found;
  };
  for (const Case& c : std::vector<Case>{{"A", "2", true},
                                         {"E", "", true},
                                         {"AB", "3", true},
                                         {"B", "", false},
                                         {"", "", false}}) {
    SCOPED_TRACE(c.key);
    EnvValue got = env_lookup(env, c.key);
    EXPECT_EQ(got.value, c.value);
    EXPECT_EQ(got.found, c.found);
  }
}

// dropped turns true only once bytes are lost: five bytes at limit 5 leave it false. In the row of
// small writes, nine bytes pass through a limit of 4 and fghi remains.
TEST(TailBuffer, KeepsTheLastBytes) {
  struct Case {
    std::string name;
    size_t limit;
    std::vector<std::string> writes;
    std::string want;
    bool dropped;
  };
  std::vector<Case> cases = {
      {"under the limit", 8, {"abc", "de"}, "abcde", false},
      {"exactly the limit", 5, {"abc", "de"}, "abcde", false},
      {"one write over the limit", 4, {"abcdef"}, "cdef", true},
      {"a write of the limit after others", 3, {"ab", "xyz"}, "xyz", true},
      {"many small writes", 4, {"ab", "cd", "ef", "gh", "i"}, "fghi", true},
      {"zero limit", 0, {"abc"}, "", true},
      {"empty writes", 4, {"", ""}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TailBuffer tail(c.limit);
    for (const auto& w : c.writes) tail.write(w);
    EXPECT_EQ(tail.bytes(), c.want);
    EXPECT_EQ(tail.dropped(), c.dropped);
  }
}

}  // namespace
}  // namespace harbinet::base
