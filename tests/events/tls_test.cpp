// wss: the client verifies the platform's certificate. The test makes its own authority
// with openssl and serves the stream over TLS from a small in-process server.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "events/client.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace harbinet::events {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A self-signed certificate for 127.0.0.1, made for this test.
struct TestCertificate {
  // Two paths for the server to load, and the certificate's text for a client to trust; pem stays
  // empty when the file could not be read.
  std::string certFile, keyFile, pem;
};

// The name becomes both the file name and the common name, so two certificates in one directory
// need different names.
TestCertificate makeCertificate(const testing::TempDir& dir, const std::string& name) {
  TestCertificate c{dir.sub(name + ".crt"), dir.sub(name + ".key"), ""};
  base::Command cmd{
      .program = "openssl",
      .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
               "-nodes", "-days", "1", "-subj", "/CN=" + name, "-addext",
               "subjectAltName=IP:127.0.0.1", "-keyout", c.keyFile, "-out", c.certFile}};
  base::ProcessOutcome out = base::run_process(base::Context::background(), cmd);
  EXPECT_FALSE(out.error) << out.error->message() << "\n" << out.stderr_tail;
  auto pem = base::read_file(c.certFile);
  EXPECT_TRUE(pem) << pem.error().message();
  if (pem) c.pem = *pem;
  return c;
}

// Serves the event stream over TLS on 127.0.0.1: takes the upgrade, reads the subscribe
// message, sends one poll request for agent-1, then reads until the client goes.
class TlsStreamServer {
 public:
  // The socket listens before the constructor returns, so a client may connect at once. The thread
  // starts last, because serve uses the certificate and the acceptor.
  explicit TlsStreamServer(const TestCertificate& cert) {
    tls_.use_certificate_chain_file(cert.certFile);
    tls_.use_private_key_file(cert.keyFile, ssl::context::pem);
    acceptor_.open(tcp::v4());
    // Port 0 lets the system pick a free port, which port() reads back.
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  // On Linux, shutting down the listening socket makes a blocked accept fail, and serve then
  // returns. An open session would hold up the join, so the client has to be gone first.
  ~TlsStreamServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }

  int port() const { return acceptor_.local_endpoint().port(); }
  std::string authorization() {
    std::lock_guard lock(mu_);
    return authorization_;
  }
  std::string subscribe() {
    std::lock_guard lock(mu_);
    return subscribe_;
  }

 private:
  // Sessions run one after another on a single thread. A failed one leads back to accept, so a
  // client that reconnects is served again.
  void serve() {
    for (;;) {
      tcp::socket sock(ioc_);
      beast::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec) return;
      session(std::move(sock));
    }
  }

  void session(tcp::socket sock) {
    beast::error_code ec;
    beast::websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(sock), tls_);
    ws.next_layer().handshake(ssl::stream_base::server, ec);
    if (ec) return;
    beast::flat_buffer buf;
    beast::http::request<beast::http::string_body> req;
    // Read by hand to get at the Authorization header; accept then answers this same request.
    beast::http::read(ws.next_layer(), buf, req, ec);
    if (ec) return;
    {
      std::lock_guard lock(mu_);
      authorization_ = std::string(req[beast::http::field::authorization]);
    }
    ws.accept(req, ec);
    if (ec) return;
    beast::flat_buffer msg;
    // Nothing is sent before this message has been read and stored, so a client that has received
    // the event finds both strings set.
    ws.read(msg, ec);
    if (ec) return;
    {
      std::lock_guard lock(mu_);
      subscribe_ = beast::buffers_to_string(msg.data());
    }
    ws.text(true);
    ws.write(asio::buffer(std::string(
                 R"({"event":"agent.poll_requested","payload":{"target_agent_id":"agent-1"}})")),
             ec);
    // Reading on keeps the connection open and lets Beast answer pings and the close. Returning
    // here would drop the client and make it reconnect.
    while (!ec) {
      msg.clear();
      ws.read(msg, ec);
    }
  }

  // Must come before acceptor_, which is built from it. The calls are all blocking, so the context
  // is never run.
  asio::io_context ioc_;
  ssl::context tls_{ssl::context::tls_server};
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
  std::mutex mu_;
  std::string authorization_, subscribe_;
};

class TlsTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // Must stay below dir_, since the initialiser writes its files into that directory.
  TestCertificate platform_ = makeCertificate(dir_, "platform");
};

TEST_F(TlsTest, HttpsPlatformIsReachedOverVerifiedWss) {
  TlsStreamServer server(platform_);
  base::Wakeup trigger;
  auto client = NewClient("https://127.0.0.1:" + std::to_string(server.port()), "kld_secret_key",
                          "demo", "agent-1", &trigger, "user-ada");
  ASSERT_TRUE(client->URL().starts_with("wss://127.0.0.1:")) << client->URL();
  // No system authority signed the certificate, so without this root the handshake would fail.
  client->SetExtraRootCertificates(platform_.pem);
  client->SetReconnectTiming(10ms, 50ms);
  auto run = base::with_cancel(base::Context::background());
  std::thread task([&] { (void)client->Run(run.ctx); });

  // While the thread runs, checks use EXPECT: an ASSERT returning early would destroy a joinable
  // std::thread, which ends the process.
  EXPECT_TRUE(trigger.wait_for(base::Context::background(), 15s));
  EXPECT_EQ(server.authorization(), "Bearer kld_secret_key");
  EXPECT_EQ(
      server.subscribe(),
      R"({"subscribe":["card.*","approval.*","execution.*","config.*","agent.*","board.*"]})");
  run.cancel();
  task.join();
}

TEST_F(TlsTest, CertificateFromAnUnknownAuthorityIsRefused) {
  TestCertificate stranger = makeCertificate(dir_, "stranger");
  TlsStreamServer server(stranger);
  testing::LogCapture logs;
  base::Wakeup trigger;
  auto client = NewClient("https://127.0.0.1:" + std::to_string(server.port()), "kld_secret_key",
                          "demo", "agent-1", &trigger, "user-ada");
  client->SetExtraRootCertificates(platform_.pem);  // trusts another authority only
  client->SetReconnectTiming(10ms, 50ms);
  auto run = base::with_cancel(base::Context::background());
  std::thread task([&] { (void)client->Run(run.ctx); });

  auto waited = base::with_timeout(base::Context::background(), 15s);
  // Waits for the first failed attempt to be logged; the 15s limit ends the loop if the line never
  // comes.
  while (!logs.find("websocket disconnected, reconnecting") && waited.ctx.sleep(5ms)) {
  }
  run.cancel();
  task.join();
  auto line = logs.find("websocket disconnected, reconnecting");
  ASSERT_TRUE(line);
  // The prefix shows that the attempt got as far as the handshake and failed there, not while
  // connecting.
  EXPECT_TRUE(line->attrs.at("error").starts_with("dial: TLS handshake: "))
      << line->attrs.at("error");
  EXPECT_FALSE(trigger.try_take());
  EXPECT_EQ(server.authorization(), "");  // the key never went out
}

}  // namespace
}  // namespace harbinet::events
