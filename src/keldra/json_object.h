// The "object" kind of the platform's records: a JSON object whose members may hold values
// of any kind, kept as a generic JSON value. Absent or null on the wire, it is null here.
// Any other kind of value is a decoding error naming the field, so code that reads a
// member of a filter, a parameter set or a sensor configuration never meets a string or a
// list where the record promises an object.
//
//   auto d = base::json::decode<keldra::DiscoverDef>(R"({"filters":{"labels":["x"]}})");
//   if (d->filters.contains("labels")) ...
//   base::json::decode<keldra::DiscoverDef>(R"({"filters":"x"})");  // TypeError on "filters"
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace harbinet::keldra {

class JsonObject : public base::json::Value {
 public:
  using base::json::Value::Value;
  JsonObject() = default;
  JsonObject(const base::json::Value& v) : base::json::Value(v) {}
  JsonObject(base::json::Value&& v) : base::json::Value(std::move(v)) {}
};

}  // namespace harbinet::keldra

namespace harbinet::base::json {

template <>
struct Codec<keldra::JsonObject> {
  static constexpr std::string_view kName = "object";
  static bool decode(Reader& r, keldra::JsonObject& v) {
    const Kind k = r.peek();
    if (k == Kind::kInvalid) return false;
    if (k != Kind::kObject && k != Kind::kNull) return r.mismatch(kName);
    return r.readValue(v);
  }
  static void encode(std::string& out, const keldra::JsonObject& v) {
    Codec<Value>::encode(out, v);
  }
  static bool empty(const keldra::JsonObject& v) { return Codec<Value>::empty(v); }
};

}  // namespace harbinet::base::json
