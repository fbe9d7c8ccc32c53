// Parses arbitrary text as a template and executes what parses against data of every
// kind, under tight limits. A crash, a sanitizer report or a broken invariant (an error
// without its location, output past the limit) is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "templating/template.h"

namespace {

using harbinet::templating::Kind;
using harbinet::templating::Record;
using harbinet::templating::RecordType;
using harbinet::templating::TemplateError;
using harbinet::templating::Value;

// Both the limit given to Execute and the bound checked on its result, 65536 bytes, so the two
// cannot drift apart.
constexpr size_t kMaxOutput = 1 << 16;

// Traps rather than using assert, so a broken invariant still stops the run when NDEBUG is
// defined.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Builds the one root record that the templates run against. Every Set is checked, so a field that
// no longer fits its record type traps on the first input instead of quietly thinning the data.
Value makeData() {
  static const auto kItem = RecordType::Make("Item", {{"Title", ""}, {"Points", 0}});
  static const auto kRoot = RecordType::Make("Root", {{"Name", ""},
                                                      {"Count", 0},
                                                      {"Ratio", 0.0},
                                                      {"On", false},
                                                      {"Any", Value::Nil()},
                                                      {"Texts", Value::Map({}, Value(""))},
                                                      {"Bag", Value::Map({})},
                                                      {"List", Value::List({})},
                                                      {"Items", Value::List({})}});
  Record first(kItem);
  check(first.Set("Title", "first <b>"));
  check(first.Set("Points", 3));
  Record root(kRoot);
  // Valid two-byte UTF-8, then quotes, then a lone 0xff, a byte that never occurs in valid UTF-8.
  check(root.Set("Name", "caf\xC3\xA9 \"q\" \xff"));
  check(root.Set("Count", 7));
  check(root.Set("Ratio", -2.5e-7));
  check(root.Set("On", true));
  check(root.Set("Texts", Value::Map({{"a", "A"}, {"b", ""}}, Value(""))));
  // The smallest int64 is written as a subtraction because 9223372036854775808 does not fit in a
  // long long before the minus sign applies.
  check(root.Set("Bag", Value::Map({{"nil", Value::Nil()},
                                    {"n", -9223372036854775807LL - 1},
                                    {"list", Value::List({1, "x", Value::Nil(), 2.5})},
                                    {"map", Value::Map({{"k", Value::List({})}})}})));
  check(root.Set("List", Value::List({0, 1, 2, 3, "four", false})));
  // The second item is built without a single Set, so an untouched record sits beside a filled
  // one.
  check(root.Set("Items", Value::List({first.Build(), Record(kItem).Build()})));
  return root.Build();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // Built on the first input and shared, unchanged, by all later ones.
  static const Value data = makeData();
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  // One more than the newlines: "a\nb" has 2 lines, and "a\n" also has 2, so an error at the very
  // end of the text may point at the empty last line.
  const size_t lines = 1 + static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));

  auto tmpl = harbinet::templating::Template::Parse("fuzz", text);
  if (!tmpl) {
    // A null result means the error is of another type; that test comes first because the checks
    // after it dereference the pointer.
    const auto* e = harbinet::base::as<TemplateError>(tmpl.error());
    check(e != nullptr && e->phase == TemplateError::Phase::kParse);
    check(e->line >= 1 && e->line <= lines && e->column >= 1 && !e->reason.empty());
    return 0;
  }
  // The step limit bounds loops that write nothing, which the output limit alone would not stop.
  const harbinet::templating::Limits limits{.maxOutputBytes = kMaxOutput, .maxSteps = 20000};
  auto out = tmpl->Execute(data, limits);
  // Execution depends on nothing but the tree and the data.
  auto again = tmpl->Execute(data, limits);
  // Both runs must succeed or both fail, and successful outputs must match byte for byte; the two
  // errors are not compared with each other.
  check(out.has_value() == again.has_value());
  check(!out || *out == *again);
  if (!out) {
    const auto* e = harbinet::base::as<TemplateError>(out.error());
    check(e != nullptr && e->phase == TemplateError::Phase::kExecute);
    // Execution errors must point into the source text too, under the same bounds as parse errors.
    check(e->line >= 1 && e->line <= lines && e->column >= 1 && !e->reason.empty());
    return 0;
  }
  check(out->size() <= kMaxOutput);
  // Text without actions is its own output.
  if (text.find("{{") == std::string_view::npos) check(*out == text);
  return 0;
}
