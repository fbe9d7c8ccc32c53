// Websocket connections on Boost.Beast, plain or over OpenSSL. Each connection has an
// io_context of its own that runs on the task that dials and then listens, so that reads,
// writes, pings and timers of one connection never run at the same time; other tasks
// only queue writes and ask for the close.
#include "events/connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/duration.h"
#include "base/text.h"
#include "base/url.h"

namespace harbinet::events {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

base::Error errorOf(const error_code& ec) { return base::Error(ec.message()); }

// Decides two things for a host: whether endpointsOf skips the lookup, and whether tlsHandshake
// checks the certificate against an address or a name.
bool isIPAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

using LookupFn = std::function<base::Result<std::vector<std::string>>(const std::string&)>;

// Blocks for as long as getaddrinfo does, so endpointsOf runs it through abandonableLookup.
// Addresses come back as text in the resolver's order, which is the order connect tries them in,
// with repeats dropped.
base::Result<std::vector<std::string>> systemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return base::fail(gai_strerror(rc));
  }
  std::vector<std::string> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* where = a->ai_family == AF_INET6
                            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
    if (inet_ntop(a->ai_family, where, text, sizeof text) == nullptr) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  freeaddrinfo(found);
  if (out.empty()) return base::fail("no addresses");
  return out;
}

// Runs the lookup on a thread of its own and waits for its answer until ctx ends or the
// deadline passes. A lookup still running then is left to finish by itself (getaddrinfo
// cannot be interrupted), so a hanging name service never holds up a dial or a shutdown.
base::Result<std::vector<std::string>> abandonableLookup(
    const base::Context& ctx, const std::string& host,
    std::chrono::steady_clock::time_point deadline, const LookupFn& lookup) {
  // Shared by the lookup thread, the cancel hook and the waiting caller. The thread holds its own
  // reference, because it may still write its result after the caller has given up and returned.
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<std::vector<std::string>>> result;
  };
  auto answer = std::make_shared<Answer>();
  std::thread([answer, host, lookup] {
    auto result = lookup(host);
    std::lock_guard lock(answer->mu);
    answer->result = std::move(result);
    answer->cv.notify_all();
  }).detach();
  // Taking the mutex keeps a cancel from falling between the waiter's test of ctx.done() and its
  // going to sleep, where the notification would be lost and the wait would last until the
  // deadline.
  auto hook = ctx.on_cancel([answer] {
    std::lock_guard lock(answer->mu);
    answer->cv.notify_all();
  });
  std::unique_lock lock(answer->mu);
  answer->cv.wait_until(lock, deadline, [&] { return answer->result.has_value() || ctx.done(); });
  // An answer that is there wins, even if the context ended or the deadline passed at the same
  // moment.
  if (answer->result) return std::move(*answer->result);
  if (ctx.done()) return base::fail(*ctx.err());
  return base::fail("no answer from the name service in time");
}

// Where a ws or wss URL leads.
struct Target {
  bool tls = false;
  std::string hostname;  // for the resolver and the certificate check
  std::string port;
  std::string hostHeader;  // host and port as written
  std::string resource;    // path and query
};

// Splits the URL into what the resolver, the certificate check and the upgrade request each need.
// Without a port, wss gives "443" and ws gives "80". An empty path becomes "/", as a request line
// needs one, so an empty path with the query a=1 gives the resource "/?a=1".
base::Result<Target> targetOf(std::string_view raw) {
  auto u = base::parse_url(raw);
  if (!u) return base::fail(u.error());
  if (u->scheme != "ws" && u->scheme != "wss") {
    return base::fail("unsupported scheme " + base::quote(u->scheme) + " (want ws or wss)");
  }
  if (u->hostname().empty()) return base::fail("the URL names no host");
  Target t;
  t.tls = u->scheme == "wss";
  t.hostname = u->hostname();
  t.port = u->port().empty() ? (t.tls ? "443" : "80") : u->port();
  t.hostHeader = u->host;
  t.resource = u->escaped_path();
  if (t.resource.empty()) t.resource = "/";
  if (!u->raw_query.empty() || u->force_query) t.resource += "?" + u->raw_query;
  return t;
}

