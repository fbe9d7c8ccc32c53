// The event-stream client's place in pipeline mode.
#include "runner/event_stream.h"

#include "events/client.h"
#include "keldra/client.h"
#include "telemetry/logger.h"
#include "workloop/loop/loop.h"

namespace harbinet::runner {

// Connects one events::Client to the work loop and runs it on a thread owned by the EventStream.
// Start configures the client, gives the loop a StreamLink to it, and only then creates the
// stream, whose constructor launches Run. Link and stream each hold a share of the client, so the
// link's calls still have a live object behind them after the stream is gone.
StreamLink::StreamLink(std::shared_ptr<events::Client> client) : client_(std::move(client)) {}

bool StreamLink::Connected() const { return client_->Connected(); }

std::function<void()> StreamLink::SubscribeApproval(std::string approvalID,
                                                    std::shared_ptr<base::Wakeup> queue) {
  return client_->SubscribeApproval(std::move(approvalID), std::move(queue));
}

base::Status StreamLink::SendHeartbeat(const base::Context& ctx,
                                       const base::json::RawJson& payload) {
  return client_->SendHeartbeat(ctx, payload);
}

std::unique_ptr<EventStream> EventStream::Start(const config::Config& cfg,
                                                const keldra::Client& platform,
                                                const base::Context& root,
                                                EventStreamWiring wiring) {
  if (!cfg.WebSocket.Enabled) return nullptr;
  auto agent = platform.agent();
  // The client is handed the address of TriggerPoll, and below that of restartRequested, which is
  // why both must outlive the stream. A key without an agent gives an empty agent id.
  std::shared_ptr<events::Client> client = events::NewClient(
      cfg.Keldra.APIURL, cfg.Keldra.APIKey, cfg.Keldra.WorkspaceSlug,
      agent ? agent->id : std::string(), &wiring.loop.TriggerPoll, platform.user_id());
  client->SetReconnectTiming(cfg.WebSocket.ReconnectMin, cfg.WebSocket.ReconnectMax);
  client->SetRestartRequested(&wiring.restartRequested);
  auto link = std::make_shared<StreamLink>(client);
  wiring.loop.SetApprovalSubscriber(link);
  wiring.loop.SetHeartbeatSender(link);
  std::unique_ptr<EventStream> stream(new EventStream(std::move(client), root));
  log::info("websocket client started");
  return stream;
}

EventStream::EventStream(std::shared_ptr<events::Client> client, const base::Context& root)
    : client_(std::move(client)), scope_(base::with_cancel(root)) {
  // Started in the body, once client_ and scope_ are initialised, because the lambda reads both
  // through this.
  task_ = std::jthread([this] {
    base::Status st = client_->Run(scope_.ctx);
    // Ended by the forced shutdown or by the end of the mode: nothing to report.
    if (!st && !scope_.ctx.done()) log::warn("websocket client exited", {{"error", st.error()}});
  });
}

EventStream::~EventStream() {
  // Cancel first: a join alone could wait on a Run that nothing has told to stop.
  scope_.cancel();
  if (task_.joinable()) task_.join();
}

}  // namespace harbinet::runner
