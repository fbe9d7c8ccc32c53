// A sink that keeps only the last `limit` bytes written to it, for diagnostics that must
// not grow without bound (a child's standard error).
//
//   base::TailBuffer tail(65536);
//   tail.write(chunk);                    // never fails, never grows past the limit
//   if (tail.dropped()) note("[stderr truncated to 65536 bytes]");
//   use(tail.bytes());
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace harbinet::base {

class TailBuffer {
 public:
  explicit TailBuffer(size_t limit) : limit_(limit) {}

  // Appends data; the oldest bytes go when more than limit() are held.
  void write(std::string_view data);

  // The bytes kept: the last min(limit, written) bytes.
  std::string_view bytes() const;
  // The kept bytes as a string.
  std::string str() const { return std::string(bytes()); }
  // Whether anything was discarded.
  bool dropped() const { return dropped_; }
  size_t limit() const { return limit_; }

 private:
  size_t limit_;
  // Holds up to twice the limit so that discarding the front is amortised over many writes;
  // bytes() shows only the last limit_ of it.
  std::string buf_;
  bool dropped_ = false;
};

}  // namespace harbinet::base
