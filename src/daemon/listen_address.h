// Listen addresses for the health server: the host:port text, the checks made before the
// socket is opened (so that failures read like "listen tcp 127.0.0.1:70000: invalid port"),
// and what the open socket is really bound to.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace harbinet::daemon {

// host + ":" + port, with an IPv6 literal (any host with a colon) in brackets.
std::string JoinHostPort(std::string_view host, int port);

// Refuses a port outside 0-65535 and a host that does not resolve.
[[nodiscard]] base::Status CheckListenTarget(const std::string& host, int port);

// The error for a socket that could not be opened, bound or set listening.
base::Error ListenError(std::string_view addr, int errnum);

struct BoundAddress {
  std::string addr;  // "127.0.0.1:41234", "[::1]:8080"
  bool loopback = false;
};

// What the listening socket fd is bound to.
[[nodiscard]] base::Result<BoundAddress> DescribeListener(int fd);

}  // namespace harbinet::daemon
