// An in-process stand-in for the platform on 127.0.0.1 with a random port: every request
// is recorded as it arrived and answered by the reply the test set for "METHOD /path".
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace harbinet::keldra::testing {

// What the server saw of one request.
struct Seen {
  std::string method;
  std::string target;  // path and query exactly as sent
  std::string body;
  std::multimap<std::string, std::string, httplib::detail::ci> headers;

  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

// How an answer's body goes wrong after its status and headers went out whole.
enum class BodyBreak {
  kNone,
  kCut,    // half of the announced body, then the connection drops
  kStall,  // half of the announced body, then silence until release()
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  bool hold = false;  // wait until release() before answering
  BodyBreak bodyBreak = BodyBreak::kNone;
};

class FakePlatform {
 public:
  FakePlatform() {
    auto handle = [this](const httplib::Request& r, httplib::Response& w) { serve(r, w); };
    svr_.Get(".*", handle).Post(".*", handle).Put(".*", handle).Patch(".*", handle);
    svr_.Delete(".*", handle);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakePlatform() {
    release();
    svr_.stop();
    thread_.join();
  }
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The reply to "METHOD /path" (the path without its query); unset routes answer 599.
  void on(const std::string& route, Reply reply) {
    std::lock_guard lock(mu_);
    routes_[route] = std::move(reply);
  }
  // A reply computed per request, for answers that change.
  void on(const std::string& route, std::function<Reply(const Seen&)> fn) {
    std::lock_guard lock(mu_);
    dynamic_[route] = std::move(fn);
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits until a held request has arrived.
  bool waitForHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ > 0; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void serve(const httplib::Request& r, httplib::Response& w) {
    Seen s{r.method, r.target, r.body, {}};
    for (const auto& [k, v] : r.headers) {
      // The server's own notes about the connection, not headers that were sent.
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") {
        s.headers.emplace(k, v);
      }
    }
    const std::string route = r.method + " " + r.path;
    std::unique_lock lock(mu_);
    seen_.push_back(s);
    Reply reply{599, "no reply set for " + route, "text/plain"};
    if (auto it = dynamic_.find(route); it != dynamic_.end()) {
      auto fn = it->second;
      lock.unlock();
      reply = fn(s);
      lock.lock();
    } else if (auto it2 = routes_.find(route); it2 != routes_.end()) {
      reply = it2->second;
    }
    if (reply.hold) {
      ++held_;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
    }
    w.status = reply.status;
    if (reply.bodyBreak != BodyBreak::kNone) {
      breakBody(w, reply);
    } else if (!reply.body.empty()) {
      w.set_content(reply.body, reply.contentType.c_str());
    }
  }

  void breakBody(httplib::Response& w, const Reply& reply) {
    const std::string half = reply.body.substr(0, reply.body.size() / 2);
    const bool stall = reply.bodyBreak == BodyBreak::kStall;
    w.set_content_provider(reply.body.size(), reply.contentType,
                           [this, half, stall](size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset == 0) return sink.write(half.data(), half.size());
                             if (stall) {
                               std::unique_lock lock(mu_);
                               cv_.wait_for(lock, std::chrono::seconds(30),
                                            [&] { return released_; });
                             }
                             return false;  // drops the connection
                           });
  }

  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Reply> routes_;
  std::map<std::string, std::function<Reply(const Seen&)>> dynamic_;
  std::vector<Seen> seen_;
  int held_ = 0;
  bool released_ = false;
};

}  // namespace harbinet::keldra::testing
