// The runner's account of itself, sent as the heartbeat's body: counters, status, current
// card, the cards it leaves alone, pipeline problems and the sensors it offers.
//
//   keldra::HealthReport r{.version = "1.4.0", .status = "idle"};
//   r.blocked_cards.emplace();  // an existing, empty list: written as []
//   auto st = client.Heartbeat(ctx, &r);
//
// The three lists tell an absent list (nullopt, written as null) from an empty one
// (written as []), as the platform does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "keldra/json_object.h"
#include "keldra/pipeline.h"

namespace harbinet::keldra {

// A card the runner is leaving alone after repeated failures.
struct BlockedCardInfo {
  std::string card_id{};
  int64_t fail_count = 0;
  int64_t rework_count = 0;
  std::string last_fail_at{};
  std::string cooldown_remaining{};  // duration text

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&BlockedCardInfo::card_id, "card_id"),
                              field(&BlockedCardInfo::fail_count, "fail_count"),
                              field(&BlockedCardInfo::rework_count, "rework_count"),
                              field(&BlockedCardInfo::last_fail_at, "last_fail_at"),
                              field(&BlockedCardInfo::cooldown_remaining, "cooldown_remaining"));
  }
  friend bool operator==(const BlockedCardInfo&, const BlockedCardInfo&) = default;
};

// A sensor this runner offers, as the sensor registry describes it.
struct SensorManifestEntry {
  std::string name{};
  std::string kind{};  // "computational" or "inferential"
  JsonObject default_config{};
  JsonObject config_schema{};  // option name -> type name
  std::string description{};

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omitempty;
    return base::json::fields(
        field(&SensorManifestEntry::name, "name"), field(&SensorManifestEntry::kind, "kind"),
        field(&SensorManifestEntry::default_config, "default_config"),
        field(&SensorManifestEntry::config_schema, "config_schema", omitempty),
        field(&SensorManifestEntry::description, "description", omitempty));
  }
  friend bool operator==(const SensorManifestEntry&, const SensorManifestEntry&) = default;
};

struct HealthReport {
  std::string version{};
  std::string go_version{};  // the runtime the runner was built with
  std::string hostname{};
  std::string started_at{};
  int64_t uptime_seconds = 0;
  int64_t cards_processed = 0;
  int64_t cards_failed = 0;
  int64_t cards_skipped = 0;
  std::string status{};  // "idle", "draining", "shutting_down", ...
  std::string current_card_id{};
  std::string current_board_id{};
  std::string last_error{};
  std::string last_error_at{};
  std::string poll_interval{};  // duration text
  std::string card_timeout{};   // duration text
  int64_t health_port = 0;
  double discover_cost_usd = 0;
  std::optional<std::vector<BlockedCardInfo>> blocked_cards{};
  std::optional<std::vector<ConfigError>> config_errors{};
  std::optional<std::vector<SensorManifestEntry>> sensor_catalog{};
  std::string loop_board_id{};
  std::string loop_state{};
  std::string loop_park_reason{};
  std::string loop_parked_since{};

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omitempty;
    return base::json::fields(
        field(&HealthReport::version, "version"), field(&HealthReport::go_version, "go_version"),
        field(&HealthReport::hostname, "hostname"), field(&HealthReport::started_at, "started_at"),
        field(&HealthReport::uptime_seconds, "uptime_seconds"),
        field(&HealthReport::cards_processed, "cards_processed"),
        field(&HealthReport::cards_failed, "cards_failed"),
        field(&HealthReport::cards_skipped, "cards_skipped"),
        field(&HealthReport::status, "status"),
        field(&HealthReport::current_card_id, "current_card_id"),
        field(&HealthReport::current_board_id, "current_board_id"),
        field(&HealthReport::last_error, "last_error"),
        field(&HealthReport::last_error_at, "last_error_at"),
        field(&HealthReport::poll_interval, "poll_interval"),
        field(&HealthReport::card_timeout, "card_timeout"),
        field(&HealthReport::health_port, "health_port", omitempty),
        field(&HealthReport::discover_cost_usd, "discover_cost_usd"),
        field(&HealthReport::blocked_cards, "blocked_cards"),
        field(&HealthReport::config_errors, "config_errors"),
        field(&HealthReport::sensor_catalog, "sensor_catalog"),
        field(&HealthReport::loop_board_id, "loop_board_id", omitempty),
        field(&HealthReport::loop_state, "loop_state", omitempty),
        field(&HealthReport::loop_park_reason, "loop_park_reason", omitempty),
        field(&HealthReport::loop_parked_since, "loop_parked_since", omitempty));
  }
  friend bool operator==(const HealthReport&, const HealthReport&) = default;
};

}  // namespace harbinet::keldra
