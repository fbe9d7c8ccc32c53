// Owner-only temporary directories: mkdtemp gives 0700 at creation, and files inside are
// created exclusively with 0600, so no other user ever sees a secret, not even for a moment.
#include "llm/private_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/os_error.h"
#include "base/paths.h"

namespace harbinet::llm {

// Creates temporary directories that are removed with their owning object, and new files inside
// them. Create takes the parent from tempDirectory and leaves the work to CreateIn; createFile
// then opens files below the stored path. An empty path_ means that the object owns nothing: being
// moved from or calling remove leaves it so, and the destructor then has nothing to delete.
std::string tempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

std::string randomName(size_t n) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::vector<unsigned char> bytes(n);
  size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on until all
    // n are filled.
    ssize_t r = getrandom(bytes.data() + got, n - got, 0);
    if (r > 0) got += static_cast<size_t>(r);
  }
  std::string out;
  out.reserve(n);
  for (unsigned char b : bytes) out.push_back(kAlphabet[b % kAlphabet.size()]);
  return out;
}

base::Result<PrivateDir> PrivateDir::Create(std::string_view prefix) {
  return CreateIn(tempDirectory(), prefix);
}

base::Result<PrivateDir> PrivateDir::CreateIn(std::string_view parent, std::string_view prefix) {
  std::string pattern = base::join(parent, std::string(prefix) + "XXXXXX");
  // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return base::fail(base::os_error("mkdir", pattern, errno));
  return PrivateDir(std::string(buf.data()));
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept : path_(std::exchange(other.path_, "")) {}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
  if (this != &other) {
    // The directory held so far goes first, since its path is about to be overwritten.
    remove();
    path_ = std::exchange(other.path_, "");
  }
  return *this;
}

PrivateDir::~PrivateDir() { remove(); }

void PrivateDir::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code form reports a failed removal without throwing filesystem_error, which matters
  // because the destructor comes through here.
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

base::Result<int> PrivateDir::createFile(std::string_view name) const {
  std::string file = base::join(path_, name);
  // An existing name, even a symbolic link, makes open fail; O_CLOEXEC keeps the descriptor out of
  // programs started by exec.
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::fail(base::os_error("open", file, errno));
  return fd;
}

}  // namespace harbinet::llm
