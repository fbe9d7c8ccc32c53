// Appending records to the shared log with an exclusive lock, so that runs started at the
// same time neither interleave their lines nor take the same run number.
#include "sandbox/fake_agent/invocation_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace harbinet::fake_agent {

namespace {

// Keeps a JSON-lines log shared by concurrent runs and masks secret values on their way into
// records. The constructor counts the earlier start records and writes its own under a single
// lock, which is how a run gets its number; append then takes the lock anew for each record. The
// masking functions all decide by the variable's name, through secretName, and do not look at what
// the value contains. Callers have to mask a record before appending it, since append writes what
// it is given.
bool secretName(std::string_view name) {
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (const char* word : {"KEY", "TOKEN", "SECRET", "PASSWORD"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

// Holds an exclusive lock on an open file for one scope.
class Locked {
 public:
  // O_APPEND sends writes to the end wherever reading left the offset. O_CLOEXEC keeps the
  // descriptor out of programs started later, which would otherwise hold the lock open.
  explicit Locked(const std::string& path)
      : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~Locked() {
    if (fd_ >= 0) close(fd_);  // releases the lock
  }
  // A copy would close the same descriptor a second time.
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string readAll(int fd) {
  std::string text;
  char buf[65536];
  lseek(fd, 0, SEEK_SET);
  // A read error ends the loop like the end of the file, and the text read so far is returned.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

}  // namespace

std::string maskValue(std::string_view name, std::string_view value) {
  if (!secretName(name)) return std::string(value);
  // Twelve characters are the least that show a tail: "abcdefghijkl" becomes "***ijkl" with eight
  // hidden, and eleven characters show nothing.
  if (value.size() < 12) return "***";
  return "***" + std::string(value.substr(value.size() - 4));
}

void maskMcpConfig(nlohmann::json& doc) {
  if (!doc.is_object() || !doc.contains("mcpServers") || !doc["mcpServers"].is_object()) return;
  // The loops bind references, so values change inside doc itself. Members outside "env" and
  // values that are not strings are kept as they are.
  for (auto& [name, server] : doc["mcpServers"].items()) {
    if (!server.is_object() || !server.contains("env") || !server["env"].is_object()) continue;
    for (auto& [key, value] : server["env"].items()) {
      if (value.is_string()) value = maskValue(key, value.get<std::string>());
    }
  }
}

std::string maskToml(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line(
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    size_t eq = line.find(" = \"");
    // The size test makes sure the closing quote is not the opening one; for a line that ends at `
    // = "` the length below would wrap around.
    if (eq != std::string::npos && line.back() == '"' && line.size() > eq + 4) {
      std::string name = line.substr(0, eq);
      // A quoted key loses its quotes for the name test but keeps them in the output.
      if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
      // In `API_KEY = "abcdefghijkl"` eq is 7 and the line has 24 characters, so the value starts
      // at 11 and is 24 - 7 - 5 = 12 long.
      std::string value = line.substr(eq + 4, line.size() - eq - 5);
      line = line.substr(0, eq) + " = \"" + maskValue(name, value) + "\"";
    }
    out += line;
    // Written just when the line had one, so a text without a final newline keeps that form.
    if (nl != std::string_view::npos) out += '\n';
  }
  return out;
}

InvocationLog::InvocationLog() {
  const char* path = std::getenv("FAKE_AGENT_LOG");
  if (path == nullptr || *path == '\0') return;
  path_ = path;
  Locked file(path_);
  if (file.fd() < 0) return;
  std::string text = readAll(file.fd());
  // Runs are the records that describe a start.
  size_t pos = 0;
  // Counts complete lines, and lines that are not JSON are skipped. With two start records in the
  // log, run_ goes from 1 to 3.
  for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    auto record = nlohmann::json::parse(text.substr(pos, nl - pos), nullptr, false);
    if (record.is_object() && record.value("event", "") == "start") ++run_;
  }
  // Claims the number at once, so that a run started meanwhile takes the next one.
  std::string claim =
      nlohmann::json({{"event", "start"}, {"run", run_}, {"pid", getpid()}}).dump() + "\n";
  // Written while the lock from the reading is still held; releasing it in between would let two
  // runs take the same number.
  ssize_t n = write(file.fd(), claim.data(), claim.size());
  (void)n;
}

void InvocationLog::append(nlohmann::json record) const {
  if (path_.empty()) return;
  record["run"] = run_;
  // Arguments and environment may hold bytes that are not UTF-8, on which dump would throw by
  // default; they are replaced instead. Without indentation a record stays on one line.
  std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  Locked file(path_);
  if (file.fd() < 0) return;
  ssize_t n = write(file.fd(), line.data(), line.size());
  (void)n;
}

}  // namespace harbinet::fake_agent
