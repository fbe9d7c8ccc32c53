// Approvals: reading one, and waiting for a human's decision on a ticker, woken early by a
// push that says an approval changed.
#include <thread>
#include <utility>

#include "base/duration.h"
#include "keldra/client.h"

namespace harbinet::keldra {

bool IsApprovalDecided(std::string_view status) {
  return status == "approved" || status == "rejected" || status == "expired" ||
         status == "auto_approved";
}

base::Result<ApprovalStatus> Client::GetApprovalStatus(const base::Context& ctx,
                                                       std::string_view ws,
                                                       std::string_view approval) const {
  auto u = url("GetApprovalStatus", "/api/workspaces/{}/approvals/{}",
               {wsSlug(ws), approvalID(approval)});
  if (!u) return base::fail(u.error());
  return jsonGet<ApprovalStatus>(ctx, *this, std::move(*u));
}

namespace {

// Sleeps d on clock, or less when events is notified first. True when an event came.
bool sleepOrEvent(const base::Context& ctx, base::Clock& clock, base::Duration d,
                  base::Wakeup* events) {
  if (events == nullptr) {
    (void)clock.sleep(ctx, d);
    return false;
  }
  // The clock knows only how to sleep, so an event ends the sleep by cancelling it.
  auto [sleepCtx, stop] = base::with_cancel(ctx);
  bool woken = false;
  std::jthread watcher([&, sleepCtx = sleepCtx, stop = stop] {
    if (events->wait(sleepCtx)) {
      woken = true;
      stop();
    }
  });
  (void)clock.sleep(sleepCtx, d);
  stop();
  watcher.join();
  return woken;
}

}  // namespace

base::Result<ApprovalStatus> Client::PollApprovalWithEvents(
    const base::Context& ctx, std::string_view ws, std::string_view approval,
    base::Duration interval, base::Wakeup* events, base::Clock& clock) const {
  if (interval <= base::Duration::zero()) {
    // A ticker of zero would read the approval in a busy loop.
    return base::fail("PollApproval: refusing polling interval " + base::format_duration(interval) +
                      ": it must be greater than zero");
  }
  auto status = GetApprovalStatus(ctx, ws, approval);
  if (!status || IsApprovalDecided(status->status)) return status;
  // A ticker: reads fall on start + k * interval whatever the reads and events in between
  // took; a tick that is already past when a read ends is skipped, not caught up.
  base::SystemTime nextTick = clock.now() + interval;
  while (true) {
    const base::Duration left = nextTick - clock.now();
    if (left > base::Duration::zero()) (void)sleepOrEvent(ctx, clock, left, events);
    if (auto st = ctx.check(); !st) return base::fail(st.error());
    if (clock.now() >= nextTick) {
      nextTick += interval;
      if (nextTick <= clock.now()) nextTick = clock.now() + interval;
    }
    status = GetApprovalStatus(ctx, ws, approval);
    if (!status || IsApprovalDecided(status->status)) return status;
  }
}

base::Result<ApprovalStatus> Client::PollApproval(const base::Context& ctx, std::string_view ws,
                                                  std::string_view approval,
                                                  base::Duration interval,
                                                  base::Clock& clock) const {
  return PollApprovalWithEvents(ctx, ws, approval, interval, nullptr, clock);
}

}  // namespace harbinet::keldra
