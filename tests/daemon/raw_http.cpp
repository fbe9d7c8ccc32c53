/*
 * Sends raw bytes to a server over TCP and splits what comes back into status, headers and body.
 * Exchange opens a RawConn, sends the request through it and reads until the server closes, so
 * each call has a connection of its own; Request builds a request without a body on top of that.
 * When connecting or sending fails, or no complete header block arrives, the result is a
 * RawResponse whose status is still 0.
 */
#include "raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace harbinet::daemon {

namespace {

// A connected socket, or -1.
int connectTo(int family, const void* sa, socklen_t len) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, static_cast<const sockaddr*>(sa), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

RawConn::RawConn(const std::string& addr) {
  // The last colon is the one before the port, so an IPv6 host keeps its own: "[::1]:8080" splits
  // into "[::1]" and 8080.
  const size_t colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  const auto port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  if (host.size() > 1 && host.front() == '[') {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = port;
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a.sin6_addr) == 1) {
      fd_ = connectTo(AF_INET6, &a, sizeof a);
    }
    return;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = port;
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1) fd_ = connectTo(AF_INET, &a, sizeof a);
}

RawConn::~RawConn() {
  if (fd_ >= 0) close(fd_);
}

bool RawConn::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // The kernel may take part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error return instead of a SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

RawResponse RawConn::readResponse() {
  std::string raw;
  char buf[4096];
  while (true) {
    pollfd p{fd_, POLLIN, 0};
    // The ten seconds start anew with every piece received.
    if (poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  RawResponse res;
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) return res;
  res.status = std::stoi(raw.substr(9, 3));
  res.body = raw.substr(end + 4);
  size_t pos = raw.find("\r\n") + 2;
  // Stops at the blank line: after the last header, pos is end + 2.
  while (pos < end) {
    const size_t eol = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, eol - pos);
    const size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    res.headers[name] = line.substr(v);
    pos = eol + 2;
  }
  return res;
}

RawResponse Exchange(const std::string& addr, const std::string& request) {
  RawConn conn(addr);
  if (!conn.ok() || !conn.send(request)) return {};
  return conn.readResponse();
}

RawResponse Request(const std::string& addr, const std::string& method, const std::string& path) {
  return Exchange(addr, method + " " + path + " HTTP/1.1\r\nHost: test\r\n\r\n");
}

}  // namespace harbinet::daemon
