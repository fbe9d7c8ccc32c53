// Shared helpers of the sandbox tests.
#include "sandbox/calls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <httplib.h>

namespace harbinet::sandbox_test {

// A shared seed and two ways to talk to a sandbox over loopback. Call sends a well-formed request
// through the HTTP library and folds either the reply or the transport failure into one Answer.
// RawExchange writes arbitrary bytes to a socket and returns whatever came back, for input an HTTP
// client would not produce. Both open a connection of their own per call and keep no state between
// calls, so several threads may use them at once.
const char kSeed[] = R"({
  "users": [
    {"id": "user-ada", "name": "Ada", "email": "ada@example.com", "api_keys": ["user-key-ada"]}
  ],
  "workspaces": [
    {"id": "ws-alpha", "slug": "alpha", "name": "Alpha",
     "workspace_config": {"max_rework_attempts": 2, "card_cooldown_hours": 1.5,
                          "pipeline_config": {"version": 1, "stages": [{"role": "implement"}]}},
     "boards": [{"id": "board-1", "columns": ["backlog", "review", "done"],
                 "cards": [{"id": "card-1", "column_type": "review", "title": "First"}]}]},
    {"id": "ws-beta", "slug": "beta"},
    {"id": "ws-space", "slug": "team space"}
  ],
  "agents": [
    {"id": "agent-1", "api_key": "agent-key-one", "user_id": "user-ada", "name": "builder",
     "agent_type": "claude_code", "allowed_workspaces": ["alpha", "team space"],
     "max_requests_per_minute": 12, "budget_usd": 10, "spent_usd": 4,
     "team_membership": {"team_id": "team-1", "team_name": "Core", "role": "engineer"},
     "team_roles": ["implement", "review"], "board_id": "board-1",
     "prompt_configs": [{"slug": "implement", "content": "Do {{.CardID}}"}]},
    {"id": "agent-2", "api_key": "agent-key-two"}
  ]
})";

Answer Call(const testing::Sandbox& sb, const std::string& method, const std::string& target,
            std::optional<std::string> key, const std::string& body,
            std::optional<std::string> authorization) {
  httplib::Client client("127.0.0.1", sb.port());
  client.set_connection_timeout(5);
  // A hung sandbox ends the call with a transport error instead of blocking the test run forever.
  client.set_read_timeout(30);
  // The target goes out exactly as written, so tests choose every escape themselves.
  client.set_url_encode(false);
  httplib::Headers headers;
  // The verbatim header wins: when both are given, key is ignored.
  if (authorization) {
    headers.emplace("Authorization", *authorization);
  } else if (key) {
    headers.emplace("Authorization", "Bearer " + *key);
  }
  // A method that is not listed falls through to DELETE, so a misspelt or lowercase name is sent
  // as a DELETE.
  auto send = [&]() -> httplib::Result {
    if (method == "GET") return client.Get(target.c_str(), headers);
    if (method == "POST" && body.empty()) return client.Post(target.c_str(), headers);
    if (method == "POST") return client.Post(target.c_str(), headers, body, "application/json");
    if (method == "PUT") return client.Put(target.c_str(), headers, body, "application/json");
    if (method == "PATCH") return client.Patch(target.c_str(), headers, body, "application/json");
    return client.Delete(target.c_str(), headers, body, "application/json");
  };
  httplib::Result res = send();
  Answer a;
  // On a transport error status stays 0 and json stays null rather than discarded, so check sent
  // before reading either.
  if (!res) {
    a.error = httplib::to_string(res.error());
    return a;
  }
  a.sent = true;
  a.status = res->status;
  a.body = res->body;
  a.content_type = res->get_header_value("Content-Type");
  // The final false turns parse exceptions off: an empty or HTML body gives a discarded value.
  a.json = nlohmann::json::parse(a.body, nullptr, false);
  return a;
}

// An empty result can mean no connection, no bytes before the close, or silence until the
// deadline; the caller cannot tell these apart.
std::string RawExchange(int port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Half-close: the sandbox sees the end of what we send, as a client that gave up would.
    shutdown(fd, SHUT_WR);
    // One deadline covers the whole exchange, so a peer that trickles bytes cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      // Waiting in slices of 100 ms lets the loop look at the deadline while the peer is silent. A
      // timeout and an interrupted poll both just try again.
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative value an error such as a reset; bytes read before
      // either are still returned.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return out;
}

}  // namespace harbinet::sandbox_test
