// The per-card failure book: a card that keeps failing (or keeps coming back from review)
// rests for the workspace's cooldown before the runner takes it again.
#include <chrono>
#include <cmath>

#include "base/duration.h"
#include "base/text.h"
#include "telemetry/logger.h"
#include "workloop/loop/loop.h"

namespace harbinet::workloop {

namespace {

// Counts failures, reworks and reworks without changes per card in cardFailures_, and transient
// merge failures in a map of their own, with cbMu_ guarding both. Recording a failure or a rework
// also stamps lastFail, from which cardBlockedLocked measures the rest period. The period is
// configured in hours and may be fractional: 0.5 gives 30 minutes.
base::Duration cooldownOf(const keldra::WorkspaceConfigData& ws) {
  return std::chrono::duration_cast<base::Duration>(
      std::chrono::duration<double, std::ratio<3600>>(ws.card_cooldown_hours));
}

}  // namespace

// The caller must hold cbMu_. Either count reaching the limit blocks on its own; they are not
// added together, so with a limit of 3, two failures and two reworks do not block.
bool Loop::cardBlockedLocked(const cardFailure& f, const keldra::WorkspaceConfigData& ws,
                             base::SystemTime now) const {
  // The end of the cooldown lifts the block but leaves the counts, so one more failure blocks the
  // card again at once.
  if (now - f.lastFail >= cooldownOf(ws)) return false;
  return f.reworkCount >= ws.max_rework_attempts || f.count >= ws.max_rework_attempts;
}

bool Loop::IsCardBlocked(const std::string& cardID) const {
  std::lock_guard lock(cbMu_);
  auto it = cardFailures_.find(cardID);
  if (it == cardFailures_.end()) return false;
  return cardBlockedLocked(it->second, WorkspaceConfig(), clock_.now());
}

void Loop::RecordCardFailure(const std::string& cardID) {
  int64_t count = 0;
  bool blocked = false;
  {
    // The lock ends with this block, so the log call below runs on copies without holding it.
    std::lock_guard lock(cbMu_);
    cardFailure& f = cardFailures_[cardID];
    f.count++;
    f.lastFail = clock_.now();
    count = f.count;
    blocked = count >= WorkspaceConfig().max_rework_attempts;
  }
  log::warn("card failure recorded", {{"card_id", cardID}, {"count", count}, {"blocked", blocked}});
}

void Loop::RecordCardRework(const std::string& cardID) {
  int64_t count = 0;
  {
    std::lock_guard lock(cbMu_);
    cardFailure& f = cardFailures_[cardID];
    f.reworkCount++;
    f.lastFail = clock_.now();
    count = f.reworkCount;
  }
  log::info("card rework recorded", {{"card_id", cardID}, {"rework_count", count}});
}

// Drops the whole entry, including the rework and no-change counts.
void Loop::ClearCardFailure(const std::string& cardID) {
  std::lock_guard lock(cbMu_);
  cardFailures_.erase(cardID);
}

int64_t Loop::RecordTransientMergeFailure(const std::string& cardID) {
  std::lock_guard lock(cbMu_);
  // A card's first call creates the entry at zero and returns 1. This count plays no part in
  // blocking.
  return ++transientMergeFailures_[cardID];
}

void Loop::ClearTransientMergeFailures(const std::string& cardID) {
  std::lock_guard lock(cbMu_);
  transientMergeFailures_.erase(cardID);
}

int64_t Loop::CardFailureCount(const std::string& cardID) const {
  std::lock_guard lock(cbMu_);
  auto it = cardFailures_.find(cardID);
  return it == cardFailures_.end() ? 0 : it->second.count;
}

int64_t Loop::CardReworkCount(const std::string& cardID) const {
  std::lock_guard lock(cbMu_);
  auto it = cardFailures_.find(cardID);
  return it == cardFailures_.end() ? 0 : it->second.reworkCount;
}

int64_t Loop::RecordNoChangeRework(const std::string& cardID) {
  std::lock_guard lock(cbMu_);
  // Leaves lastFail alone, so this does not start or extend a rest.
  return ++cardFailures_[cardID].noChangeReworkCount;
}

void Loop::ClearNoChangeRework(const std::string& cardID) {
  std::lock_guard lock(cbMu_);
  // Looks the card up first, so clearing an unknown card adds no entry.
  if (auto it = cardFailures_.find(cardID); it != cardFailures_.end()) {
    it->second.noChangeReworkCount = 0;
  }
}

int64_t Loop::NoChangeReworkCount(const std::string& cardID) const {
  std::lock_guard lock(cbMu_);
  auto it = cardFailures_.find(cardID);
  return it == cardFailures_.end() ? 0 : it->second.noChangeReworkCount;
}

std::vector<keldra::BlockedCardInfo> Loop::BlockedCardDetails() const {
  std::vector<keldra::BlockedCardInfo> out;
  std::lock_guard lock(cbMu_);
  if (cardFailures_.empty()) return out;
  // One config and one time serve the whole list, so all cards are judged alike.
  const keldra::WorkspaceConfigData ws = WorkspaceConfig();
  const base::SystemTime now = clock_.now();
  for (const auto& [cardID, f] : cardFailures_) {
    if (!cardBlockedLocked(f, ws, now)) continue;
    // Positive before rounding, because cards past their cooldown were skipped above. Two hours of
    // cooldown and a failure 30 minutes ago leave 90 minutes.
    auto left = std::chrono::round<std::chrono::seconds>(cooldownOf(ws) - (now - f.lastFail));
    out.push_back({.card_id = cardID,
                   .fail_count = f.count,
                   .rework_count = f.reworkCount,
                   .last_fail_at = base::format_rfc3339(f.lastFail),
                   .cooldown_remaining = base::format_duration(left)});
  }
  return out;
}

}  // namespace harbinet::workloop
