// The runner's in-memory account of its own health: status, counters since start, the card
// in hand, the last failure and the pipeline configuration's problems. The work loop writes
// it; the heartbeat (through Report) and the health server (through HealthStatus and
// UptimeSeconds) read it, each from its own thread.
//
//   auto health = std::make_shared<health::Collector>(30s, 30min, 8080);
//   health->SetStatus(health::kStatusWorking);
//   health->SetCurrentCard(card.id, card.board_id);
//   ...
//   health->RecordFailure(err.message());
//   keldra::HealthReport report = health->Report();   // the heartbeat's body
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "keldra/health_report.h"
#include "keldra/pipeline.h"

namespace harbinet::health {

// The values of the health status.
inline constexpr std::string_view kStatusIdle = "idle";
inline constexpr std::string_view kStatusWorking = "working";
inline constexpr std::string_view kStatusDraining = "draining";
inline constexpr std::string_view kStatusShuttingDown = "shutting_down";

// The toolchain this program was built with, such as "g++ 14.2.0" (the report's
// "go_version").
std::string ToolchainVersion();

// Safe for concurrent use: every operation may be called from any thread.
class Collector {
 public:
  // `clock` stamps the start, failures and uptime; it must outlive the collector. Without
  // one, times come from the wall clock and uptime from the monotonic clock, so that a
  // clock step cannot make it jump.
  Collector(base::Duration pollInterval, base::Duration cardTimeout, int64_t healthPort,
            const base::Clock* clock = nullptr);
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  void SetStatus(std::string_view status);
  void SetCurrentCard(std::string_view cardID, std::string_view boardID);
  void ClearCurrentCard();

  // A card finished: one more processed, and the last error is forgotten.
  void RecordSuccess();
  void RecordFailure(std::string_view message);
  void RecordSkip();

  void SetConfigErrors(std::vector<keldra::ConfigError> errors);
  // A copy of the stored list; empty (never absent) when none were set.
  std::vector<keldra::ConfigError> ConfigErrors() const;

  std::string HealthStatus() const;
  // Whole seconds since the collector was made, rounded toward zero.
  int64_t UptimeSeconds() const;

  // A new report with this collector's fields and empty (not absent) lists. The discovery
  // cost, blocked cards, sensor catalogue and loop fields are the caller's to fill.
  keldra::HealthReport Report() const;

 private:
  base::SystemTime now() const;

  const base::Clock* clock_;
  // startedAt never changes, so UptimeSeconds reads it without a lock.
  const base::SystemTime startedAt_;
  const base::SteadyTime startedSteady_;
  const std::string hostname_;
  const std::string pollInterval_;
  const std::string cardTimeout_;
  const int64_t healthPort_;

  mutable std::shared_mutex mu_;
  int64_t cardsProcessed_ = 0;
  int64_t cardsFailed_ = 0;
  int64_t cardsSkipped_ = 0;
  std::string status_{kStatusIdle};
  std::string currentCardID_;
  std::string currentBoardID_;
  std::string lastError_;
  std::optional<base::SystemTime> lastErrorAt_;

  // Taken after mu_ when both are needed (only Report does), never before it.
  mutable std::shared_mutex configErrorsMu_;
  std::vector<keldra::ConfigError> configErrors_;
};

}  // namespace harbinet::health
