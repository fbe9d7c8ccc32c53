#include "base/http.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace harbinet::base {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBearer = "Bearer s3cret-key";
constexpr size_t kBigDownSize = 7 << 20;
constexpr unsigned kBigDownSeed = 17;

// Several megabytes of every byte value, NUL included, in an order that a lost or repeated
// chunk would break.
std::string bytePattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * seed + i / 251) & 0xff);
  return s;
}

// What a server handler saw of one request.
struct Seen {
  std::string method;
  std::string path;
  std::string body;
  std::optional<std::string> authorization;
  std::optional<std::string> contentType;
  std::optional<std::string> trace;
  int remotePort = 0;
};

std::optional<std::string> headerOf(const httplib::Request& r, const char* name) {
  if (!r.has_header(name)) return std::nullopt;
  return r.get_header_value(name);
}

// An in-process server on 127.0.0.1 with a random port that records every request.
class TestServer {
 public:
  TestServer() : TestServer(std::make_unique<httplib::Server>(), "http") {}
  // An https server with a certificate that no certificate authority vouches for.
  static std::unique_ptr<TestServer> selfSigned() {
    const std::string dir = HARBINET_TEST_DATA "/http/";
    return std::unique_ptr<TestServer>(
        new TestServer(std::make_unique<httplib::SSLServer>((dir + "self_signed.crt").c_str(),
                                                            (dir + "self_signed.key").c_str()),
                       "https"));
  }
  ~TestServer() {
    svr.stop();
    thread_.join();
  }

  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return scheme_ + "://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }

