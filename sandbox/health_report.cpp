// Member types of the HealthReport record.
#include "sandbox/health_report.h"

#include <string_view>

#include "sandbox/json_reader.h"

namespace harbinet::sandbox {

namespace {

// Checks a heartbeat body against a table of member names and expected JSON types.
// checkHealthReport walks the table rather than the report, so a member outside the table is never
// looked at; fits() tests a value and describe() words the mismatch. A new Kind needs a case in
// both switches.
enum class Kind { Text, Integer, Number, List };

struct Member {
  std::string_view key;
  Kind kind;
};

// Table order decides which problem is reported: if version and loop_state are both mistyped, only
// version is named.
constexpr Member kMembers[] = {
    {"version", Kind::Text},
    {"go_version", Kind::Text},
    {"hostname", Kind::Text},
    {"started_at", Kind::Text},
    {"uptime_seconds", Kind::Integer},
    {"cards_processed", Kind::Integer},
    {"cards_failed", Kind::Integer},
    {"cards_skipped", Kind::Integer},
    {"status", Kind::Text},
    {"current_card_id", Kind::Text},
    {"current_board_id", Kind::Text},
    {"last_error", Kind::Text},
    {"last_error_at", Kind::Text},
    {"poll_interval", Kind::Text},
    {"card_timeout", Kind::Text},
    {"health_port", Kind::Integer},
    {"discover_cost_usd", Kind::Number},
    {"blocked_cards", Kind::List},
    {"config_errors", Kind::List},
    {"sensor_catalog", Kind::List},
    {"loop_board_id", Kind::Text},
    {"loop_state", Kind::Text},
    {"loop_park_reason", Kind::Text},
    {"loop_parked_since", Kind::Text},
};

bool fits(const nlohmann::json& v, Kind kind) {
  switch (kind) {
    case Kind::Text:
      return v.is_string();
    case Kind::Integer:
      // A number written with a fraction is floating point even when whole: 60 passes for
      // uptime_seconds, 60.0 does not.
      return v.is_number_integer();
    case Kind::Number:
      return v.is_number();
    case Kind::List:
      // Only the list itself is checked; its elements may have any type.
      return v.is_array();
  }
  return false;
}

std::string_view describe(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return "a string";
    case Kind::Integer:
      return "an integer";
    case Kind::Number:
      return "a number";
    case Kind::List:
      return "a list";
  }
  return "a value";
}

}  // namespace

std::optional<std::string> checkHealthReport(const nlohmann::json& report) {
  if (!report.is_object()) {
    return "health report: expected a JSON object, got " + jsonKind(report);
  }
  for (const Member& m : kMembers) {
    auto it = report.find(m.key);
    // The end() test must come first, since the later tests dereference the iterator.
    if (it == report.end() || it->is_null() || fits(*it, m.kind)) continue;
    return "health report: " + std::string(m.key) + ": expected " + std::string(describe(m.kind)) +
           ", got " + jsonKind(*it);
  }
  return std::nullopt;
}

}  // namespace harbinet::sandbox
