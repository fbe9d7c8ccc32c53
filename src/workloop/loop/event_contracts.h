// What the work loop needs of the platform's event stream, so that the loop does not depend
// on the stream's client: approval decisions pushed to a waiter, and heartbeats sent over
// the open connection. The event-stream client implements both; pipeline mode installs it
// with Loop::SetApprovalSubscriber and Loop::SetHeartbeatSender before Run.
//
//   auto waiter = std::make_shared<base::Wakeup>();
//   auto unsubscribe = events->SubscribeApproval(approvalID, waiter);
//   waiter->wait(ctx);          // woken when a decision for approvalID arrives
//   unsubscribe();
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/wakeup.h"

namespace harbinet::workloop {

class ApprovalSubscriber {
 public:
  virtual ~ApprovalSubscriber() = default;
  // Whether a subscribed connection is up now.
  virtual bool Connected() const = 0;
  // Registers `queue` as the waiter for the approval (replacing any waiter of that id); a
  // decision puts one wake-up on it without blocking. The returned action removes the
  // waiter; it may be called from any task, more than once.
  virtual std::function<void()> SubscribeApproval(std::string approvalID,
                                                  std::shared_ptr<base::Wakeup> queue) = 0;
};

class HeartbeatSender {
 public:
  virtual ~HeartbeatSender() = default;
  // Whether a subscribed connection is up now.
  virtual bool Connected() const = 0;
  // Sends `payload` (any JSON value, as text) as one heartbeat frame.
  [[nodiscard]] virtual base::Status SendHeartbeat(const base::Context& ctx,
                                                   const base::json::RawJson& payload) = 0;
};

}  // namespace harbinet::workloop
