// Whole-file reads, atomic file replacement and directory creation on POSIX calls, with
// errno kept in the error so that callers can tell "does not exist" from other failures.
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <random>

#include "base/os_error.h"
#include "base/paths.h"

namespace harbinet::base {

namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result, which matters after writing.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string_view parentDir(std::string_view cleaned) {
  size_t slash = cleaned.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return cleaned.substr(0, slash);
}

std::string_view baseName(std::string_view cleaned) {
  size_t slash = cleaned.rfind('/');
  return slash == std::string_view::npos ? cleaned : cleaned.substr(slash + 1);
}

// The process's umask, read without changing it where the kernel reports it.
mode_t currentUmask() {
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::sscanf(line, "Umask: %o", &mask) == 1) {
        found = true;
        break;
      }
    }
    std::fclose(f);
    if (found) return static_cast<mode_t>(mask);
  }
  mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

Status writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> read_file(std::string_view path) {
  return read_file(path, std::numeric_limits<size_t>::max());
}

Result<std::string> read_file(std::string_view path, size_t max_bytes) {
  std::string p(path);
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error("open", path, errno));
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("read", path, errno));
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > max_bytes - out.size()) {
      return fail(os_error("read", path, EFBIG));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status write_file_atomic(std::string_view path, std::string_view data, WriteOptions options) {
  const std::string target(path);
  const std::string cleaned = clean(path);
  const std::string dir(parentDir(cleaned));

  mode_t finalMode = static_cast<mode_t>(options.mode) & 07777;
  if (!options.force) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      finalMode = st.st_mode & 07777;
    } else {
      finalMode &= ~currentUmask();
    }
  }

  // The temporary file starts owner-only whatever the final mode, so that secret content
  // is never exposed between creation and the final chmod.
  std::string tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 8 && raw < 0; ++attempt) {
    tmp = join(dir, "." + std::string(baseName(cleaned)) + ".tmp-" + randomSuffix());
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) return fail(os_error("open", target, errno));
  Fd fd(raw);

  auto failWith = [&](Error err) -> Status {
    ::unlink(tmp.c_str());
    return fail(std::move(err));
  };
  if (auto st = writeAll(fd.get(), data, target); !st) return failWith(st.error());
  if (::fchmod(fd.get(), finalMode) != 0) return failWith(os_error("chmod", target, errno));
  if (::fsync(fd.get()) != 0) return failWith(os_error("sync", target, errno));
  if (fd.close() != 0) return failWith(os_error("close", target, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return failWith(os_error("rename", target, errno));
  }
  // Make the rename itself durable. Some file systems refuse fsync on a directory; the
  // file is in place by now either way, so that refusal is not a failure of the write.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Status write_file_exclusive(std::string_view path, std::string_view data, unsigned mode) {
  const std::string target(path);
  const std::string cleaned = clean(path);
  const std::string dir(parentDir(cleaned));
  std::string tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 8 && raw < 0; ++attempt) {
    tmp = join(dir, "." + std::string(baseName(cleaned)) + ".new-" + randomSuffix());
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) return fail(os_error("open", target, errno));
  Fd fd(raw);
  // The temporary file goes on every way out; after a successful link it is a second name.
  struct Unlink {
    const std::string& p;
    ~Unlink() { ::unlink(p.c_str()); }
  } unlinkTmp{tmp};
  if (auto st = writeAll(fd.get(), data, target); !st) return st;
  if (::fchmod(fd.get(), static_cast<mode_t>(mode) & 07777) != 0) {
    return fail(os_error("chmod", target, errno));
  }
  if (::fsync(fd.get()) != 0) return fail(os_error("sync", target, errno));
  if (fd.close() != 0) return fail(os_error("close", target, errno));
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return fail(os_error("create", target, errno));
  }
  if (::link(tmp.c_str(), target.c_str()) != 0) return fail(os_error("create", target, errno));
  return {};
}

bool is_exist(const Error& err) {
  const PathError* pe = as<PathError>(err);
  return pe != nullptr && pe->errnum == EEXIST;
}

Status mkdir_all(std::string_view path, unsigned mode) {
  const std::string cleaned = clean(path);
  struct stat st {};
  if (::stat(cleaned.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(os_error("mkdir", cleaned, ENOTDIR));
  }
  // A loop of links or a file used as a directory: creating anything below cannot work.
  if (errno != ENOENT) return fail(os_error("mkdir", cleaned, errno));
  std::string_view parent = parentDir(cleaned);
  if (parent != cleaned && parent != "." && parent != "/") {
    if (auto made = mkdir_all(parent, mode); !made) return made;
  }
  if (::mkdir(cleaned.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    // Someone else may have created it between the stat and the mkdir.
    if (err == EEXIST && ::stat(cleaned.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(os_error("mkdir", cleaned, err));
  }
  return {};
}

}  // namespace harbinet::base
