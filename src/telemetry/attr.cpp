// Plain text forms of attribute values and the test for texts that must be escaped.
#include "telemetry/attr.h"

#include <exception>

#include "base/duration.h"
#include "base/text.h"

namespace harbinet::telemetry {

namespace {

// A lazy value may return another lazy value; give up after this many rounds rather than
// spin on a value that never settles.
constexpr int kMaxLazyRounds = 100;

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang before 17 builds the fuzz
// targets).
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

Value Value::lazy(Compute compute) {
  Value v;
  v.v_ = Lazy{std::make_shared<const Compute>(std::move(compute))};
  return v;
}

std::string Value::text() const {
  const Value* current = this;
  Value computed;
  for (int round = 0; const Lazy* lazy = std::get_if<Lazy>(&current->v_); ++round) {
    if (round == kMaxLazyRounds || !lazy->compute || !*lazy->compute) {
      return "!unresolved lazy value";
    }
    // A computation that throws must not take the caller's log call down with it.
    try {
      computed = (*lazy->compute)();
    } catch (const std::exception& e) {
      return std::string("!lazy value failed: ") + e.what();
    } catch (...) {
      return "!lazy value failed";
    }
    current = &computed;
  }
  return std::visit(Overloaded{
                        [](const std::string& s) { return s; },
                        [](int64_t n) { return std::to_string(n); },
                        [](uint64_t n) { return std::to_string(n); },
                        [](double d) { return base::format_float(d); },
                        [](bool b) { return std::string(b ? "true" : "false"); },
                        [](base::Duration d) { return base::format_duration(d); },
                        [](base::SystemTime t) { return base::format_rfc3339(t, true); },
                        [](const List& items) { return base::format_list(items); },
                        [](const base::Error& err) { return err.message(); },
                        [](const Lazy&) { return std::string("!unresolved lazy value"); },
                    },
                    current->v_);
}

bool hasUnsafeRunes(std::string_view s) {
  bool nonAscii = false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
    if (c >= 0x80) nonAscii = true;
  }
  if (!nonAscii) return false;
  // Leave the judgement of printable runes and valid UTF-8 to the quoting rules: the text
  // is unsafe exactly when quoting escapes a rune as \x, \u or \U.
  const std::string quoted = base::quote(s);
  for (size_t i = 0; i + 1 < quoted.size(); ++i) {
    if (quoted[i] != '\\') continue;
    const char next = quoted[i + 1];
    if (next == 'x' || next == 'u' || next == 'U') return true;
    ++i;  // skip the escaped character, so "\\x" (a backslash then x) is not taken for \x
  }
  return false;
}

}  // namespace harbinet::telemetry