  void record(const httplib::Request& r) {
    std::lock_guard lock(mu_);
    seen_.push_back({r.method, r.path, r.body, headerOf(r, "Authorization"),
                     headerOf(r, "Content-Type"), headerOf(r, "X-Trace"), r.remote_port});
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  httplib::Server& svr;

 private:
  TestServer(std::unique_ptr<httplib::Server> server, std::string scheme)
      : svr(*server), server_(std::move(server)), scheme_(std::move(scheme)) {
    port_ = svr.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so wait for it before anyone can stop.
    while (!svr.is_running()) std::this_thread::sleep_for(1ms);
  }

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// Holds handlers until the test opens it; counts the requests that reached it.
class Gate {
 public:
  void arriveAndWait() {
    std::unique_lock lock(mu_);
    ++arrivals_;
    cv_.notify_all();
    cv_.wait_for(lock, 30s, [&] { return open_; });
  }
  bool waitForArrival() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return arrivals_ > 0; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrivals_ = 0;
  bool open_ = false;
};

class HttpTest : public ::testing::Test {
 protected:
  HttpTest() {
    auto echo = [this](const httplib::Request& r, httplib::Response& w) {
      a.record(r);
      w.status = 201;
      w.set_header("X-Echo-Method", r.method);
      w.set_content("got:" + r.body, "text/plain");
    };
    a.svr.Get("/echo", echo).Post("/echo", echo).Put("/echo", echo).Patch("/echo", echo);
    a.svr.Delete("/echo", echo);
    a.svr.Get("/status/(\\d+)", [](const httplib::Request& r, httplib::Response& w) {
      w.status = std::stoi(r.matches[1]);
      if (w.status != 204) w.set_content("status body " + std::string(r.matches[1]), "text/html");
    });
    a.svr.Get("/slow", [this](const httplib::Request& r, httplib::Response& w) {
      a.record(r);
      gate.arriveAndWait();
      w.set_content("late", "text/plain");
    });
    auto landOnA = [this](const httplib::Request& r, httplib::Response& w) {
      a.record(r);
      w.set_content("landed on a", "text/plain");
    };
    a.svr.Get("/landing", landOnA).Put("/landing", landOnA);
    a.svr.Put("/moved", [](const httplib::Request&, httplib::Response& w) {
      w.set_redirect("/landing", 302);
    });
    a.svr.Post("/see-other", [](const httplib::Request&, httplib::Response& w) {
      w.set_redirect("/landing", 303);
    });
    b.svr.Get("/landing", [this](const httplib::Request& r, httplib::Response& w) {
      b.record(r);
      w.set_content("landed on b", "text/plain");
    });
    a.svr.Post("/big", [this](const httplib::Request& r, httplib::Response& w) {
      a.record(r);
      w.set_content(bytePattern(kBigDownSize, kBigDownSeed), "application/octet-stream");
    });
    a.svr.Get("/same-host",
              [](const httplib::Request&, httplib::Response& w) { w.set_redirect("/landing"); });
    a.svr.Get("/other-host", [this](const httplib::Request&, httplib::Response& w) {
      w.set_redirect(b.url("/landing", "localhost"));
    });
    a.svr.Get("/to-ftp", [](const httplib::Request&, httplib::Response& w) {
      w.set_redirect("ftp://127.0.0.1:1/x");  // a scheme curl would otherwise follow
    });
    a.svr.Get("/loop", [this](const httplib::Request& r, httplib::Response& w) {
      a.record(r);
      w.set_redirect("/loop");
    });
  }
  ~HttpTest() override { gate.open(); }

  Result<HttpResponse> get(const std::string& url, HttpHeaders headers = {}) {
    return client.send(Context::background(), {"GET", url, std::move(headers)});
  }

  Gate gate;
  TestServer a;
  TestServer b;
  HttpClient client;
};

TEST_F(HttpTest, MethodsCarryBodyAndHeadersBothWays) {
  struct Case {
    std::string method;
    std::string body;
    std::optional<std::string> contentType;
  };
  const Case cases[] = {
      {"GET", "", std::nullopt},
      {"POST", R"({"a":1})", "application/json"},
      {"POST", "", std::nullopt},  // no form content type invented for the caller
      {"PUT", "put body", std::nullopt},
      {"PATCH", std::string("nul\0inside", 10), "application/octet-stream"},
      {"DELETE", "gone", "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    HttpHeaders headers = {{"Authorization", kBearer}, {"X-Trace", "t-" + c.method}};
    if (c.contentType) headers.push_back({"Content-Type", *c.contentType});
    size_t before = a.seen().size();

    auto res = client.send(Context::background(), {c.method, a.url("/echo"), headers, c.body});

    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, "got:" + c.body);
    EXPECT_EQ(res->header("x-echo-method"), c.method);
    EXPECT_EQ(res->header("CONTENT-TYPE"), "text/plain");
    EXPECT_EQ(res->header("X-Not-Sent"), std::nullopt);
    auto seen = a.seen();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, c.method);
    EXPECT_EQ(seen.back().body, c.body);
    EXPECT_EQ(seen.back().authorization, kBearer);
    EXPECT_EQ(seen.back().trace, "t-" + c.method);
    EXPECT_EQ(seen.back().contentType, c.contentType);
  }
}

TEST_F(HttpTest, EveryStatusIsAResponse) {
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {
      {200, "status body 200"}, {204, ""}, {404, "status body 404"}, {500, "status body 500"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto res = get(a.url("/status/" + std::to_string(c.status)));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
  }
}

TEST_F(HttpTest, TimeOutsEndWithDeadlineExceeded) {
  struct Case {
    std::string name;
    Duration clientTimeout;
    std::optional<Duration> requestTimeout;
    std::optional<Duration> contextTimeout;
    std::string text;
  };
  const Case cases[] = {
      {"client default", 150ms, std::nullopt, std::nullopt, "request timed out after 150ms"},
      {"request overrides client", 1h, 150ms, std::nullopt, "request timed out after 150ms"},
      {"context deadline", Duration::zero(), std::nullopt, 150ms, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient timed({.timeout = c.clientTimeout});
    auto [ctx, cancel] = c.contextTimeout ? with_timeout(Context::background(), *c.contextTimeout)
                                          : with_cancel(Context::background());

    HttpRequest req("GET", a.url("/slow"));
    req.timeout = c.requestTimeout;
    auto res = timed.send(ctx, req);

    ASSERT_FALSE(res);
    EXPECT_TRUE(is(res.error(), ErrDeadlineExceeded)) << res.error().message();
    EXPECT_FALSE(is(res.error(), ErrCanceled));
    EXPECT_EQ(res.error().message().rfind("Get \"" + a.url("/slow") + "\": ", 0), 0u)
        << res.error().message();
    EXPECT_NE(res.error().message().find(c.text), std::string::npos) << res.error().message();
    cancel();
  }
}

TEST_F(HttpTest, CancelEndsATransferWaitingOnTheServer) {
  // A fresh connection leaves curl with a short timer of its own (happy eyeballs) that
  // would mask a missing wake-up; a reused one leaves only the one-hour time-out.
  ASSERT_TRUE(get(a.url("/landing")));
  auto [ctx, cancel] = with_cancel(Context::background());
  auto call = std::async(std::launch::async, [&, ctx = ctx] {
    HttpRequest req("GET", a.url("/slow?token=s3cret"), {{"Authorization", kBearer}});
    req.timeout = 1h;
    return client.send(ctx, req);
  });
  ASSERT_TRUE(gate.waitForArrival());

  cancel();

  // Without a wake-up the call would sit in its poll until the next safety tick (1s).
  ASSERT_EQ(call.wait_for(500ms), std::future_status::ready);
  auto res = call.get();
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), ErrCanceled));
  EXPECT_EQ(res.error().message(), "Get \"" + a.url("/slow") + "\": context canceled");
}

