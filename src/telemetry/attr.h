// Typed attribute values for structured log records.
//
//   log::info("agent finished", {{"card_id", id},          // text
//                                {"cost_usd", 0.42},        // double
//                                {"turns", 12},             // integer
//                                {"dry_run", false},        // bool
//                                {"elapsed", 2min},         // duration: 2m0s
//                                {"args", argv},            // list of texts: [a b]
//                                {"error", err}});          // base::Error: its message
//
// A value keeps its type until a handler renders it, so a record that is dropped for its
// level is never formatted. Value::lazy defers even the computation of the value.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace harbinet::telemetry {

class Value {
 public:
  using List = std::vector<std::string>;
  using Compute = std::function<Value()>;

  Value() : v_(std::string()) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  // Integers of any width; bool is kept apart so that it prints as true/false.
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T n) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(n);
    } else {
      v_ = static_cast<uint64_t>(n);
    }
  }
  // A template so that pointers other than const char* do not silently become bools.
  template <class T>
  requires std::same_as<T, bool> Value(T b) : v_(b) {}
  template <std::floating_point T>
  Value(T d) : v_(static_cast<double>(d)) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<base::Duration>(d)) {}
  template <class Dur>
  Value(std::chrono::time_point<std::chrono::system_clock, Dur> t)
      : v_(std::chrono::time_point_cast<base::SystemTime::duration>(t)) {}
  Value(List items) : v_(std::move(items)) {}
  Value(base::Error err) : v_(std::move(err)) {}

  // A value computed only when a handler renders it (for values that are costly to build).
  static Value lazy(Compute compute);

  // The value's plain text form: numbers in decimal (floats in their shortest form),
  // true/false, durations as duration text (2m0s), times as RFC 3339 in UTC with
  // milliseconds, lists as [a b], errors as their message. Lazy values are computed first.
  std::string text() const;

  // Typed access, for handlers and tests: null when the value holds another type.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

 private:
  struct Lazy {
    std::shared_ptr<const Compute> compute;
  };
  std::variant<std::string, int64_t, uint64_t, double, bool, base::Duration, base::SystemTime, List,
               base::Error, Lazy>
      v_;
};

// One key/value pair of a record or of a logger's fixed context.
struct Attr {
  std::string key;
  Value value;
};

// Whether a text holds something a reader could take for layout rather than data: a
// control character (line feed, carriage return, ESC, ...), DEL, a Unicode rune that is not
// printable (such as a bidirectional override) or invalid UTF-8. Such a text is always
// written in its quoted, escaped form, so that a value can neither start a forged log line
// nor send escape sequences to a terminal.
bool hasUnsafeRunes(std::string_view s);

}  // namespace harbinet::telemetry
