// The bounded tail buffer.
#include "base/tail_buffer.h"

namespace harbinet::base {

// Appends first and trims lazily; bytes() hides the surplus left in front.
void TailBuffer::write(std::string_view data) {
  if (data.size() >= limit_) {
    dropped_ = dropped_ || data.size() > limit_ || !buf_.empty();
    buf_.assign(data.substr(data.size() - limit_));
    return;
  }
  buf_.append(data);
  if (buf_.size() > limit_) {
    dropped_ = true;
    // With limit 4, eight held bytes stay; a ninth erases five, leaving the last four.
    if (buf_.size() > 2 * limit_) buf_.erase(0, buf_.size() - limit_);
  }
}

std::string_view TailBuffer::bytes() const {
  std::string_view all = buf_;
  return all.size() > limit_ ? all.substr(all.size() - limit_) : all;
}

}  // namespace harbinet::base
