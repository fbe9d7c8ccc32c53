// keldra-sandbox for tests: a real sandbox process on a free loopback port, seeded from a
// file or from JSON text, stopped (SIGTERM, then wait) when the object goes away.
//
//   auto sb = testing::Sandbox::Start({.seed_json = R"({"users": [...], "agents": [...]})"});
//   ASSERT_TRUE(sb) << sb.error().message();
//   Client client(sb->url(), "agent-key");              // "http://127.0.0.1:43121"
//   sb->addFault({{"path", "/api/me"}, {"action", "reset"}});
//   nlohmann::json calls = sb->requests();              // what the client really sent
//   sb->decideApproval("appr-1", "approve");             // a human's decision
//
// A sandbox that exits with a non-zero status when stopped (for example a sanitizer
// report) fails the running test. Starting a sandbox makes the test process ignore
// SIGPIPE, so that writing to a connection the sandbox reset on purpose is an error
// value and not the end of the test program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace harbinet::testing {

// The keldra-sandbox program built with the tests.
std::string DefaultSandboxBinary();

struct SandboxOptions {
  std::string seed_file = {};  // a seed file, or
  std::string seed_json = {};  // a seed as JSON text (written to a temporary file); neither: empty
  bool quiet = true;           // false: the sandbox writes a line per call to its standard error
  std::vector<std::string> extra_args = {};
  std::string binary = DefaultSandboxBinary();
};

class Sandbox {
 public:
  // Starts the sandbox and waits for the address it prints first.
  [[nodiscard]] static base::Result<Sandbox> Start(SandboxOptions options = {});

  Sandbox(Sandbox&&) noexcept;
  Sandbox& operator=(Sandbox&&) noexcept;
  ~Sandbox();

  const std::string& url() const;
  int port() const;
  pid_t pid() const;
  bool running() const;
  // What the sandbox has written to its standard error so far.
  std::string stderrText() const;

  // Sends sig (SIGTERM by default) and waits for the end, killing the process after
  // `patience`. Returns the exit status, or 128 + the signal that ended it. Calling it
  // again returns the same status.
  int stop(int sig = SIGTERM, std::chrono::seconds patience = std::chrono::seconds(10));

  // The control surface. A call that fails is reported with ADD_FAILURE and gives null.
  nlohmann::json state();
  nlohmann::json requests();  // platform calls received, oldest first
  void clearRequests();
  nlohmann::json addFault(const nlohmann::json& request);  // the armed fault
  nlohmann::json faults();
  void clearFaults();
  nlohmann::json patchAgent(std::string_view id, const nlohmann::json& patch);
  // Creates an approval (the seed's approval form); the approval as the sandbox keeps it.
  nlohmann::json createApproval(const nlohmann::json& approval);
  // decision: "approve", "reject" or "expire"; reason may be empty (no reason).
  nlohmann::json decideApproval(std::string_view id, std::string_view decision,
                                std::string_view reason = {});
  // Replaces a board's loop configuration (null removes it).
  nlohmann::json setLoop(std::string_view board, const nlohmann::json& loop);
  // Lets every reservation lapse.
  void clearReservations();
  // Replaces a workspace's "workspace_config" and/or "prompt_configs" (members of change).
  nlohmann::json setWorkspace(std::string_view slug, const nlohmann::json& change);

  // The event stream (sandbox/event_stream.h): its open connections and settings.
  nlohmann::json stream();
  // Changes its settings ({"drop": true}, {"unresponsive": true}, {"ping_interval_ms": 50}).
  nlohmann::json configureStream(const nlohmann::json& settings);
  // Sends an event ({"event": ..., "payload": {...}}) to every open connection.
  nlohmann::json emitEvent(const nlohmann::json& event);

 private:
  struct Impl;
  explicit Sandbox(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// How a program run to its end went.
struct SandboxExit {
  int exit_code = -1;  // 128 + signal when a signal ended it
  std::string out;
  std::string err;
};

// Runs the sandbox binary with args to its end, killing it after `patience`; for tests of
// the command line and of start-up failures.
[[nodiscard]] base::Result<SandboxExit> RunSandboxToExit(
    const std::vector<std::string>& args, std::chrono::seconds patience = std::chrono::seconds(30),
    const std::string& binary = DefaultSandboxBinary());

}  // namespace harbinet::testing
