// A one-slot wake-up queue: any number of notify() calls before a wait() count as one.
//
//   base::Wakeup triggerPoll;
//   triggerPoll.notify();                  // never blocks; a pending signal absorbs the rest
//   if (triggerPoll.wait(ctx)) pollNow();   // false when ctx ended first
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace harbinet::base {

class Wakeup {
 public:
  // Leaves one pending signal; does nothing when one is already pending. True when this
  // call left the signal, false when one was pending already (the receiver is busy).
  bool notify();
  // Takes the pending signal, waiting for one if needed. False when ctx ended first.
  bool wait(const Context& ctx);
  // As wait(), but also gives up after d. False on time-out or cancellation.
  bool wait_for(const Context& ctx, Duration d);
  // Takes the pending signal if there is one, without waiting.
  bool try_take();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

}  // namespace harbinet::base