// The TLS settings of a wss connection: peers are always verified, against the system's
// roots and any extra ones given.
base::Result<ssl::context> tlsContext(const std::string& extraRoots) {
  // The Asio calls below throw, for instance on extra roots that are not valid PEM; the catch
  // turns that into an ordinary error result for Dial.
  try {
    ssl::context ctx(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    ctx.set_default_verify_paths();
    if (!extraRoots.empty()) ctx.add_certificate_authority(asio::buffer(extraRoots));
    ctx.set_verify_mode(ssl::verify_peer);
    return ctx;
  } catch (const boost::system::system_error& e) {
    return base::fail("setting up TLS: " + std::string(e.what()));
  }
}

template <class WS>
constexpr bool kTls = std::is_same_v<WS, TlsStream>;

// Holds what the stream is built from, so that it is constructed before the stream and
// destroyed after it.
struct IoBase {
  explicit IoBase(std::optional<ssl::context> tlsCtx) : tls(std::move(tlsCtx)) {}
  // The hint of 1 says that one thread runs the context; posting to it and stopping it from other
  // threads stays allowed.
  asio::io_context ioc{1};
  std::optional<ssl::context> tls;
};

// One connection over a plain or a TLS stream. dial runs the io_context until the upgrade is done,
// Listen runs it again for the connection's life, and abandon runs it a last time to drain it. The
// handlers capture a bare this, so none may be left to run once the session is gone.
template <class WS>
class Session final : public Connection, private IoBase {
 public:
  Session(Target target, std::optional<ssl::context> tlsCtx)
      : IoBase(std::move(tlsCtx)),
        target_(std::move(target)),
        ws_(makeStream()),
        keepalive_(ioc),
        pongTimer_(ioc) {}

  ~Session() override = default;

  // Looks the host up, then starts a chain of handlers (connect, TLS for wss, upgrade) and runs
  // them until the chain ends, the deadline passes or ctx stops the run. On failure the most
  // specific reason wins: a recorded step error, then the context's error, then the time-out.
  base::Status dial(const base::Context& ctx, const DialOptions& options) {
    {
      // Lives only in this block, so that a later cancel cannot stop the draining run in abandon.
      // A cancel that lands before run_until leaves the io_context stopped, and the run then
      // returns at once.
      auto hook = ctx.on_cancel([this] { ioc.stop(); });
      ws_.set_option(websocket::stream_base::decorator(
          [bearer = options.bearer](websocket::request_type& req) {
            req.set(beast::http::field::authorization, "Bearer " + bearer);
          }));
      ws_.read_message_max(kReadLimit);
      // Each message goes out as a single frame, with the text opcode set below.
      ws_.auto_fragment(false);
      ws_.text(true);
      // One budget for all steps: with 30 s allowed, a lookup that takes 10 s leaves 20 s for
      // connecting, TLS and the upgrade.
      const auto deadline = std::chrono::steady_clock::now() + options.handshakeTimeout;
      auto found = endpointsOf(ctx, deadline, options.lookup);
      if (!found) {
        dialError_ = base::wrap("resolving " + target_.hostname, found.error());
      } else {
        connect(*found);
        ioc.run_until(deadline);
      }
    }
    if (dialed_) return {};
    // Copied before abandon, whose aborted handlers record an error of their own in dialError_.
    // Read afterwards, a time-out or a cancel would show up as an aborted operation.
    std::optional<base::Error> why = dialError_;
    abandon();
    if (why) return base::fail(*why);
    if (ctx.done()) return base::fail(*ctx.err());
    return base::fail("no answer within " + base::format_duration(options.handshakeTimeout));
  }

  void Send(std::string text, std::function<void(base::Status)> done) override {
    {
      // The test and the push share one lock with abandon's setting of closed_, so a message is
      // either queued in time for abandon to fail it or refused here; its done is never lost.
      // Posting under the lock also puts the pump ahead of abandon's drain.
      std::lock_guard lock(writeMu_);
      if (!closed_) {
        queue_.push_back({std::move(text), std::move(done)});
        asio::post(ioc, [this] { pump(); });
        return;
      }
    }
    // Called without the lock, so that done may itself call Send.
    if (done) done(base::fail(closedError()));
  }

  base::Status Listen(const base::Context& ctx, ListenOptions options) override {
    opts_ = std::move(options);
    auto hook = ctx.on_cancel([this, ctx] { Close(*ctx.err()); });
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) pongArrived();
    });
    // dial's run left the io_context stopped, and run would return at once without this. It also
    // wipes out the stop of a Close that came earlier, so the reason is tested after it: Close
    // stores the reason before it stops, and a Close not seen by that test stops the run below
    // instead.
    ioc.restart();
    if (!reason()) {
      asio::post(ioc, [this] {
        // A close that came before this ran leaves it to abandon(), which must not start
        // a keepalive wait that would hold the connection open for a whole interval.
        if (isClosed()) return;
        // Pongs are only noticed while a read is pending, so the read loop starts before the
        // keepalive.
        read();
        armKeepalive();
        pump();
      });
      ioc.run();
    }
    // Unhooked before the drain, because a cancel calls Close, whose stop would cut the drain
    // short.
    hook.reset();
    abandon();
    // A reason given to Close goes before the read error, which by now may be no more than the
    // abort caused by abandon.
    if (auto why = reason()) return base::fail(*why);
    return base::fail(base::wrap("read", readError_.value_or(base::Error("connection closed"))));
  }

  // Only records the reason and stops the loop. The stream belongs to the listening task, so the
  // socket is left to abandon, which Listen calls once its run returns.
  void Close(base::Error reason) override {
    {
      std::lock_guard lock(writeMu_);
      if (!reason_) reason_ = std::move(reason);
    }
    ioc.stop();
  }

 private:
  struct Pending {
    std::string text;
    std::function<void(base::Status)> done;
  };

  WS makeStream() {
    // The TLS stream is built from the context held in IoBase, so tls must be set for a TlsStream;
    // Connection::Dial sees to that.
    if constexpr (kTls<WS>) {
      return WS(ioc, *tls);
    } else {
      return WS(ioc);
    }
  }

  // Ends the current run of the io_context; not while abandon() lets aborted operations
  // finish, which must run to the end.
  void halt() {
    if (!draining_) ioc.stop();
  }

  void dialFailed(const std::string& step, const error_code& ec) {
    if (!dialError_) dialError_ = base::wrap(step, errorOf(ec));
    halt();
  }

  base::Result<std::vector<tcp::endpoint>> endpointsOf(
      const base::Context& ctx, std::chrono::steady_clock::time_point deadline,
      const LookupFn& lookup) {
    unsigned short port = 0;
    const std::string& p = target_.port;
    // Reading into an unsigned short rejects "65536" as out of range, and the test of the end
    // pointer rejects "80x".
    if (auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
        ec != std::errc() || end != p.data() + p.size()) {
      return base::fail("bad port " + base::quote(p));
    }
    std::vector<std::string> addresses;
    if (isIPAddress(target_.hostname)) {
      addresses.push_back(target_.hostname);
    } else {
      auto looked = abandonableLookup(ctx, target_.hostname, deadline,
                                      lookup ? lookup : LookupFn(systemLookup));
      if (!looked) return base::fail(looked.error());
      addresses = std::move(*looked);
    }
    std::vector<tcp::endpoint> out;
    for (const std::string& a : addresses) {
      error_code ec;
      auto address = asio::ip::make_address(a, ec);
      // An address that does not parse is skipped; the dial fails only when none is left.
      if (!ec) out.emplace_back(address, port);
    }
    if (out.empty()) return base::fail("no usable address");
    return out;
  }

  void connect(const std::vector<tcp::endpoint>& found) {
    // Tries the endpoints in order until one accepts; an error arrives only after all have failed.
    beast::get_lowest_layer(ws_).async_connect(found, [this](error_code ec, tcp::endpoint) {
      if (ec) return dialFailed("connecting to " + target_.hostHeader, ec);
      // Must be decided at compile time: a plain stream has no TLS layer, so tlsHandshake would
      // not compile for it.
      if constexpr (kTls<WS>) {
        tlsHandshake();
      } else {
        upgrade();
      }
    });
  }

  // The context's verify mode covers the certificate chain only. The host that the certificate
  // must name is set here, before the handshake, and the dial fails if it cannot be set.
  void tlsHandshake() {
    SSL* ssl = ws_.next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A wildcard must stand for a whole label: "*.example.com" can match, "f*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool named = false;
    // An address is checked against the certificate's IP entries and sent without SNI, which
    // carries only names.
    if (isIPAddress(target_.hostname)) {
      named = X509_VERIFY_PARAM_set1_ip_asc(param, target_.hostname.c_str()) == 1;
    } else {
      named = SSL_set_tlsext_host_name(ssl, target_.hostname.c_str()) == 1 &&
              X509_VERIFY_PARAM_set1_host(param, target_.hostname.c_str(), 0) == 1;
    }
    if (!named) {
      dialError_ = base::Error("TLS: cannot check the certificate against " + target_.hostname);
      halt();
      return;
    }
    ws_.next_layer().async_handshake(ssl::stream_base::client, [this](error_code ec) {
      if (ec) return dialFailed("TLS handshake", ec);
      upgrade();
    });
  }

  void upgrade() {
    ws_.async_handshake(upgradeAnswer_, target_.hostHeader, target_.resource,
                        [this](error_code ec) {
                          // The server answered with something other than a switch to websocket,
                          // such as 401; its status says more than the library's error text. The
                          // answer is a member because it must outlive the asynchronous call.
                          if (ec == websocket::error::upgrade_declined) {
                            dialError_ = base::Error("websocket handshake: the server answered " +
                                                     std::to_string(upgradeAnswer_.result_int()) +
                                                     " " + std::string(upgradeAnswer_.reason()));
                            halt();
                            return;
                          }
                          if (ec) return dialFailed("websocket handshake", ec);
                          // Nothing further is started, so the io_context runs out of work and
                          // dial's run_until returns before the deadline.
                          dialed_ = true;
                        });
  }

  // Reads one whole message, hands it on and starts the next read, so exactly one read is pending.
  // onMessage runs inside this loop: while it works, no write, pong or timer of the connection is
  // handled.
  void read() {
    ws_.async_read(buffer_, [this](error_code ec, size_t) {
      if (ec) {
        if (!readError_) readError_ = errorOf(ec);
        halt();
        return;
      }
      std::string text = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      if (opts_.onMessage) opts_.onMessage(text);
      read();
    });
  }

  // Starts the next write unless one is under way, as the stream allows only one at a time. With A
  // and B queued, the first call moves A to writing_, the call posted for B returns at once, and
  // A's completion calls pump again to send B.
  void pump() {
    Pending* next = nullptr;
    {
      std::lock_guard lock(writeMu_);
      if (writing_ || queue_.empty() || closed_) return;
      writing_.emplace(std::move(queue_.front()));
      queue_.pop_front();
      // Stays valid without the lock, because writing_ is reset only on the task that runs the
      // io_context. The text must stay in place until the write completes.
      next = &*writing_;
    }
    ws_.async_write(asio::buffer(next->text), [this](error_code ec, size_t) {
      std::function<void(base::Status)> done;
      std::optional<base::Error> failed;
      {
        std::lock_guard lock(writeMu_);
        if (writing_) done = std::move(writing_->done);
        writing_.reset();
        // During abandon's drain the write ends as aborted; the sender gets the reason given to
        // Close instead, if there is one.
        if (ec) failed = closed_ ? reason_.value_or(errorOf(ec)) : errorOf(ec);
      }
      if (done) done(failed ? base::Status(base::fail(*failed)) : base::Status());
      pump();
    });
  }

  // One round is wait, ping, pong, and pongArrived starts the next, so the interval counts from
  // the pong. With 120 s and a pong after 1 s, pings go out at 120 s and 241 s; with no pong and a
  // 30 s limit, the connection closes at 150 s.
  void armKeepalive() {
    if (opts_.keepaliveInterval <= base::Duration::zero() || isClosed()) return;
    keepalive_.expires_after(opts_.keepaliveInterval);
    keepalive_.async_wait([this](error_code ec) {
      if (ec) return;
      awaitingPong_ = true;
      pongTimer_.expires_after(opts_.pongTimeout);
      pongTimer_.async_wait([this](error_code ec) {
        // Cancelling a timer does not call back an expiry that is already queued, so the flag
        // decides whether the pong is really overdue.
        if (ec || !awaitingPong_) return;
        pingFailed(base::Error("no pong within " + base::format_duration(opts_.pongTimeout)));
      });
      ws_.async_ping({}, [this](error_code ec) {
        // An aborted ping comes from the connection being torn down, which is no failure of the
        // peer to report.
        if (ec && ec != asio::error::operation_aborted) pingFailed(errorOf(ec));
      });
    });
  }

  // Pongs are not matched to pings by payload: the first one after a ping answers it. One that
  // nobody awaits is ignored, or it would push the next ping back.
  void pongArrived() {
    if (!awaitingPong_) return;
    awaitingPong_ = false;
    pongTimer_.cancel();
    if (opts_.onKeepalive) opts_.onKeepalive();
    armKeepalive();
  }

  // Clearing the flag makes a pong timer still running after a failed ping do nothing, so the
  // failure is reported once.
  void pingFailed(const base::Error& err) {
    awaitingPong_ = false;
    if (opts_.onPingFailed) opts_.onPingFailed(err);
    Close(base::wrap("keepalive ping failed", err));
  }

  bool isClosed() {
    std::lock_guard lock(writeMu_);
    return closed_;
  }

  std::optional<base::Error> reason() {
    std::lock_guard lock(writeMu_);
    return reason_;
  }

  base::Error closedError() {
    std::lock_guard lock(writeMu_);
    return reason_.value_or(base::Error("connection closed"));
  }

  // Drops the connection without a closing handshake, lets every operation still pending
  // finish as aborted, and fails the writes that never went out.
  void abandon() {
    {
      std::lock_guard lock(writeMu_);
      // Set before the drain: from here Send refuses, pump starts no write and armKeepalive no
      // timer, so the run below can come to an end.
      closed_ = true;
    }
    error_code ignored;
    keepalive_.cancel();
    pongTimer_.cancel();
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
    // The aborted handlers call halt, which would otherwise stop the run before the others had
    // finished.
    draining_ = true;
    ioc.restart();
    // Returns once no operation is left, which is what makes it possible to destroy the session
    // afterwards.
    ioc.run();
    std::deque<Pending> unsent;
    {
      std::lock_guard lock(writeMu_);
      unsent = std::move(queue_);
      if (writing_) unsent.push_back(std::move(*writing_));
      writing_.reset();
    }
    base::Error why = closedError();
    // The lock is released by now: a done that calls Send again is refused at once instead of
    // locking writeMu_ twice.
    for (Pending& p : unsent) {
      if (p.done) p.done(base::fail(why));
    }
  }

  Target target_;
  WS ws_;
  asio::steady_timer keepalive_;
  asio::steady_timer pongTimer_;
  websocket::response_type upgradeAnswer_;
  beast::flat_buffer buffer_;
  ListenOptions opts_;
  // The fields from here to readError_ are touched only on the task that dials and listens, so
  // they need no lock.
  bool dialed_ = false;
  bool awaitingPong_ = false;
  bool draining_ = false;
  std::optional<base::Error> dialError_;
  std::optional<base::Error> readError_;

  std::mutex writeMu_;  // guards the members below; never held across a callback
  // Set by abandon alone. After a Close but before abandon, reason_ is set while this is still
  // false; messages sent in between are queued and then failed with that reason.
  bool closed_ = false;
  std::optional<base::Error> reason_;
  std::deque<Pending> queue_;
  std::optional<Pending> writing_;
};

// The session is handed out only after a successful dial; after a failed one, dial has already
// drained it and it is dropped here.
template <class WS>
base::Result<std::shared_ptr<Connection>> dialWith(const base::Context& ctx,
                                                   const DialOptions& options, Target target,
                                                   std::optional<ssl::context> tls) {
  auto session = std::make_shared<Session<WS>>(std::move(target), std::move(tls));
  if (auto st = session->dial(ctx, options); !st) return base::fail(st.error());
  return std::shared_ptr<Connection>(std::move(session));
}

}  // namespace

base::Result<std::shared_ptr<Connection>> Connection::Dial(const base::Context& ctx,
                                                           const DialOptions& options) {
  // A context that has already ended costs no lookup and no thread.
  if (auto st = ctx.check(); !st) return base::fail(st.error());
  auto target = targetOf(options.url);
  if (!target) return base::fail(target.error());
  if (!target->tls) return dialWith<PlainStream>(ctx, options, std::move(*target), std::nullopt);
  auto tls = tlsContext(options.extraRootCertificates);
  if (!tls) return base::fail(tls.error());
  return dialWith<TlsStream>(ctx, options, std::move(*target), std::move(*tls));
}

}  // namespace harbinet::events
