// Typed member reading with the location of the first problem.
#include "sandbox/json_reader.h"

namespace harbinet::sandbox {

// Checks one JSON object member by member and keeps the first complaint it meets. Lookups go
// through member(), which also notes the key as asked for; the typed readers then test the type
// and either assign or record an error through fail(). Errors do not interrupt reading, so a
// caller can read everything and ask once at the end. finish() has to come last, because it
// compares the object's keys with those asked for so far.
std::string jsonKind(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// The body uses where_, not where, since the parameter has already been moved from.
FieldReader::FieldReader(const json& obj, std::string where) : obj_(obj), where_(std::move(where)) {
  if (!obj_.is_object()) fail(where_ + ": expected an object, got " + jsonKind(obj_));
}

// With an empty where_ the path is the bare key, so a top-level problem reads "budget_usd" and not
// ".budget_usd".
std::string FieldReader::at(std::string_view key) const {
  return where_.empty() ? std::string(key) : where_ + "." + std::string(key);
}

void FieldReader::fail(std::string message) {
  if (!error_) error_ = std::move(message);
}

void FieldReader::wrongType(std::string_view key, std::string_view want, const json& got) {
  fail(at(key) + ": expected " + std::string(want) + ", got " + jsonKind(got));
}

// The returned pointer leads into obj_, so it is valid only while that object lives unchanged.
const json* FieldReader::member(std::string_view key) {
  // On a non-object each lookup counts as absent, and the constructor's error stays the one
  // reported.
  if (!obj_.is_object()) return nullptr;
  // Noted before the lookup and whatever the type, so a member of the wrong type is not also
  // called unknown.
  seen_.emplace(key);
  auto it = obj_.find(key);
  return it == obj_.end() ? nullptr : &*it;
}

bool FieldReader::read(std::string_view key, std::string& out) {
  const json* v = member(key);
  if (v == nullptr) return false;
  if (!v->is_string()) {
    wrongType(key, "a string", *v);
  } else {
    out = v->get<std::string>();
  }
  return true;
}

bool FieldReader::read(std::string_view key, bool& out) {
  const json* v = member(key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) {
    wrongType(key, "true or false", *v);
  } else {
    out = v->get<bool>();
  }
  return true;
}

bool FieldReader::read(std::string_view key, int64_t& out) {
  const json* v = member(key);
  if (v == nullptr) return false;
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
  } else if (v->is_number_unsigned()) {
    wrongType(key, "an integer that fits 64 bits", *v);
  } else {
    wrongType(key, "an integer", *v);
  }
  return true;
}

// Integers pass is_number() too, so a seeded 5 is read as 5.0.
bool FieldReader::read(std::string_view key, double& out) {
  const json* v = member(key);
  if (v == nullptr) return false;
  if (!v->is_number()) {
    wrongType(key, "a number", *v);
  } else {
    out = v->get<double>();
  }
  return true;
}

bool FieldReader::read(std::string_view key, std::optional<std::string>& out) {
  const json* v = member(key);
  if (v == nullptr) return false;
  // Null counts as present: it clears a value out held before, whereas an absent member leaves
  // that value alone.
  if (v->is_null()) {
    out.reset();
  } else if (v->is_string()) {
    out = v->get<std::string>();
  } else {
    wrongType(key, "a string or null", *v);
  }
  return true;
}

bool FieldReader::read(std::string_view key, std::optional<double>& out) {
  const json* v = member(key);
  if (v == nullptr) return false;
  if (v->is_null()) {
    out.reset();
  } else if (v->is_number()) {
    out = v->get<double>();
  } else {
    wrongType(key, "a number or null", *v);
  }
  return true;
}

bool FieldReader::read(std::string_view key, std::vector<std::string>& out) {
  const json* v = member(key);
  if (v == nullptr) return false;
  if (!v->is_array()) {
    wrongType(key, "a list of strings", *v);
    return true;
  }
  // Collected apart from out, so a bad item late in the list leaves out untouched. For key "tags"
  // under "agents[0]", ["a", 3] reports "agents[0].tags[1]: expected a string, got integer".
  std::vector<std::string> items;
  for (size_t i = 0; i < v->size(); ++i) {
    const json& item = (*v)[i];
    if (!item.is_string()) {
      fail(at(key) + "[" + std::to_string(i) + "]: expected a string, got " + jsonKind(item));
      return true;
    }
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return true;
}

bool FieldReader::read(std::string_view key, json& out) {
  const json* v = member(key);
  if (v == nullptr) return false;
  out = *v;
  return true;
}

void FieldReader::require(std::string_view key, std::string& out) {
  // read() returns true for a wrong type as well, so only a missing member is called required.
  if (!read(key, out) && obj_.is_object()) fail(at(key) + ": required");
}

const json* FieldReader::child(std::string_view key) { return member(key); }

const json* FieldReader::array(std::string_view key) {
  const json* v = member(key);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) {
    wrongType(key, "a list", *v);
    return nullptr;
  }
  return v;
}

const json* FieldReader::object(std::string_view key) {
  const json* v = member(key);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) {
    wrongType(key, "an object", *v);
    return nullptr;
  }
  return v;
}

base::Status FieldReader::finish() const {
  // A recorded problem hides unknown keys. Without one, the first unknown key in the object's
  // sorted order is reported, and only that one.
  if (error_) return base::fail(*error_);
  for (const auto& [key, value] : obj_.items()) {
    if (!seen_.contains(key)) return base::fail(at(key) + ": unknown key");
  }
  return {};
}

}  // namespace harbinet::sandbox
