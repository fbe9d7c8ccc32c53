// Fault descriptions, path patterns and the armed-fault table.
#include "sandbox/faults.h"

#include <algorithm>

#include "sandbox/json_reader.h"
#include "sandbox/router.h"

namespace harbinet::sandbox {

using nlohmann::json;

namespace {

// Holds the table of armed faults and decides which one a call meets. A description is fully
// checked and normalized on a local copy before it enters the table, so matching can work on plain
// comparisons. Matching goes through the table in arming order and uses up one count of the first
// fault whose method and path pattern fit. One mutex guards the table and the id counter.
constexpr int64_t kMaxDelayMs = 10 * 60 * 1000;
// A body that starts like a record and stops in the middle, as a cut-off answer would.
constexpr std::string_view kMalformedBody = R"({"id": "sandbox-malformed", "name": )";

// Finds the action by comparing against faultActionName, so the two cannot disagree on spelling. A
// new action must be added to this list as well.
std::optional<FaultAction> parseAction(std::string_view name) {
  for (FaultAction a :
       {FaultAction::Respond, FaultAction::Delay, FaultAction::MalformedJson, FaultAction::Reset}) {
    if (faultActionName(a) == name) return a;
  }
  return std::nullopt;
}

// A pattern segment against a path segment; '*' matches any run of characters.
bool segmentMatches(std::string_view pat, std::string_view seg) {
  // star is the position of the last '*' seen and mark is where the text it covers ends.
  size_t p = 0, s = 0, star = std::string_view::npos, mark = 0;
  while (s < seg.size()) {
    if (p < pat.size() && pat[p] == '*') {
      // The star first covers nothing, and grows only when the rest fails to match.
      star = p++;
      mark = s;
    } else if (p < pat.size() && pat[p] == seg[s]) {
      ++p;
      ++s;
    } else if (star != std::string_view::npos) {
      // Goes back to the last star and lets it cover one more character. For "a*c" against
      // "abcbc", the first c matches too early, so the star grows until it covers "bcb".
      p = star + 1;
      s = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  // The text is used up, so whatever is left of the pattern had to be stars.
  return p == pat.size();
}

}  // namespace

std::string_view faultActionName(FaultAction action) {
  switch (action) {
    case FaultAction::Respond:
      return "respond";
    case FaultAction::Delay:
      return "delay";
    case FaultAction::MalformedJson:
      return "malformed_json";
    case FaultAction::Reset:
      return "reset";
  }
  return "unknown";
}

json faultJson(const Fault& f) {
  return {{"id", f.id},
          {"method", f.method},
          {"path", f.path},
          {"action", faultActionName(f.action)},
          {"status", f.status},
          {"body", f.body},
          {"content_type", f.content_type},
          {"delay_ms", f.delay_ms},
          {"remaining", f.remaining}};
}

bool pathMatches(std::string_view pattern, std::string_view path) {
  auto pat = splitPath(pattern);
  auto segs = splitPath(path);
  // can[i][j]: the first i pattern segments match the first j path segments.
  std::vector<std::vector<char>> can(pat.size() + 1, std::vector<char>(segs.size() + 1, 0));
  // An empty pattern matches an empty path; every other entry builds on this one.
  can[0][0] = 1;
  for (size_t i = 1; i <= pat.size(); ++i) {
    bool any = pat[i - 1] == "**";
    for (size_t j = 0; j <= segs.size(); ++j) {
      if (any) {
        // "**" either covers no segment (the row above) or one more than before (the entry to the
        // left). With pattern a, **, d and path a, b, c, d, its row is true from a through c,
        // which lets the last d match.
        can[i][j] = can[i - 1][j] || (j > 0 && can[i][j - 1]);
      } else {
        can[i][j] = j > 0 && can[i - 1][j - 1] && segmentMatches(pat[i - 1], segs[j - 1]);
      }
    }
  }
  return can[pat.size()][segs.size()];
}

base::Result<Fault> Faults::add(const json& request) {
  Fault f;
  f.method = "*";
  FieldReader r(request, "fault");
  std::string action;
  r.read("method", f.method);
  r.require("path", f.path);
  r.require("action", action);
  r.read("times", f.remaining);
  // Read by hand, because Fault already defaults to 200 and the checks below must know whether a
  // status was given.
  int64_t status = 0;
  bool hasStatus = false;
  if (const json* v = r.child("status")) {
    hasStatus = true;
    if (!v->is_number_integer()) {
      r.fail("fault.status: expected an integer, got " + jsonKind(*v));
    } else {
      status = v->get<int64_t>();
    }
  }
  const json* body = r.child("body");
  bool hasContentType = r.read("content_type", f.content_type);
  r.read("delay_ms", f.delay_ms);
  if (auto st = r.finish(); !st) return base::fail(st.error());

  // take() compares methods exactly, so "post" is stored as "POST"; "*" is unchanged.
  std::transform(f.method.begin(), f.method.end(), f.method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  auto act = parseAction(action);
  if (!act) {
    return base::fail("fault.action: " + json(action).dump() +
                      " is not one of respond, delay, malformed_json, reset");
  }
  f.action = *act;
  if (f.path.empty() || f.path.front() != '/') return base::fail("fault.path: must start with /");
  if (f.path.starts_with("/_sandbox")) {
    return base::fail("fault.path: the control surface cannot be faulted");
  }
  // take() subtracts first and drops the fault at exactly 0, so a count starting at 0 would go
  // negative and stay armed.
  if (f.remaining < 1) return base::fail("fault.times: must be at least 1");
  if (f.delay_ms < 0 || f.delay_ms > kMaxDelayMs) {
    return base::fail("fault.delay_ms: must be between 0 and " + std::to_string(kMaxDelayMs));
  }
  bool answers = f.action == FaultAction::Respond || f.action == FaultAction::MalformedJson;
  if (!answers && (hasStatus || body || hasContentType)) {
    return base::fail("fault: status, body and content_type apply to respond and malformed_json");
  }
  if (f.action == FaultAction::Respond && !hasStatus) return base::fail("fault.status: required");
  if (f.action == FaultAction::Delay && f.delay_ms == 0) {
    return base::fail("fault.delay_ms: required for a delay");
  }
  // Checked at 64 bits, before the cast to int could cut off a large value.
  if (hasStatus && (status < 100 || status > 599)) {
    return base::fail("fault.status: must be an HTTP status between 100 and 599");
  }
  if (hasStatus) f.status = static_cast<int>(status);
  if (body) {
    // A JSON string is sent as its bare text, without quotes; other values are sent as serialized
    // JSON.
    f.body = body->is_string() ? body->get<std::string>() : body->dump();
  } else if (f.action == FaultAction::MalformedJson) {
    f.body = kMalformedBody;
  }

  std::lock_guard lock(mu_);
  f.id = "fault-" + std::to_string(next_++);
  armed_.push_back(f);
  return f;
}

std::optional<Fault> Faults::take(std::string_view method, std::string_view path) {
  std::lock_guard lock(mu_);
  for (auto it = armed_.begin(); it != armed_.end(); ++it) {
    if (it->method != "*" && it->method != method) continue;
    if (!pathMatches(it->path, path)) continue;
    // Copied first, since erase() invalidates the iterator. A fault with two uses returns
    // remaining 1, then 0 as it leaves the table.
    Fault used = *it;
    if (--it->remaining == 0) armed_.erase(it);
    used.remaining -= 1;
    return used;
  }
  return std::nullopt;
}

json Faults::list() const {
  std::lock_guard lock(mu_);
  json out = json::array();
  for (const Fault& f : armed_) out.push_back(faultJson(f));
  return out;
}

// The id counter is not reset, so ids from before a clear are not given out again.
size_t Faults::clear() {
  std::lock_guard lock(mu_);
  size_t n = armed_.size();
  armed_.clear();
  return n;
}

}  // namespace harbinet::sandbox
