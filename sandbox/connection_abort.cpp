// Finding a connection's socket by its address pair and dropping it with a reset.
#include "sandbox/connection_abort.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <optional>
#include <string>

namespace harbinet::sandbox {

namespace {

struct Endpoint {
  std::string addr;
  int port = -1;
  bool operator==(const Endpoint&) const = default;
};

std::optional<Endpoint> endpointOf(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    if (!inet_ntop(AF_INET, &in.sin_addr, text, sizeof text)) return std::nullopt;
    return Endpoint{text, ntohs(in.sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    if (!inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text)) return std::nullopt;
    return Endpoint{text, ntohs(in6.sin6_port)};
  }
  return std::nullopt;
}

bool connects(int fd, const Endpoint& local, const Endpoint& remote) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  if (endpointOf(ss) != local) return false;
  len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  return endpointOf(ss) == remote;
}

bool dropWithReset(int fd, int family) {
  linger hard{.l_onoff = 1, .l_linger = 0};
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard) != 0) return false;
  int blank = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (blank < 0) return false;
  // dup2 closes the connection's last descriptor (a reset, given the zero linger) and
  // leaves fd valid for the library, which then fails to write and closes it.
  bool ok = dup2(blank, fd) >= 0;
  close(blank);
  return ok;
}

// The descriptor the library serves the call's connection on.
std::optional<int> connectionSocket(const httplib::Request& req) {
  Endpoint local{req.local_addr, req.local_port};
  Endpoint remote{req.remote_addr, req.remote_port};
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::string name = entry.path().filename().string();
    int fd = -1;
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (err != std::errc() || end != name.data() + name.size()) continue;
    if (connects(fd, local, remote)) return fd;
  }
  return std::nullopt;
}

int familyOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family;
}

}  // namespace

bool abortConnection(const httplib::Request& req) {
  auto fd = connectionSocket(req);
  return fd && dropWithReset(*fd, familyOf(*fd));
}

std::optional<int> takeOverConnection(const httplib::Request& req) {
  auto fd = connectionSocket(req);
  if (!fd) return std::nullopt;
  int ours = fcntl(*fd, F_DUPFD_CLOEXEC, 0);
  if (ours < 0) return std::nullopt;
  int blank = socket(familyOf(*fd), SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The library's descriptor becomes an unconnected socket: its answer then fails to go
  // out, and closing it leaves the connection to ours.
  bool replaced = blank >= 0 && dup2(blank, *fd) >= 0;
  if (blank >= 0) close(blank);
  if (!replaced) {
    close(ours);
    return std::nullopt;
  }
  return ours;
}

}  // namespace harbinet::sandbox
