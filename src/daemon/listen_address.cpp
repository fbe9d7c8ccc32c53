// Listen address texts, pre-flight checks and the bound address of a listening socket.
#include "daemon/listen_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <memory>

#include "base/os_error.h"

namespace harbinet::daemon {

// Builds the host:port text, checks a host and port before a socket exists, words the error when
// opening one fails, and reads back what an open socket is bound to. StartHealthServer goes
// through them in that order, using ListenError only when the bind fails. Requested and bound
// addresses share one joining rule, so "::1" with 8080 reads "[::1]:8080" in both.
std::string JoinHostPort(std::string_view host, int port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(std::to_string(port));
}

base::Status CheckListenTarget(const std::string& host, int port) {
  if (port < 0 || port > 65535) {
    return base::fail("listen tcp: address " + std::to_string(port) + ": invalid port");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  // Only whether the host resolves matters here, so the list is freed unread; on failure there is
  // no list to free.
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    return base::fail("listen tcp: lookup " + host + ": " + gai_strerror(rc));
  }
  freeaddrinfo(found);
  return {};
}

base::Error ListenError(std::string_view addr, int errnum) {
  const std::string op = "listen tcp " + std::string(addr);
  // Zero means that no system cause was recorded, so a general text stands in for it.
  if (errnum == 0) return base::Error(op + ": cannot open a listening socket");
  return base::os_error(op, "", errnum);
}

base::Result<BoundAddress> DescribeListener(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return base::fail(base::os_error("getsockname", "", errno));
  }
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size());
    const bool loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    return BoundAddress{JoinHostPort(text.data(), ntohs(in->sin_port)), loopback};
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size());
    const bool loopback =
        IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) ||
        (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127);
    return BoundAddress{JoinHostPort(text.data(), ntohs(in6->sin6_port)), loopback};
  }
  return base::fail("getsockname: unexpected address family " + std::to_string(ss.ss_family));
}

}  // namespace harbinet::daemon
