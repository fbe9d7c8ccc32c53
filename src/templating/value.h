// The data a template sees: a small dynamic value type with the kinds a prompt needs
// (nil, bool, integer, float, text, list, map, record), immutable once built, cheap to copy
// (the payload of texts, lists, maps and records is shared), safe to read from several
// threads at once.
//
//   static const auto kCard = templating::RecordType::Make(
//       "Card", {{"Title", ""}, {"Points", 0}, {"Labels", templating::Value::List({})},
//                {"Sources", templating::Value::Map({}, templating::Value(""))}});
//   templating::Record card(kCard);       // every field at its zero value
//   card.Set("Title", "Fix login");       // false for an undeclared field or another kind
//   card.Set("Labels", templating::Value::List({"bug", "ui"}));
//   templating::Value data = card.Build();
//
// Records and maps differ the way the double-brace language expects: `.Missing` on a record
// is an execution error (a typo in a template shows), on a map it is "no value" and prints
// "<no value>". `index` on a map gives the map's zero value for a missing key: the zero
// passed to Value::Map ("" for a map of texts, so an absent entry renders empty; nil for a
// map of anything).
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harbinet::templating {

enum class Kind : uint8_t {
  kInvalid,  // no value at all: a missing map entry, an unset variable
  kNil,      // an explicit nil held by a list, a map or a record
  kBool,
  kInt,
  kFloat,
  kString,
  kList,
  kMap,
  kRecord,
};

class Value;
class RecordType;

using List = std::vector<Value>;
using MapEntries = std::map<std::string, Value, std::less<>>;

namespace detail {
struct MapData;
struct RecordData;
}  // namespace detail

class Value {
 public:
  // No value (kInvalid); prints "<no value>".
  Value() = default;
  Value(bool b) : kind_(Kind::kBool) { scalar_.b = b; }
  // Every integer type reads as the language's int (64 bits).
  template <class T>
  requires std::integral<T> &&(!std::same_as<T, bool>)Value(T v) : kind_(Kind::kInt) {
    scalar_.i = static_cast<int64_t>(v);
  }
  Value(double v) : kind_(Kind::kFloat) { scalar_.f = v; }
  Value(const char* s) : Value(std::string(s)) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(std::string s);

  static Value Nil();
  static Value List(templating::List items);
  // A map whose missing entries read as `zero` through `index`; the zero's kind also
  // names the map's element type in messages (map[string]string, map[string]interface {}).
  static Value Map(MapEntries entries, Value zero = Nil());

  Kind kind() const { return kind_; }
  bool valid() const { return kind() != Kind::kInvalid; }
  // Nil or no value.
  bool isNil() const { return kind() == Kind::kInvalid || kind() == Kind::kNil; }

  // The payload; each must only be called for its own kind.
  bool asBool() const { return scalar_.b; }
  int64_t asInt() const { return scalar_.i; }
  double asFloat() const { return scalar_.f; }
  const std::string& asString() const { return *static_cast<const std::string*>(ptr_.get()); }
  const templating::List& asList() const {
    return *static_cast<const templating::List*>(ptr_.get());
  }
  const MapEntries& mapEntries() const;
  const Value& mapZero() const;
  const RecordType& recordType() const;
  const std::vector<Value>& recordValues() const;

  // A record's field by name; null when the record declares no such field.
  const Value* field(std::string_view name) const;
  // A map's entry; null when absent.
  const Value* entry(std::string_view key) const;

  // The language's truth: false, 0, "", empty lists and maps, nil and no value are false;
  // records are always true.
  bool truth() const;
  // The type name used in messages, in the language's spelling: int, float64, string,
  // bool, []interface {}, map[string]string, the record's declared name.
  std::string typeName() const;

 private:
  Value(Kind k, std::shared_ptr<const void> p) : kind_(k), ptr_(std::move(p)) {}

  Kind kind_ = Kind::kInvalid;
  union {
    bool b;
    int64_t i;
    double f;
  } scalar_{.i = 0};
  // The payload of texts, lists, maps and records.
  std::shared_ptr<const void> ptr_;

  friend class Record;
};

// The declared fields of a record kind, each with its zero value. Declared once and
// shared by every record of the kind.
class RecordType {
 public:
  struct FieldDecl {
    std::string name;
    Value zero;
  };

  static std::shared_ptr<const RecordType> Make(std::string name, std::vector<FieldDecl> fields);

  const std::string& name() const { return name_; }
  const std::vector<FieldDecl>& fields() const { return fields_; }
  // The index of a field, or -1.
  int indexOf(std::string_view field) const;

 private:
  RecordType() = default;
  std::string name_;
  std::vector<FieldDecl> fields_;
  std::map<std::string, int, std::less<>> index_;
};

// Builds one record value: fields start at their zero values.
class Record {
 public:
  explicit Record(std::shared_ptr<const RecordType> type);

  // Sets a declared field. False (and nothing set) when the field is not declared, or
  // when the value's kind differs from the kind of the field's zero value (a field whose
  // zero is nil takes any value).
  [[nodiscard]] bool Set(std::string_view field, Value value);
  Value Build() const;

 private:
  std::shared_ptr<const RecordType> type_;
  std::vector<Value> values_;
};

namespace detail {
struct MapData {
  MapEntries entries;
  Value zero;
};
struct RecordData {
  std::shared_ptr<const RecordType> type;
  std::vector<Value> values;
};
}  // namespace detail

}  // namespace harbinet::templating
