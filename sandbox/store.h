// The state behind one lock, shared by every request thread. Reads and changes go through
// different doors, so that everything that changes the platform passes one place, where
// the changes it reports are handed to observers (the console log today; the event
// stream can hook in the same way).
//
//   auto agent = store.read([&](const State& s) -> std::optional<Agent> { ... });
//   Reply r = store.change([&](State& s, Changes& changed) {
//     card.column_id = to;
//     changed.add("card.moved", {{"card_id", card.id}, {"column_id", to}});
//     return jsonReply(200, cardJson(card, s.work));
//   });
//
// Keep the functions short and never wait inside them (no delays, no I/O): every request
// of the sandbox goes through this one lock. Observers run after the lock is released, in
// the order the changes were added, on the thread that made them.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/state.h"

namespace harbinet::sandbox {

// One change of the platform's state: what happened ("card.claimed") and to what.
struct Change {
  std::string kind;
  nlohmann::json subject;
};

// The changes one call made, in order.
class Changes {
 public:
  void add(std::string kind, nlohmann::json subject) {
    list_.push_back({std::move(kind), std::move(subject)});
  }
  const std::vector<Change>& list() const { return list_; }

 private:
  std::vector<Change> list_;
};

using ChangeObserver = std::function<void(const Change&)>;

class Store {
 public:
  explicit Store(State initial) : state_(std::move(initial)) {}

  // Observers are added before serving starts and never removed.
  void onChange(ChangeObserver observer) { observers_.push_back(std::move(observer)); }

  template <class F>
  auto read(F&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)(static_cast<const State&>(state_));
  }

  template <class F>
  auto change(F&& fn) {
    Changes changes;
    auto result = [&] {
      std::lock_guard lock(mu_);
      return std::forward<F>(fn)(state_, changes);
    }();
    for (const Change& c : changes.list()) {
      for (const ChangeObserver& observe : observers_) observe(c);
    }
    return result;
  }

 private:
  std::mutex mu_;
  State state_;
  std::vector<ChangeObserver> observers_;
};

}  // namespace harbinet::sandbox
