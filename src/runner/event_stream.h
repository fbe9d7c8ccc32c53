// The platform's event stream in pipeline mode: the client wired to the work loop (poll
// trigger, approval waiters, heartbeats) and to the restart request, run on a task of its
// own until the mode ends.
//
//   auto stream = runner::EventStream::Start(cfg, *start.Client, root.ctx,
//                                            {.loop = **loop, .restartRequested = restart});
//   ...  // null when websocket.enabled is off
//   stream.reset();   // closes the connection at once and waits for the task
//
// The stream only speeds the runner up: when it ends early (Warn "websocket client
// exited"), the loop goes on polling and heartbeating over REST; nothing restarts it.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/wakeup.h"
#include "config/config.h"
#include "workloop/loop/event_contracts.h"

namespace harbinet::keldra {
class Client;
}
namespace harbinet::workloop {
class Loop;
}
namespace harbinet::events {
class Client;
}

namespace harbinet::runner {

// The loop's view of the event-stream client: approval waiters and heartbeats over the
// open connection.
class StreamLink final : public workloop::ApprovalSubscriber, public workloop::HeartbeatSender {
 public:
  explicit StreamLink(std::shared_ptr<events::Client> client);

  bool Connected() const override;
  std::function<void()> SubscribeApproval(std::string approvalID,
                                          std::shared_ptr<base::Wakeup> queue) override;
  [[nodiscard]] base::Status SendHeartbeat(const base::Context& ctx,
                                           const base::json::RawJson& payload) override;

 private:
  std::shared_ptr<events::Client> client_;
};

struct EventStreamWiring {
  workloop::Loop& loop;
  // Put a wake-up here when an operator asks this agent to restart.
  base::Wakeup& restartRequested;
};

class EventStream {
 public:
  // Null when the configuration turns the stream off. Otherwise the client is installed in
  // the loop as approval subscriber and heartbeat sender and runs until root ends or the
  // stream is destroyed. The loop and the restart queue must outlive the stream.
  static std::unique_ptr<EventStream> Start(const config::Config& cfg,
                                            const keldra::Client& platform,
                                            const base::Context& root, EventStreamWiring wiring);

  // Closes the connection at once and waits for the client's task to end.
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

 private:
  EventStream(std::shared_ptr<events::Client> client, const base::Context& root);

  std::shared_ptr<events::Client> client_;
  base::ContextWithCancel scope_;
  std::jthread task_;
};

}  // namespace harbinet::runner
