// Record schemas of the platform configuration, and the filling of seeded records to them.
#include "sandbox/record_shape.h"

#include <span>
#include <string>
#include <string_view>

namespace harbinet::sandbox {

using nlohmann::json;

namespace {

// Describes each configuration record as a table of members and uses the tables to complete seeded
// JSON. filled() walks one table over one object, and fillMember() calls it again for nested
// records, so the two recurse together down the data. The Kind of a member decides both its zero
// value and whether its content is descended into. A new member usually needs only a new table
// row; a new Kind needs a case in zeroValue and, if it nests records, in fillMember.
enum class Kind { Text, Integer, Bool, List, Object, Record, RecordList, RecordMap };

// Declared ahead because Schema refers to Member while Member holds a function that returns a
// Schema.
struct Member;
using Schema = std::span<const Member>;

struct Member {
  std::string_view key;
  Kind kind;
  bool omitEmpty = false;
  // A function and not a span, so that tables can refer to ones defined later and even to
  // themselves. fillMember calls it without a null check, so those three kinds must set it.
  Schema (*schema)() = nullptr;  // for Record, RecordList and RecordMap
};

constexpr bool kOmit = true;

// The tables name each other's functions before their definitions, so all are declared first.
Schema promptConfig();
Schema pipelineConfig();
Schema schedulingDef();
Schema stageConfig();
Schema discoverDef();
Schema claimDef();
Schema gitDef();
Schema llmDef();
Schema sensorDef();
Schema actionDef();
Schema lifecycleStep();

Schema promptConfig() {
  // Static storage is what keeps the returned span valid after the function ends; the other tables
  // depend on the same.
  static constexpr Member kMembers[] = {
      {"id", Kind::Text},
      {"slug", Kind::Text},
      {"stage", Kind::Text},
      {"agent_type", Kind::Text},
      {"team_role", Kind::Text},
      {"content", Kind::Text},
      {"resolved_content", Kind::Text},
      {"version", Kind::Integer},
  };
  return kMembers;
}

Schema pipelineConfig() {
  static constexpr Member kMembers[] = {
      {"version", Kind::Integer},
      {"stages", Kind::RecordList, false, stageConfig},
      {"scheduling", Kind::Record, false, schedulingDef},
      {"merge_via_queue", Kind::Bool, kOmit},
  };
  return kMembers;
}

Schema schedulingDef() {
  static constexpr Member kMembers[] = {
      {"priority_order", Kind::List},
      {"mode", Kind::Text},
      {"max_consecutive", Kind::Integer},
      {"starvation_prevention", Kind::Bool},
      {"min_failure_backoff_seconds", Kind::Integer},
  };
  return kMembers;
}

// A stage seeded with only a role gains the full nested records and an empty sensors list, but no
// lifecycle, which is omitted when empty.
Schema stageConfig() {
  static constexpr Member kMembers[] = {
      {"role", Kind::Text},
      {"discover", Kind::Record, false, discoverDef},
      {"claim", Kind::Record, false, claimDef},
      {"git", Kind::Record, false, gitDef},
      {"llm", Kind::Record, false, llmDef},
      {"sensors", Kind::RecordList, false, sensorDef},
      {"on_success", Kind::Record, false, actionDef},
      {"on_failure", Kind::Record, false, actionDef},
      {"lifecycle", Kind::RecordList, kOmit, lifecycleStep},
  };
  return kMembers;
}

Schema discoverDef() {
  static constexpr Member kMembers[] = {
      {"strategy", Kind::Text},
      {"column_type", Kind::Text},
      {"column_type_exclude", Kind::Text},
      {"filters", Kind::Object},
      {"preconditions", Kind::List, kOmit},
  };
  return kMembers;
}

Schema claimDef() {
  static constexpr Member kMembers[] = {
      {"participant_role", Kind::Text},
      {"execution_action", Kind::Text},
      {"pipeline_role", Kind::Text, kOmit},
      {"log_verb", Kind::Text, kOmit},
  };
  return kMembers;
}

Schema gitDef() {
  static constexpr Member kMembers[] = {
      {"action", Kind::Text},          {"branch_prefix", Kind::Text},
      {"create_pr", Kind::Bool},       {"force_push_on_rework", Kind::Bool},
      {"base_ref", Kind::Text, kOmit},
  };
  return kMembers;
}

Schema llmDef() {
  static constexpr Member kMembers[] = {
      {"enabled", Kind::Bool},
      {"stage", Kind::Text},
      {"post_process_kind", Kind::Text, kOmit},
      {"tools", Kind::List},
      {"inject_directives", Kind::Bool},
      {"approval_enabled", Kind::Bool},
      {"provider", Kind::Text, kOmit},
      {"model", Kind::Text, kOmit},
      {"use_minimal_prompt_when_unauthored", Kind::Bool, kOmit},
  };
  return kMembers;
}

Schema sensorDef() {
  static constexpr Member kMembers[] = {
      {"name", Kind::Text},
      {"config", Kind::Object},
      {"on_pass", Kind::Text, kOmit},
      {"on_fail", Kind::Text, kOmit},
  };
  return kMembers;
}

// The table refers to itself through branches. Filling still ends, because a missing map becomes
// {} with nothing to descend into, so the depth is that of the seeded data. Declaring a member as
// a plain Record of its own type would recurse without end.
Schema actionDef() {
  static constexpr Member kMembers[] = {
      {"move_to_column_type", Kind::Text},
      {"stay_in_column", Kind::Bool},
      {"unassign", Kind::Bool},
      {"wake_roles", Kind::List},
      {"add_label", Kind::Text},
      {"remove_label", Kind::Text},
      {"cleanup_review_notes", Kind::Bool},
      {"create_review_note", Kind::Bool},
      {"append_learning", Kind::Bool},
      {"unassign_self", Kind::Bool},
      {"conditional", Kind::Bool},
      {"branches", Kind::RecordMap, false, actionDef},
  };
  return kMembers;
}

// Here branches is an Object, not a RecordMap as in actionDef, so its values are not filled.
Schema lifecycleStep() {
  static constexpr Member kMembers[] = {
      {"name", Kind::Text},
      {"kind", Kind::Text},
      {"params", Kind::Object, kOmit},
      {"next", Kind::Text, kOmit},
      {"branches", Kind::Object, kOmit},  // map of text
      {"on_failure", Kind::Text, kOmit},
  };
  return kMembers;
}

json zeroValue(const Member& m) {
  switch (m.kind) {
    case Kind::Text:
      return "";
    case Kind::Integer:
      return 0;
    case Kind::Bool:
      return false;
    case Kind::List:
    case Kind::RecordList:
      return json::array();
    case Kind::Object:
    case Kind::RecordMap:
      return json::object();
    case Kind::Record:
      // fillMember runs on this {} as well and expands it to the whole record.
      return json::object();  // filled by the caller
  }
  return nullptr;
}

// What omitempty leaves out: null, "", 0, false, [] and {}.
bool isEmpty(const json& v) {
  if (v.is_null()) return true;
  // empty() is true only for null and for containers without elements, so strings, booleans and
  // numbers need tests of their own.
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0;
  return v.empty();
}

json filled(const json& seeded, Schema schema);

// A member's value with nested records filled; values of the wrong kind are left alone.
json fillMember(const Member& m, json value) {
  switch (m.kind) {
    case Kind::Record:
      return value.is_object() ? filled(value, m.schema()) : value;
    case Kind::RecordList:
      if (value.is_array()) {
        for (json& item : value) {
          // Items that are not objects keep their place in the list unchanged.
          if (item.is_object()) item = filled(item, m.schema());
        }
      }
      return value;
    case Kind::RecordMap:
      if (value.is_object()) {
        for (auto& [key, item] : value.items()) {
          // item refers to the value inside the map, so the assignment replaces it in place under
          // the same key.
          if (item.is_object()) item = filled(item, m.schema());
        }
      }
      return value;
    default:
      return value;
  }
}

json filled(const json& seeded, Schema schema) {
  // Starting from a copy keeps members the table does not declare and leaves the caller's JSON
  // untouched.
  json out = seeded;
  for (const Member& m : schema) {
    const std::string key(m.key);
    auto it = out.find(key);
    if (m.omitEmpty) {
      if (it == out.end()) continue;
      // The test ignores the declared kind, so a text member seeded as 0 or false is dropped too,
      // while a non-empty value of the wrong kind stays.
      if (isEmpty(*it)) {
        // Erasing invalidates the iterator, so the loop has to move on without using it again.
        out.erase(it);
        continue;
      }
      *it = fillMember(m, std::move(*it));
      continue;
    }
    // Only absence brings in the zero value; a seeded null is present and stays null. A missing
    // "git" starts as {} and becomes action "", branch_prefix "", create_pr false and
    // force_push_on_rework false, without base_ref.
    out[key] = fillMember(m, it == out.end() ? zeroValue(m) : std::move(*it));
  }
  return out;
}

}  // namespace

json pipelineConfigJson(const json& seeded) {
  // Anything but an object, null included, goes out as it came.
  return seeded.is_object() ? filled(seeded, pipelineConfig()) : seeded;
}

json promptConfigsJson(const json& seeded) {
  if (!seeded.is_array()) return seeded;
  json out = json::array();
  for (const json& item : seeded) {
    // One entry goes out for each entry seeded, in the same order, so indexes still match the
    // seed.
    out.push_back(item.is_object() ? filled(item, promptConfig()) : item);
  }
  return out;
}

}  // namespace harbinet::sandbox
