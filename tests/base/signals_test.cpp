#include "base/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/process.h"

namespace harbinet::base {
namespace {

using namespace std::chrono_literals;

// Blocks the runner's signals in the test thread, as main does, and puts the thread's mask
// and SIGPIPE's disposition back afterwards so that other tests see the usual process.
class SignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pthread_sigmask(SIG_SETMASK, nullptr, &savedMask_);
    sigaction(SIGPIPE, nullptr, &savedPipe_);
    block_signals();
  }
  void TearDown() override {
    sigaction(SIGPIPE, &savedPipe_, nullptr);
    pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
  }

  // Waits for the next signal on q, for at most a few seconds.
  static std::optional<int> next(SignalQueue& q) {
    auto [ctx, cancel] = with_timeout(Context::background(), 10s);
    auto sig = q.wait(ctx);
    cancel();
    return sig;
  }

  sigset_t savedMask_;
  struct sigaction savedPipe_ {};
};

TEST_F(SignalsTest, BlockedSignalsArriveOnTheQueuesThatAskedForThem) {
  SignalQueue terms({SIGTERM}, 2);
  SignalQueue ints({SIGINT, SIGWINCH}, 2);
  struct Case {
    int sig;
    SignalQueue* receiver;
    SignalQueue* other;
  };
  for (const Case& c : std::vector<Case>{
           {SIGTERM, &terms, &ints}, {SIGINT, &ints, &terms}, {SIGWINCH, &ints, &terms}}) {
    SCOPED_TRACE(signal_name(c.sig));
    ASSERT_EQ(kill(getpid(), c.sig), 0);
    EXPECT_EQ(next(*c.receiver), c.sig);
    EXPECT_EQ(c.other->try_take(), std::nullopt);
  }
}

TEST_F(SignalsTest, FullQueueDropsLaterSignals) {
  // Subscribed first, so every signal is on `small` before `big` can hand it out.
  SignalQueue small({SIGINT, SIGTERM}, 1);
  SignalQueue big({SIGINT, SIGTERM}, 2);
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  EXPECT_EQ(next(big), SIGINT);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ(next(big), SIGTERM);
  EXPECT_EQ(small.try_take(), SIGINT);
  EXPECT_EQ(small.try_take(), std::nullopt);
}

TEST_F(SignalsTest, WaitEndsWithTheContext) {
  SignalQueue q({SIGTERM}, 1);
  auto [ctx, cancel] = with_cancel(Context::background());
  std::jthread canceller([&] { cancel(); });
  EXPECT_EQ(q.wait(ctx), std::nullopt);
  auto [expired, cancel2] = with_timeout(Context::background(), 1ms);
  EXPECT_EQ(q.wait(expired), std::nullopt);
  cancel2();
}

// A thread that does not block the signal is where the kernel sends it; the queue must get
// it all the same, and the process must not end.
TEST_F(SignalsTest, SignalToAnUnblockingThreadStillReachesTheQueue) {
  SignalQueue q({SIGTERM}, 1);
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false, done = false;
  std::thread open([&] {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    std::unique_lock lock(mu);
    ready = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready; });
  }
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ(next(q), SIGTERM);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  open.join();
}

TEST_F(SignalsTest, ChildStartsWithEmptyMaskAndDefaultDispositions) {
  ignore_sigpipe();
  SignalQueue q({SIGINT}, 1);  // installs the safety-net handler too
  ProcessOutcome out =
      run_process(Context::background(), {.program = "cat", .args = {"/proc/self/status"}});
  ASSERT_TRUE(out.ok()) << out.error->message();
  std::istringstream in(out.stdout_data);
  std::map<std::string, std::string> fields;
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    fields[line.substr(0, colon)] = value;
  }
  EXPECT_EQ(fields["SigBlk"], "0000000000000000");
  // glibc's posix_spawn leaves its two internal signals (32 and 33, below SIGRTMIN) ignored
  // in every child; no program sees them, and no spawn attribute can reach them.
  uint64_t ignored = std::stoull(fields["SigIgn"], nullptr, 16) & ~(uint64_t{3} << 31);
  EXPECT_EQ(ignored, 0u) << fields["SigIgn"];
}

// Constructed before main, so destroyed after the statics the first queue brings into being:
// the same order as a task that lets go of its queue while the process is already exiting.
std::optional<SignalQueue> gQueueAtExit;

TEST(SignalsDeathTest, QueueReleasedDuringExitIsSafe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        gQueueAtExit.emplace(std::initializer_list<int>{SIGWINCH}, 1);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SignalName, ReadsAsGoPrintsIt) {
  struct Case {
    int sig;
    const char* name;
  };
  for (const Case& c : std::vector<Case>{{SIGINT, "interrupt"},
                                         {SIGTERM, "terminated"},
                                         {SIGKILL, "killed"},
                                         {SIGSEGV, "segmentation fault"},
                                         {SIGWINCH, "window changed"},
                                         {SIGSYS, "bad system call"},
                                         {40, "signal 40"},
                                         {0, "signal 0"}}) {
    EXPECT_EQ(signal_name(c.sig), c.name);
  }
}

}  // namespace
}  // namespace harbinet::base
