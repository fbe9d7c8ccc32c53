// The health collector: one lock for the account, one for the configuration errors.
#include "health/collector.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/duration.h"
#include "version/version.h"

namespace harbinet::health {
namespace {

// Keeps the runner's health figures in memory and turns them into a report on request. What is
// fixed at construction (start times, host name, formatted durations, port) is read without a
// lock; the status, counters, current card and last error share mu_, and the configuration errors
// have a lock of their own. Writers take the lock exclusively and readers share it. Report joins
// both groups into one value, taking mu_ first and then, through ConfigErrors, the second lock.
std::string readHostname() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  // One byte less than the buffer is offered, so the last byte stays zero and the text ends even
  // if a long name is cut without a terminator.
  if (gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return std::string(buf.data());
}

// RFC 3339 with whole seconds in the local zone's offset, "Z" for a zero offset.
std::string formatLocal(base::SystemTime t) {
  // Floor rounds down before 1970 as well: half a second before the epoch becomes -1, not 0.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  // localtime_r fills the caller's own tm, so threads formatting at once don't share a buffer. It
  // fails when the year doesn't fit, and the text is then empty.
  if (localtime_r(&tt, &tm) == nullptr) return {};
  std::array<char, 64> buf{};
  int n = std::snprintf(buf.data(), buf.size(), "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf.data(), static_cast<size_t>(n));
  const long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  // The sign is printed apart, so the division works on a positive number: -12600 gives 12600 /
  // 3600 = 3 and 1800 / 60 = 30, hence "-03:30".
  const long abs = offset < 0 ? -offset : offset;
  n = std::snprintf(buf.data(), buf.size(), "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs / 3600,
                    abs % 3600 / 60);
  return out.append(buf.data(), static_cast<size_t>(n));
}

}  // namespace

std::string ToolchainVersion() {
#if defined(__clang__)
  return "clang++ " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown";
#endif
}

// Members are initialised in the order the class declares them. clock_ must stay declared before
// startedAt_, because now() reads it.
Collector::Collector(base::Duration pollInterval, base::Duration cardTimeout, int64_t healthPort,
                     const base::Clock* clock)
    : clock_(clock),
      startedAt_(now()),
      startedSteady_(base::SteadyClock::now()),
      hostname_(readHostname()),
      pollInterval_(base::format_duration(pollInterval)),
      cardTimeout_(base::format_duration(cardTimeout)),
      healthPort_(healthPort) {}

base::SystemTime Collector::now() const {
  return clock_ != nullptr ? clock_->now() : std::chrono::system_clock::now();
}

void Collector::SetStatus(std::string_view status) {
  std::unique_lock lock(mu_);
  status_ = status;
}

// Both ids change under one lock, so a report can't pair a new card with the previous board.
void Collector::SetCurrentCard(std::string_view cardID, std::string_view boardID) {
  std::unique_lock lock(mu_);
  currentCardID_ = cardID;
  currentBoardID_ = boardID;
}

void Collector::ClearCurrentCard() { SetCurrentCard({}, {}); }

void Collector::RecordSuccess() {
  std::unique_lock lock(mu_);
  ++cardsProcessed_;
  lastError_.clear();
  lastErrorAt_.reset();
}

void Collector::RecordFailure(std::string_view message) {
  // Read before locking, so mu_ is not held during the call into the clock.
  const base::SystemTime at = now();
  std::unique_lock lock(mu_);
  ++cardsFailed_;
  lastError_ = message;
  lastErrorAt_ = at;
}

// Leaves the last error in place; only a success clears it.
void Collector::RecordSkip() {
  std::unique_lock lock(mu_);
  ++cardsSkipped_;
}

void Collector::SetConfigErrors(std::vector<keldra::ConfigError> errors) {
  std::unique_lock lock(configErrorsMu_);
  configErrors_ = std::move(errors);
}

std::vector<keldra::ConfigError> Collector::ConfigErrors() const {
  std::shared_lock lock(configErrorsMu_);
  return configErrors_;
}

std::string Collector::HealthStatus() const {
  std::shared_lock lock(mu_);
  return status_;
}

int64_t Collector::UptimeSeconds() const {
  // Uptime must use the same source as the start: a given clock is compared with startedAt_,
  // otherwise the steady clock with startedSteady_.
  const base::Duration up = clock_ != nullptr ? base::Duration(clock_->now() - startedAt_)
                                              : base::SteadyClock::now() - startedSteady_;
  // duration_cast rounds toward zero, as the report wants.
  return std::chrono::duration_cast<std::chrono::seconds>(up).count();
}

keldra::HealthReport Collector::Report() const {
  keldra::HealthReport r;
  r.blocked_cards.emplace();
  r.sensor_catalog.emplace();
  r.version = version::Version;
  r.go_version = ToolchainVersion();
  r.hostname = hostname_;
  r.started_at = formatLocal(startedAt_);
  r.uptime_seconds = UptimeSeconds();
  r.poll_interval = pollInterval_;
  r.card_timeout = cardTimeout_;
  r.health_port = healthPort_;

  // Held to the end so that counters, status, card and last error come from one moment.
  // HealthStatus must not be called from here on: it would lock mu_ again on the same thread,
  // which a shared_mutex doesn't allow.
  std::shared_lock lock(mu_);
  r.cards_processed = cardsProcessed_;
  r.cards_failed = cardsFailed_;
  r.cards_skipped = cardsSkipped_;
  r.status = status_;
  r.current_card_id = currentCardID_;
  r.current_board_id = currentBoardID_;
  r.last_error = lastError_;
  // Stays unset before the first failure and after a success, which resets the time along with the
  // text.
  if (lastErrorAt_) r.last_error_at = formatLocal(*lastErrorAt_);
  r.config_errors = ConfigErrors();
  return r;
}

}  // namespace harbinet::health
