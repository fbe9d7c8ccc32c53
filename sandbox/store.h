// The state behind one lock, shared by every request thread.
//
//   auto agent = store.with([&](State& s) -> std::optional<Agent> { ... });
//
// Keep the function short and never wait inside it (no delays, no I/O): every request
// of the sandbox goes through this one lock.
#pragma once

#include <mutex>
#include <utility>

#include "sandbox/state.h"

namespace harbinet::sandbox {

class Store {
 public:
  explicit Store(State initial) : state_(std::move(initial)) {}

  template <class F>
  auto with(F&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)(state_);
  }

 private:
  std::mutex mu_;
  State state_;
};

}  // namespace harbinet::sandbox
