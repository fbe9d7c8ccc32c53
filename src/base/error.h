// Errors as values: a message, optional wrapped causes and an optional typed payload.
//
//   base::Status push(const Context& ctx) {
//     auto res = run(ctx, {"git", "push"});
//     if (!res) return base::fail(base::wrap("git push", res.error()));
//     return {};
//   }
//   if (base::is(err, ErrConflictingFlags)) ...                  // marker found through wraps
//   if (auto* api = base::as<keldra::APIError>(err)) api->StatusCode ...  // typed payload
//
// An Error is an immutable, cheaply copied handle. Two errors are the "same" error for
// `is` when they are copies of one another, so marker errors are created once as
// constants and compared by identity, never by text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace harbinet::base {

class Error {
 public:
  // A plain error with the given text and no cause.
  explicit Error(std::string message);

  // An error whose text is `message` and whose chain continues with `cause`. The text is
  // taken as it stands; use wrap() for the usual "context: cause" form.
  static Error withCause(std::string message, Error cause);

  // An error that carries a typed value. T needs `std::string message() const`; the value
  // is found again with as<T>().
  template <class T>
  static Error of(T value) {
    std::string text = value.message();
    Error e(std::move(text));
    e.node_->payloadType = std::type_index(typeid(T));
    e.node_->payload = std::make_shared<const T>(std::move(value));
    return e;
  }
  // The same, with `cause` as the wrapped error (reachable for is() and as()).
  template <class T>
  static Error of(T value, Error cause) {
    Error e = of(std::move(value));
    e.node_->causes.push_back(std::move(cause));
    return e;
  }

  // The full text, causes included.
  const std::string& message() const { return node_->text; }
  // The errors this one wraps: none, one (a wrap) or several (a join).
  const std::vector<Error>& causes() const { return node_->causes; }

  // True when both handles denote the same error value (identity, not text).
  bool sameAs(const Error& other) const { return node_ == other.node_; }

  // The typed payload of this error itself (not of its causes), or null.
  template <class T>
  const T* payload() const {
    if (!node_->payload || node_->payloadType != std::type_index(typeid(T))) return nullptr;
    return static_cast<const T*>(node_->payload.get());
  }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::type_index payloadType = std::type_index(typeid(void));
    std::shared_ptr<const void> payload;
  };
  std::shared_ptr<Node> node_;

  friend Error join(std::vector<Error> errors);
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The unexpected value to return from a function that yields Result or Status.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// "context: cause", with the cause reachable for is() and as().
Error wrap(std::string_view context, Error cause);

// All errors' texts separated by a line feed; each stays reachable for is() and as().
// Joining a single error returns a new error with the same text that wraps it.
Error join(std::vector<Error> errors);

// Whether `target` (by identity) is anywhere in the chain of `err`: itself, its causes,
// their causes, depth first.
bool is(const Error& err, const Error& target);

// The first payload of type T found in the chain of `err`, depth first, or null.
template <class T>
const T* as(const Error& err) {
  if (const T* p = err.payload<T>()) return p;
  for (const Error& cause : err.causes()) {
    if (const T* p = as<T>(cause)) return p;
  }
  return nullptr;
}

}  // namespace harbinet::base
