// The one-slot wake-up queue.
#include "base/wakeup.h"

namespace harbinet::base {

bool Wakeup::notify() {
  {
    std::lock_guard lock(mu_);
    if (pending_) return false;
    pending_ = true;
  }
  // The lock is released first, so the woken thread does not have to wait for it.
  cv_.notify_one();
  return true;
}

bool Wakeup::wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  // pending_ is tested with mu_ held, so a signal left before this call is not missed.
  if (!ctx.wait(cv_, lock, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool Wakeup::wait_for(const Context& ctx, Duration d) {
  std::unique_lock lock(mu_);
  if (!ctx.wait_for(cv_, lock, d, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool Wakeup::try_take() {
  std::lock_guard lock(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

}  // namespace harbinet::base
