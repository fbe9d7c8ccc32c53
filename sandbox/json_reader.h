// Strict, typed reading of JSON objects for seed files and control-surface bodies.
//
//   FieldReader r(seed["agents"][0], "agents[0]");
//   r.require("id", agent.id);          // missing or not a string: an error
//   r.read("budget_usd", agent.budget_usd);  // number or null; absent: unchanged
//   if (auto st = r.finish(); !st) return st;  // also refuses keys nobody asked for
//
// The first problem wins and names where it is ("agents[0].budget_usd: expected a number,
// got string"), so a typo in a hand-written seed is found at start, not in a test.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace harbinet::sandbox {

using nlohmann::json;

// The JSON type name used in messages ("string", "number", "object", ...).
std::string jsonKind(const json& v);

class FieldReader {
 public:
  // obj must outlive the reader. A value that is not an object is reported by finish().
  FieldReader(const json& obj, std::string where);

  // Each read() assigns the member to out when it is present and of the right type and
  // returns whether it was present. A wrong type records an error and leaves out as is.
  bool read(std::string_view key, std::string& out);
  bool read(std::string_view key, bool& out);
  bool read(std::string_view key, int64_t& out);
  bool read(std::string_view key, double& out);
  bool read(std::string_view key, std::optional<std::string>& out);  // string or null
  bool read(std::string_view key, std::optional<double>& out);       // number or null
  bool read(std::string_view key, std::vector<std::string>& out);    // list of strings
  bool read(std::string_view key, json& out);                        // any value
  // As read(), and a missing member is an error too.
  void require(std::string_view key, std::string& out);

  // The member when present (any type), marked as consumed; null when absent.
  const json* child(std::string_view key);
  // The member when it is an array (absent: null; another type: an error and null).
  const json* array(std::string_view key);
  // The member when it is an object (absent: null; another type: an error and null).
  const json* object(std::string_view key);

  // The path of a member for messages: where + "." + key.
  std::string at(std::string_view key) const;
  // Records a problem unless one is recorded already.
  void fail(std::string message);

  // The first problem, or an unknown member when everything else was fine.
  [[nodiscard]] base::Status finish() const;

 private:
  const json* member(std::string_view key);
  void wrongType(std::string_view key, std::string_view want, const json& got);

  const json& obj_;
  std::string where_;
  std::set<std::string, std::less<>> seen_;
  std::optional<std::string> error_;
};

}  // namespace harbinet::sandbox
