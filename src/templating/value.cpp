// The template data model: construction, kinds, truth and type names.
#include "templating/value.h"

namespace harbinet::templating {

// Builds the payloads behind a Value and reads them back. The payload pointer is type-erased, so
// the kind tag alone tells what it points to: the factories set both together and the accessors
// cast on the strength of it. For records, a RecordType fixes the field order and a name index, a
// Record fills a vector parallel to that order, and Build copies it into a shared payload.
Value::Value(std::string s)
    : kind_(Kind::kString), ptr_(std::make_shared<const std::string>(std::move(s))) {}

Value Value::Nil() { return Value(Kind::kNil, nullptr); }

Value Value::List(templating::List items) {
  return Value(Kind::kList, std::make_shared<const templating::List>(std::move(items)));
}

Value Value::Map(MapEntries entries, Value zero) {
  auto data = std::make_shared<detail::MapData>();
  data->entries = std::move(entries);
  // A map's zero is what a missing entry reads as, so it is never "no value".
  data->zero = zero.valid() ? std::move(zero) : Nil();
  return Value(Kind::kMap, std::shared_ptr<const detail::MapData>(std::move(data)));
}

namespace {
// The cast is unchecked: the caller must hold a kMap value, as other kinds keep a different
// payload or a null pointer here.
const detail::MapData& mapData(const std::shared_ptr<const void>& p) {
  return *static_cast<const detail::MapData*>(p.get());
}
const detail::RecordData& recordData(const std::shared_ptr<const void>& p) {
  return *static_cast<const detail::RecordData*>(p.get());
}
}  // namespace

const MapEntries& Value::mapEntries() const { return mapData(ptr_).entries; }
const Value& Value::mapZero() const { return mapData(ptr_).zero; }
const RecordType& Value::recordType() const { return *recordData(ptr_).type; }
const std::vector<Value>& Value::recordValues() const { return recordData(ptr_).values; }

// Valid for records only. The pointer leads into the shared payload, so it must not outlive the
// last Value holding that payload.
const Value* Value::field(std::string_view name) const {
  const auto& rec = recordData(ptr_);
  const int i = rec.type->indexOf(name);
  return i < 0 ? nullptr : &rec.values[static_cast<size_t>(i)];
}

const Value* Value::entry(std::string_view key) const {
  const auto& entries = mapEntries();
  // The map's std::less<> comparator lets find take the string_view directly, without building a
  // std::string key.
  auto it = entries.find(key);
  return it == entries.end() ? nullptr : &it->second;
}

bool Value::truth() const {
  switch (kind()) {
    case Kind::kInvalid:
    case Kind::kNil:
      return false;
    case Kind::kBool:
      return asBool();
    case Kind::kInt:
      return asInt() != 0;
    case Kind::kFloat:
      // Negative zero is false as well, while NaN is true because it compares unequal to 0.
      return asFloat() != 0;
    case Kind::kString:
      return !asString().empty();
    case Kind::kList:
      return !asList().empty();
    case Kind::kMap:
      return !mapEntries().empty();
    case Kind::kRecord:
      return true;
  }
  return false;
}

std::string Value::typeName() const {
  switch (kind()) {
    case Kind::kInvalid:
      return "<no value>";
    case Kind::kNil:
      return "interface {}";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kFloat:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "[]interface {}";
    case Kind::kMap:
      // Recurses through the zero value: a zero of "" gives map[string]string, nil gives
      // map[string]interface {}, and a zero that is itself a map of texts gives
      // map[string]map[string]string.
      return "map[string]" + mapZero().typeName();
    case Kind::kRecord:
      return recordType().name();
  }
  return "";
}

std::shared_ptr<const RecordType> RecordType::Make(std::string name,
                                                   std::vector<FieldDecl> fields) {
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<RecordType> t(new RecordType());
  t->name_ = std::move(name);
  for (auto& f : fields) {
    // A field declared without a value gets a nil zero, which makes Record::Set accept any kind
    // for it.
    if (!f.zero.valid()) f.zero = Value::Nil();
    // A repeated name keeps its first declaration, as a lookup would find it first.
    if (t->index_.contains(f.name)) continue;
    // The size is read before the push, so it is the index the field is about to get. Declaring A,
    // B, A, C yields A=0, B=1, C=2, with no gap for the repeat.
    t->index_.emplace(f.name, static_cast<int>(t->fields_.size()));
    t->fields_.push_back(std::move(f));
  }
  return t;
}

int RecordType::indexOf(std::string_view field) const {
  auto it = index_.find(field);
  return it == index_.end() ? -1 : it->second;
}

// The type must not be null. Values are laid out in the order of fields(), which lets indexOf
// results address them directly.
Record::Record(std::shared_ptr<const RecordType> type) : type_(std::move(type)) {
  values_.reserve(type_->fields().size());
  for (const auto& f : type_->fields()) values_.push_back(f.zero);
}

bool Record::Set(std::string_view field, Value value) {
  const int i = type_->indexOf(field);
  if (i < 0) return false;
  const auto idx = static_cast<size_t>(i);
  const Kind want = type_->fields()[idx].zero.kind();
  // Kinds must match exactly, with no conversion: a field whose zero is 0.0 refuses the integer 3,
  // and a text field refuses nil. This runs before no value becomes nil below, so only fields with
  // a nil zero can reach that step.
  if (want != Kind::kNil && value.kind() != want) return false;
  if (!value.valid()) value = Value::Nil();
  values_[idx] = std::move(value);
  return true;
}

Value Record::Build() const {
  auto data = std::make_shared<detail::RecordData>();
  data->type = type_;
  // Copied rather than moved, so the Record can be changed and built again without affecting
  // values built earlier.
  data->values = values_;
  return Value(Kind::kRecord, std::shared_ptr<const detail::RecordData>(std::move(data)));
}

}  // namespace harbinet::templating
