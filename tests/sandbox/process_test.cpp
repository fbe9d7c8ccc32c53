// keldra-sandbox as a program: command line, start-up failures, stopping, and hostile
// input that must never bring it down.
#include <signal.h>

#include <gtest/gtest.h>

#include "sandbox/calls.h"
#include "testing/temp_dir.h"

namespace harbinet::sandbox_test {
namespace {

using nlohmann::json;
using testing::RunSandboxToExit;
using testing::Sandbox;

// Runs the sandbox as a separate program in two ways. RunSandboxToExit serves runs that should end
// by themselves, such as help, bad arguments and bad seeds, and yields the exit code and both
// output streams. Sandbox::Start gives a serving process that tests call, signal and inspect. Runs
// that cannot start must exit with 1 and name the cause on stderr. The live tests end by checking
// the exit code from stop, the captured log, or that the process still answers after hostile
// input.
TEST(SandboxProgram, HelpDescribesTheCommandLine) {
  auto run = RunSandboxToExit({"--help"});
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_NE(run->out.find("usage: keldra-sandbox"), std::string::npos) << run->out;
  EXPECT_NE(run->out.find("--seed"), std::string::npos);
  EXPECT_NE(run->out.find("/_sandbox/faults"), std::string::npos);
}

TEST(SandboxProgram, BadArgumentsFailWithAClearMessage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {"no port", {"--listen", "127.0.0.1"}, "HOST:PORT"},
      {"port too large", {"--listen", "127.0.0.1:99999"}, "port"},
      {"port not a number", {"--listen", "127.0.0.1:http"}, "port"},
      {"host name", {"--listen", "example.com:80"}, "IP address"},
      {"listen without value", {"--listen"}, "needs a value"},
      {"unknown flag", {"--verbose"}, "unknown argument --verbose"},
      {"missing seed file",
       {"--listen", "127.0.0.1:0", "--seed", "/no/such/seed.json"},
       "/no/such/seed.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = RunSandboxToExit(c.args);
    // This covers whether the program could be launched and waited for; its own failure is judged
    // by the exit code below.
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->exit_code, 1);
    EXPECT_EQ(run->out, "");
    // Only a telling fragment is matched, so the wording around it may change.
    EXPECT_NE(run->err.find(c.message), std::string::npos) << run->err;
  }
}

TEST(SandboxProgram, BadSeedsFailWithTheirLocation) {
  struct Case {
    const char* name;
    std::string seed;
    const char* message;
  };
  // Each message names the place by its path in the document, for example users[0].id for the
  // first user's id. Position counts from zero.
  const Case cases[] = {
      {"not JSON", R"({"users": [)", "not valid JSON"},
      {"not an object", "[]", "expected an object"},
      {"unknown top-level key", R"({"user": []})", "seed.user: unknown key"},
      {"wrong member type", R"({"users": [{"id": 7}]})", "users[0].id: expected a string"},
      {"missing id", R"({"users": [{"name": "x"}]})", "users[0].id: required"},
      {"duplicate user", R"({"users": [{"id": "u"}, {"id": "u"}]})", "duplicate user id"},
      {"key given twice",
       R"({"users": [{"id": "u", "api_keys": ["k"]}], "agents": [{"id": "a", "api_key": "k"}]})",
       "already given"},
      {"unknown column type",
       R"({"workspaces": [{"id": "w", "boards": [{"id": "b", "columns": ["doing"]}]}]})",
       "column type \"doing\""},
      {"card in a missing column",
       R"({"workspaces": [{"id": "w", "boards": [{"id": "b", "columns": ["backlog"],
           "cards": [{"id": "c", "column_type": "done"}]}]}]})",
       "has no \"done\" column"},
      {"agent of an unknown user", R"({"agents": [{"id": "a", "api_key": "k", "user_id": "x"}]})",
       "agents[0].user_id: unknown user"},
      {"agent in an unknown workspace",
       R"({"agents": [{"id": "a", "api_key": "k", "allowed_workspaces": ["w"]}]})",
       "unknown workspace \"w\""},
      {"typo in an agent", R"({"agents": [{"id": "a", "api_key": "k", "is_actve": true}]})",
       "agents[0].is_actve: unknown key"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.sub("seed.json");
    testing::WriteFile(path, c.seed);
    // Port 0 asks the kernel for a free port, so the listen address is valid and the seed is left
    // as the cause of the failure.
    auto run = RunSandboxToExit({"--listen", "127.0.0.1:0", "--seed", path});
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->exit_code, 1);
    EXPECT_EQ(run->out, "");
    EXPECT_NE(run->err.find(c.message), std::string::npos) << run->err;
    // The key of a seed is a secret even there.
    EXPECT_EQ(run->err.find("\"k\""), std::string::npos) << run->err;
  }
}