TEST_F(HttpTest, EndedContextSendsNothing) {
  auto [ctx, cancel] = with_cancel(Context::background());
  cancel();
  auto res = client.send(ctx, {"GET", a.url("/echo")});
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), ErrCanceled));
  EXPECT_TRUE(a.seen().empty());
}

TEST_F(HttpTest, FailuresNameMethodAndUrlButNoSecrets) {
  struct Case {
    std::string name;
    HttpRequest req;
    std::string text;  // the whole message when exact, else a part of it
    bool exact;
  };
  const HttpHeaders auth = {{"Authorization", kBearer}};
  const Case cases[] = {
      {"connection refused",
       {"GET", "http://127.0.0.1:1/api/me?key=s3cret", auth},
       R"(Get "http://127.0.0.1:1/api/me": connection refused)",
       true},
      {"password in the URL",
       {"POST", "http://agent:s3cret@127.0.0.1:1/x#s3cret", auth},
       R"(Post "http://agent:xxxxx@127.0.0.1:1/x": connection refused)",
       true},
      {"scheme other than http",
       {"GET", "ftp://127.0.0.1:1/x", auth},
       R"(protocol "ftp" not supported)",
       false},
      {"redirect to ftp",
       {"GET", a.url("/to-ftp"), auth},
       R"(protocol "ftp" not supported)",
       false},
      {"header value with a line break",
       {"GET", a.url("/echo"), {{"Authorization", "Bearer s3cret\r\nX-Evil: 1"}}},
       R"(invalid header field value for "Authorization")",
       false},
      {"header name with a blank",
       {"GET", a.url("/echo"), {{"Bad Name", "v"}}},
       R"(invalid header field name "Bad Name")",
       false},
      {"method with a blank", {"GET X", a.url("/echo")}, "invalid method", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.send(Context::background(), c.req);
    ASSERT_FALSE(res);
    const std::string& msg = res.error().message();
    if (c.exact) {
      EXPECT_EQ(msg, c.text);
    } else {
      EXPECT_NE(msg.find(c.text), std::string::npos) << msg;
    }
    EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
    EXPECT_FALSE(is_canceled(res.error()));
  }
  EXPECT_TRUE(a.seen().empty());  // refused headers never reach the server
}

TEST_F(HttpTest, AuthorizationStaysOnTheSameHostAcrossRedirects) {
  struct Case {
    std::string path;
    TestServer* landing;
    std::string body;
    bool keepsAuthorization;
  };
  const Case cases[] = {
      {"/same-host", &a, "landed on a", true},
      {"/other-host", &b, "landed on b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    size_t before = c.landing->seen().size();

    auto res = get(a.url(c.path), {{"Authorization", kBearer}, {"X-Trace", "t1"}});

    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.body);
    auto seen = c.landing->seen();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().trace, "t1");  // other headers follow the redirect
    EXPECT_EQ(seen.back().authorization,
              c.keepsAuthorization ? std::optional<std::string>(kBearer) : std::nullopt);
  }
}

TEST_F(HttpTest, RedirectedRequestsStayWhole) {
  struct Case {
    std::string method;
    std::string path;
    std::string landedMethod;
    std::string landedBody;
  };
  const Case cases[] = {
      {"POST", "/see-other", "GET", ""},    // "see other" asks for a GET of the new place
      {"PUT", "/moved", "PUT", "payload"},  // never a PUT stripped of its content
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    size_t before = a.seen().size();

    auto res = client.send(Context::background(), {c.method, a.url(c.path), {}, "payload"});

    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    auto seen = a.seen();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, c.landedMethod);
    EXPECT_EQ(seen.back().body, c.landedBody);
  }
}

