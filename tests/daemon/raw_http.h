// A bare HTTP/1.1 client over a plain socket, so that tests see exactly what the server
// sends (a HEAD answer without a body, the Allow header) and can hold a request half-sent.
//
//   RawConn conn("[::1]:8080");
//   conn.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
//   RawResponse res = conn.readResponse();   // reads until the server closes
#pragma once

#include <map>
#include <string>

namespace harbinet::daemon {

struct RawResponse {
  int status = 0;                              // 0 when nothing readable came back
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

class RawConn {
 public:
  // Connects to "host:port" or "[v6]:port"; ok() tells whether it worked.
  explicit RawConn(const std::string& addr);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Everything until the server closes the connection (or 10 s of silence), parsed.
  RawResponse readResponse();

 private:
  int fd_ = -1;
};

// One request on a fresh connection.
RawResponse Exchange(const std::string& addr, const std::string& request);
// A request with the given method and path and no body.
RawResponse Request(const std::string& addr, const std::string& method, const std::string& path);

}  // namespace harbinet::daemon
