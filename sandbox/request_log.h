// The ordered log of platform calls the sandbox received, for tests to read back what a
// client really sent.
//
//   uint64_t seq = log.record(req);     // as received: method, raw target, headers, body
//   log.complete(seq, 200, "");         // the answer's status (or the fault that replaced it)
//   json all = log.entries();           // oldest first
//
// Each entry's "in_flight" is how many platform calls were in progress when it arrived,
// itself included, so a test can see how many calls a client keeps open at once.
//
// Control-surface calls are never recorded. The log keeps the newest `capacity` entries so
// that a long demo run cannot grow it without bound; seq keeps counting across drops.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace harbinet::sandbox {

class RequestLog {
 public:
  explicit RequestLog(size_t capacity = 10000) : capacity_(capacity) {}

  uint64_t record(const httplib::Request& req);
  // status absent: no answer was sent (the connection was reset).
  void complete(uint64_t seq, std::optional<int> status, std::string fault);
  nlohmann::json entries() const;
  // Returns how many entries were dropped.
  size_t clear();

 private:
  struct Entry {
    uint64_t seq;
    nlohmann::json record;
  };
  mutable std::mutex mu_;
  size_t capacity_;
  uint64_t next_ = 1;
  size_t inFlight_ = 0;
  std::deque<Entry> entries_;
};

}  // namespace harbinet::sandbox