TEST(SandboxProgram, PortInUseFailsToStart) {
  auto first = Sandbox::Start({.seed_json = kSeed});
  ASSERT_TRUE(first) << first.error().message();
  // The port is taken from the running sandbox, so it is known to be in use and the test needs no
  // fixed number. No seed is passed, which leaves the port as the thing that can fail.
  auto run = RunSandboxToExit({"--listen", "127.0.0.1:" + std::to_string(first->port())});
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exit_code, 1);
  EXPECT_NE(run->err.find("cannot listen on 127.0.0.1:" + std::to_string(first->port())),
            std::string::npos)
      << run->err;
}

TEST(SandboxProgram, StopsCleanlyOnEitherSignal) {
  struct Case {
    int sig;
    bool callFirst;  // false: the signal may come before serving has begun
  };
  for (Case c : {Case{SIGTERM, true}, Case{SIGINT, true}, Case{SIGTERM, false}}) {
    SCOPED_TRACE(c.sig);
    auto sb = Sandbox::Start({.seed_json = kSeed});
    ASSERT_TRUE(sb) << sb.error().message();
    // An answered call proves that serving has begun. Without it the signal may land during
    // start-up, and the exit code must be 0 even then.
    if (c.callFirst) {
      ASSERT_EQ(Call(*sb, "GET", "/api/me", kUserKey).status, 200);
    }
    EXPECT_EQ(sb->stop(c.sig), 0) << sb->stderrText();
  }
}

