// Recording of received calls.
#include "sandbox/request_log.h"

#include <array>
#include <string_view>

#include "sandbox/timestamp.h"

namespace harbinet::sandbox {

using nlohmann::json;

namespace {

// The HTTP library files the connection's addresses among the headers; they were not sent.
bool addedByServer(std::string_view name) {
  constexpr std::array<std::string_view, 4> kAdded = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",
                                                      "LOCAL_PORT"};
  for (std::string_view a : kAdded) {
    if (name == a) return true;
  }
  return false;
}

}  // namespace

// The request is turned into JSON before the mutex is taken, so the lock covers just numbering and
// storing. The returned seq has to come back through complete, or the call stays counted in
// inFlight_.
uint64_t RequestLog::record(const httplib::Request& req) {
  json headers = json::object();
  for (const auto& [name, value] : req.headers) {
    if (addedByServer(name)) continue;
    auto it = headers.find(name);
    if (it == headers.end()) {
      // A header sent more than once becomes one string: values "a" and "b" under the same name
      // give "a, b".
      headers[name] = value;
    } else {
      *it = it->get<std::string>() + ", " + value;
    }
  }
  std::string path = req.path;
  json rec = {{"received_at", nowTimestamp()},
              {"method", req.method},
              {"target", req.target},
              {"path", path},
              {"headers", std::move(headers)},
              {"body", req.body},
              {"status", nullptr},
              {"fault", nullptr}};
  std::lock_guard lock(mu_);
  uint64_t seq = next_++;
  rec["seq"] = seq;
  // Counted under the same lock as the seq: with two calls still open, the new entry says 3.
  rec["in_flight"] = ++inFlight_;
  entries_.push_back(Entry{.seq = seq, .record = std::move(rec)});
  while (entries_.size() > capacity_) entries_.pop_front();
  return seq;
}

void RequestLog::complete(uint64_t seq, std::optional<int> status, std::string fault) {
  std::lock_guard lock(mu_);
  // Lowered before the search, because the entry may already have been dropped or cleared. The
  // test keeps the unsigned count from wrapping below zero.
  if (inFlight_ > 0) --inFlight_;
  // Entries are in seq order; the one sought is near the end.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->seq != seq) continue;
    it->record["status"] = status ? json(*status) : json(nullptr);
    it->record["fault"] = fault.empty() ? json(nullptr) : json(std::move(fault));
    return;
  }
}

json RequestLog::entries() const {
  std::lock_guard lock(mu_);
  json out = json::array();
  for (const Entry& e : entries_) out.push_back(e.record);
  return out;
}

size_t RequestLog::clear() {
  std::lock_guard lock(mu_);
  size_t n = entries_.size();
  // next_ and inFlight_ are left alone, so calls still open stay counted and later entries do not
  // reuse a seq.
  entries_.clear();
  return n;
}

}  // namespace harbinet::sandbox
