// keldra-sandbox: serves the emulated platform until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <span>
#include <thread>

#include "sandbox/options.h"
#include "sandbox/seed.h"
#include "sandbox/server.h"
#include "sandbox/timestamp.h"

namespace {

using namespace harbinet::sandbox;

// Starts the sandbox, then keeps the main thread waiting for a stop signal while a second thread
// serves. Options are parsed first, then the seed is loaded, signals are blocked, the address is
// bound and printed, and serving begins. The two threads share the flags stopping and broke and a
// promise that marks the end of serving. A failure at any of these checked steps exits with 1;
// help and a requested stop exit with 0.
int failStart(const std::string& message) {
  std::fprintf(stderr, "keldra-sandbox: %s\n", message.c_str());
  return 1;
}

// Gives "0 boards", "1 board", "2 boards"; it only adds an s, so word must form its plural that
// way.
std::string plural(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string summary(const State& s, const std::string& seed) {
  return plural(s.identity.users.size(), "user") + ", " +
         plural(s.identity.agents.size(), "agent") + ", " +
         plural(s.work.workspaces.size(), "workspace") + ", " +
         plural(s.work.boards.size(), "board") + ", " + plural(s.work.cards.size(), "card") +
         " from " + (seed.empty() ? "no seed" : seed);
}

void banner(const std::string& summary, const std::string& url) {
  std::fprintf(stderr,
               "keldra-sandbox: %s\n"
               "keldra-sandbox: platform API at %s/api/, control surface at %s/_sandbox/ "
               "(Ctrl-C stops)\n",
               summary.c_str(), url.c_str(), url.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // With argc at 0 the subtraction would give -1, a huge length once converted to size_t.
  auto opts = parseOptions(std::span<char* const>(argv + 1, argc > 0 ? argc - 1 : 0));
  if (!opts) {
    return failStart(opts.error().message() + "\n(keldra-sandbox --help shows the usage)");
  }
  if (opts->help) {
    std::fputs(usageText().c_str(), stdout);
    return 0;
  }

  std::string now = nowTimestamp();
  State state;
  if (!opts->seedPath.empty()) {
    auto loaded = loadSeedFile(opts->seedPath, now);
    if (!loaded) return failStart(loaded.error().message());
    state = std::move(*loaded);
  }

  // Writes to a peer that went away must fail, not kill the process. SIGINT and SIGTERM
  // are taken by sigwait below, so every thread started from here on blocks them.
  signal(SIGPIPE, SIG_IGN);
  // An ignored signal stays ignored across exec, as a shell may arrange for background jobs. The
  // default action is restored so that the signal becomes pending for sigwait and is not
  // discarded.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Counted here because the next line moves state away.
  std::string seeded = summary(state, opts->seedPath);
  Store store(std::move(state));
  Server server(store, ServerOptions{.quiet = opts->quiet, .openControl = opts->openControl});
  auto url = server.bind(opts->host, opts->port);
  if (!url) return failStart(url.error().message());

  // The address goes to standard output and the notices to standard error, so a script can read it
  // alone. The flush matters when output is a pipe, where the line would otherwise sit in the
  // buffer.
  std::fprintf(stdout, "%s\n", url->c_str());
  std::fflush(stdout);
  if (!opts->quiet) banner(seeded, *url);
  // Decides only whether the notice below is printed. "localhost" needs no case, since parseListen
  // has turned it into 127.0.0.1.
  bool loopback = opts->host.starts_with("127.") || opts->host == "::1";
  if (!loopback && !opts->openControl) {
    std::fprintf(stderr,
                 "keldra-sandbox: listening beyond this machine; /_sandbox/ still answers local "
                 "callers only (--open-control changes that)\n");
  }

  std::atomic<bool> stopping = false;
  std::atomic<bool> broke = false;
  std::promise<void> ended;
  std::future<void> endedFuture = ended.get_future();
  std::thread serving([&] {
    if (!server.run() && !stopping) {
      // Set before the signal, so main finds it once sigwait returns. The SIGTERM is blocked in
      // both threads and therefore wakes sigwait instead of ending the process.
      broke = true;
      kill(getpid(), SIGTERM);
    }
    ended.set_value();
  });
  int sig = 0;
  sigwait(&stopSignals, &sig);
  // Set before the first stop(), so that a false result from run() during shutdown is not taken
  // for a breakdown.
  stopping = true;
  // A stop that lands before the serving thread has begun to listen is lost, so it is
  // repeated until serving has ended.
  do {
    server.stop();
  } while (endedFuture.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
  // The thread uses locals of main by reference and must end before they do; destroying a thread
  // that is still joinable would also terminate the process.
  serving.join();
  if (broke) return failStart("serving stopped unexpectedly");
  if (!opts->quiet) std::fprintf(stderr, "keldra-sandbox: stopped\n");
  return 0;
}