// The injected delay is 600000 ms, ten minutes, while the stop is given 60 seconds. Exit code 0 is
// possible only if the shutdown wakes the parked call.
TEST(SandboxProgram, StopCutsAnInjectedDelayShort) {
  auto sb = Sandbox::Start({.seed_json = kSeed});
  ASSERT_TRUE(sb) << sb.error().message();
  sb->addFault({{"path", "/api/me"}, {"action", "delay"}, {"delay_ms", 600000}});
  // Call blocks until it is answered, so it needs a thread of its own. Its result is dropped
  // because the stop may cut the connection.
  std::thread caller([&] { (void)Call(*sb, "GET", "/api/me", kUserKey); });
  // Wait until the call is in the sandbox, parked in its delay.
  for (int i = 0; i < 1000 && sb->requests().empty(); ++i) {
    // At most 1000 rounds of 10 ms, so about ten seconds before the wait gives up.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The entry is visible while its call is still waiting, because requests are logged on arrival,
  // not when they are answered.
  ASSERT_EQ(sb->requests().size(), 1u);
  // A ten-minute delay that held the stop would end in SIGKILL (137), not 0.
  EXPECT_EQ(sb->stop(SIGTERM, std::chrono::seconds(60)), 0) << sb->stderrText();
  // Joined after the stop, since it is the stop that releases the call. Joining first would wait
  // for the client's own read timeout.
  caller.join();
}

TEST(SandboxProgram, ServesTheExampleSeed) {
  // The source directory is a string literal joined to the path at compile time, so the test works
  // from any working directory.
  auto sb = Sandbox::Start({.seed_file = HARBINET_SOURCE_DIR "/sandbox/seeds/basic.json"});
  ASSERT_TRUE(sb) << sb.error().message();
  Answer agent = Call(*sb, "GET", "/api/agents/me", "kld_agent_builder_0123456789");
  ASSERT_EQ(agent.status, 200) << agent.body;
  EXPECT_EQ(agent.json["name"], "builder");
  Answer cfg = Call(*sb, "GET", "/api/agents/me/config", "kld_agent_builder_0123456789");
  ASSERT_EQ(cfg.status, 200) << cfg.body;
  EXPECT_EQ(cfg.json["workspace_config"]["pipeline_config"]["stages"].size(), 2u);
  EXPECT_EQ(Call(*sb, "GET", "/api/me", "kld_user_ada_0123456789").json["id"], "user-ada");
  EXPECT_EQ(sb->state()["cards"].size(), 3u);
}

TEST(SandboxProgram, LogsEachCallUnlessQuiet) {
  auto sb = Sandbox::Start({.seed_json = kSeed, .quiet = false});
  ASSERT_TRUE(sb) << sb.error().message();
  ASSERT_EQ(Call(*sb, "GET", "/api/agents/me", kAgentKey).status, 200);
  // The process is stopped before its stderr is read, so the text is complete and the line for the
  // call cannot still be on its way.
  ASSERT_EQ(sb->stop(), 0);
  std::string err = sb->stderrText();
  EXPECT_NE(err.find("GET /api/agents/me -> 200"), std::string::npos) << err;
  EXPECT_EQ(err.find(kAgentKey), std::string::npos) << err;
}

// Whatever arrives, the sandbox answers with an HTTP status line (or closes the
// connection) and keeps serving.
TEST(SandboxProgram, SurvivesGarbage) {
  auto sb = Sandbox::Start({.seed_json = kSeed});
  ASSERT_TRUE(sb) << sb.error().message();
  // Ends with its own line break, so the entries below need just one more to close the header
  // block.
  const std::string auth = std::string("Authorization: Bearer ") + kAgentKey + "\r\n";
  // The entry with an embedded zero byte passes its length, 36, explicitly. Built from the literal
  // alone, the string would end at that byte after "GET /api/me" and the rest would never be sent.
  const std::string garbage[] = {
      "GARBAGE\r\n\r\n",
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",
      "\r\n\r\n",
      std::string("GET /api/me\0/x HTTP/1.1\r\nHost: x\r\n\r\n", 36),
      "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /%00%ff%fe/../api/me HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /api/../api/me HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n",
      "GET /api/me?%zz=%&&=x HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n",
      "GET /_sandbox/../api/me HTTP/1.1\r\nHost: x\r\n\r\n",
      "BREW /api/me HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /api/me HTTP/9.9\r\nHost: x\r\n\r\n",
      "GET /api/me HTTP/1.1\r\nHost: x\r\nX: " + std::string(100000, 'h') + "\r\n\r\n",
      "POST /api/agents/me/heartbeat HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n" + auth + "\r\n",
      "POST /api/agents/me/heartbeat HTTP/1.1\r\nHost: x\r\nContent-Length: "
      "999999999999999999999\r\n" +
          auth + "\r\n",
      "POST /api/agents/me/heartbeat HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n" + auth +
          "\r\n{\"short\":",
      "POST /api/agents/me/heartbeat HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" + auth +
          "\r\nzz\r\nnot hex\r\n0\r\n\r\n",
      "POST /api/agents/me/heartbeat HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n" + auth +
          "\r\n\xff\xfe\x00\x01\x80\xc0",
  };
  // The index labels a failure, since the entries themselves hold control bytes and very long
  // runs.
  for (size_t i = 0; i < std::size(garbage); ++i) {
    SCOPED_TRACE(i);
    std::string answer = RawExchange(sb->port(), garbage[i]);
    // Closing without a word is acceptable; anything that is sent must begin as an HTTP/1.1 status
    // line.
    if (!answer.empty()) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer.substr(0, 200);
    }
    // Fatal, so that the loop stops at the very input that ended the process instead of failing on
    // all later ones.
    ASSERT_TRUE(sb->running());
  }
  // A body too large for the sandbox, and a large one that is not JSON.
  Answer huge =
      Call(*sb, "POST", "/api/agents/me/heartbeat", kAgentKey, std::string(9u << 20, '{'));
  // The body is 9 MiB, 9437184 bytes. The client must still receive the 413 as an answer and not
  // see a broken connection.
  ASSERT_TRUE(huge.sent) << huge.error;
  EXPECT_EQ(huge.status, 413);
  EXPECT_TRUE(huge.isJsonError()) << huge.body.substr(0, 200);
  Answer large =
      Call(*sb, "POST", "/api/agents/me/heartbeat", kAgentKey, std::string(1u << 20, '\xff'));
  // One MiB is under the size limit, so this body gets as far as the JSON parser, and 0xff can
  // never begin valid JSON.
  EXPECT_EQ(large.status, 400);

  // Still serving, and the log of all that still reads back as JSON.
  EXPECT_EQ(Call(*sb, "GET", "/api/me", kUserKey).status, 200);
  // The log now includes bodies that are not valid UTF-8, which a JSON string cannot carry
  // unchanged. Reading it back shows that such bytes do not make the log unreadable.
  EXPECT_TRUE(sb->requests().is_array());
  EXPECT_TRUE(sb->state().is_object());
}

}  // namespace
}  // namespace harbinet::sandbox_test