TEST_F(HttpTest, RefusesAnUntrustedCertificate) {
  auto tls = TestServer::selfSigned();
  tls->svr.Get("/secret", [&](const httplib::Request& r, httplib::Response& w) {
    tls->record(r);
    w.set_content("should not be read", "text/plain");
  });

  auto res = get(tls->url("/secret"), {{"Authorization", kBearer}});

  ASSERT_FALSE(res);
  const std::string& msg = res.error().message();
  EXPECT_EQ(msg.rfind("Get \"" + tls->url("/secret") + "\": ", 0), 0u) << msg;
  EXPECT_NE(msg.find("certificate"), std::string::npos) << msg;
  EXPECT_TRUE(tls->seen().empty());  // nothing, the bearer least of all, went over the wire
}

TEST_F(HttpTest, StopsAfterTenRedirects) {
  auto res = get(a.url("/loop"));
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message().find("redirects"), std::string::npos) << res.error().message();
  EXPECT_EQ(a.seen().size(), 11u);  // the request and ten redirects
}

TEST_F(HttpTest, LargeBodiesTravelWhole) {
  const std::string up = bytePattern(6 << 20, 31);
  const std::string down = bytePattern(kBigDownSize, kBigDownSeed);

  HttpRequest req("POST", a.url("/big"), {}, up);
  req.timeout = 60s;
  auto res = client.send(Context::background(), req);

  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), down.size());
  EXPECT_TRUE(res->body == down);
  ASSERT_EQ(a.seen().size(), 1u);
  EXPECT_EQ(a.seen()[0].body.size(), up.size());
  EXPECT_TRUE(a.seen()[0].body == up);
}

TEST_F(HttpTest, SequentialRequestsReuseTheConnection) {
  ASSERT_TRUE(get(a.url("/landing")));
  ASSERT_TRUE(get(a.url("/landing")));
  auto seen = a.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].remotePort, seen[1].remotePort);
}

TEST_F(HttpTest, OneClientServesManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::future<int>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&, t] {
      int ok = 0;
      for (int i = 0; i < kEach; ++i) {
        std::string body = std::to_string(t) + "/" + std::to_string(i);
        auto res = client.send(Context::background(), {"POST", a.url("/echo"), {}, body});
        if (res && res->status == 201 && res->body == "got:" + body) ++ok;
      }
      return ok;
    }));
  }
  for (auto& w : workers) EXPECT_EQ(w.get(), kEach);
  EXPECT_EQ(a.seen().size(), size_t{kThreads * kEach});
}


// A server that answers the first request on a connection and keeps the connection open,
// then drops the first POST it reads without a word: the state a keep-alive connection is
// in when the server went away between two requests.
class DroppingServer {
 public:
  DroppingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DroppingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    for (std::thread& t : connections_) t.join();
    for (int c : clients_) ::close(c);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  int posts() const { return posts_.load(); }

 private:
  // Reads one request head and its Content-Length body; false when the peer went away.
  static bool readRequest(int c, std::string& method) {
    std::string data;
    char buf[4096];
    size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    method = data.substr(0, data.find(' '));
    size_t want = 0;
    if (auto at = data.find("Content-Length: "); at != std::string::npos && at < headEnd) {
      want = std::stoul(data.substr(at + 16));
    }
    while (data.size() < headEnd + 4 + want) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Each connection gets its own thread: the client keeps an idle connection open while it
  // opens another, so one serving thread would wait on the idle one forever.
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      clients_.push_back(c);
      connections_.emplace_back([this, c] { answer(c); });
    }
  }

  // The first POST seen on any connection is read and then dropped without an answer.
  void answer(int c) {
    std::string method;
    while (readRequest(c, method)) {
      if (method == "POST") ++posts_;
      if (method == "POST" && !dropped_.exchange(true)) break;
      const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      if (::write(c, ok.data(), ok.size()) < 0) break;
    }
    ::shutdown(c, SHUT_RDWR);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> posts_{0};
  std::atomic<bool> dropped_{false};
  std::mutex mu_;
  std::vector<int> clients_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

// curl resends a request whose reused connection died before any answer; for a POST the
// server may already have acted on the first copy, so a POST never rides a reused
// connection and a lost answer is the caller's error, not a silent second request.
TEST(HttpResend, APostIsNeverSentTwice) {
  DroppingServer server;
  HttpClient client;
  ASSERT_TRUE(client.send(Context::background(), {"GET", server.url()}));
  auto res = client.send(Context::background(), {"POST", server.url(), {}, "{}"});
  EXPECT_FALSE(res.has_value());
  EXPECT_EQ(server.posts(), 1);
}

}  // namespace
}  // namespace harbinet::base
