/*
 * These tests settle which handler and minimum level result from the configured level, the verbose
 * flag and the kind of output. The first passes the terminal state in as an argument, so it needs
 * no real terminal and can inspect captured bytes. The second runs the full setup with standard
 * error swapped for a file, and has to restore both the logger and the descriptor. The last checks
 * how descriptors are classified.
 */
#include "telemetry/setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "capture_sink.h"
#include "telemetry/logger.h"
#include "testing/temp_dir.h"

namespace harbinet::telemetry {
namespace {

TEST(SetupLogger, LevelAndFormatFollowTerminalVerboseAndConfig) {
  struct Case {
    const char* name;
    std::string levelText;
    bool verbose;
    bool terminal;
    std::vector<Level> shown, dropped;
  };
  // Verbose gives Debug everywhere. Without it, a terminal stays at Info whatever is configured,
  // while redirected output follows the configured level and takes Info for an unknown name.
  const std::vector<Case> cases = {
      {"terminal ignores configured debug", "DEBUG", false, true, {Level::Info}, {Level::Debug}},
      {"terminal ignores configured error",
       "error",
       false,
       true,
       {Level::Info, Level::Warn},
       {Level::Debug}},
      {"terminal verbose shows debug", "info", true, true, {Level::Debug}, {}},
      {"redirected uses configured debug", "DEBUG", false, false, {Level::Debug}, {}},
      {"redirected warn",
       "Warn",
       false,
       false,
       {Level::Warn, Level::Error},
       {Level::Info, Level::Debug}},
      {"redirected error", "error", false, false, {Level::Error}, {Level::Warn}},
      {"redirected unknown is info", "loud", false, false, {Level::Info}, {Level::Debug}},
      {"redirected verbose beats configured error", "error", true, false, {Level::Debug}, {}},
  };
  for (const auto& c : cases) {
    Capture cap;
    auto h = makeLogHandler(c.levelText, c.verbose, c.terminal, cap.writer);
    for (Level l : c.shown) EXPECT_TRUE(h->Enabled(l)) << c.name << " " << levelName(l);
    for (Level l : c.dropped) EXPECT_FALSE(h->Enabled(l)) << c.name << " " << levelName(l);

    const std::vector<Attr> attrs{{"user_id", "u1"}};
    // Error passes the minimum of every case, and the default time is the epoch, so both formats
    // have a known timestamp.
    ASSERT_TRUE(h->Handle(Record{base::SystemTime{}, Level::Error, "m", attrs}).has_value());
    const std::string got = cap.sink->writes().at(0);
    if (c.terminal) {
      EXPECT_TRUE(got.starts_with("\x1b[90m00:00:00Z\x1b[0m ")) << c.name << ": " << got;
      // Routine keys appear on the console only with -verbose.
      EXPECT_EQ(got.find("user_id") != std::string::npos, c.verbose) << c.name;
    } else {
      EXPECT_EQ(got, "time=1970-01-01T00:00:00.000Z level=ERROR msg=m user_id=u1\n") << c.name;
    }
  }
}

// Swaps standard error for a file during one test.
class StderrToFile {
 public:
  // The original descriptor is duplicated before dup2 replaces it; in the other order there would
  // be nothing left to restore. The opened fd can be closed afterwards because STDERR_FILENO then
  // refers to the same file.
  explicit StderrToFile(const std::string& path) : saved_(::dup(STDERR_FILENO)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(SetupLogger, InstallsPlainTextOnRedirectedStandardError) {
  testing::TempDir dir;
  const Logger previous = log::logger();
  {
    StderrToFile redirect(dir.sub("stderr.txt"));
    setupLogger("DEBUG", false);
    log::debug("shown", {{"user_id", "u1"}});
    // Put back inside the block, so the logger under test is no longer installed once standard
    // error is restored.
    log::setLogger(previous);
  }
  const std::string got = testing::ReadFile(dir.sub("stderr.txt"));
  // The setup uses the real clock, so only the text around the timestamp can be compared.
  EXPECT_TRUE(got.starts_with("time=")) << got;
  EXPECT_TRUE(got.ends_with(" level=DEBUG msg=shown user_id=u1\n")) << got;
}

TEST(IsTerminal, CharacterDevicesOnly) {
  testing::TempDir dir;
  testing::WriteFile(dir.path() / "f", "x");
  const int file = ::open(dir.sub("f").c_str(), O_RDONLY);
  // /dev/null is a character device but no terminal, and the expected answer is still true: the
  // check goes by the kind of device.
  const int devNull = ::open("/dev/null", O_WRONLY);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // Yields a number that was valid and no longer is. Open nothing between here and the checks, or
  // the system may hand out the same number again.
  const int closed = ::dup(file);
  ::close(closed);

  struct Case {
    const char* name;
    int fd;
    bool want;
  };
  const Case cases[] = {
      {"character device", devNull, true}, {"regular file", file, false},
      {"pipe", pipeFds[1], false},         {"closed descriptor", closed, false},
      {"no descriptor", -1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTerminal(c.fd), c.want) << c.name;
  for (int fd : {file, devNull, pipeFds[0], pipeFds[1]}) ::close(fd);
}

}  // namespace
}  // namespace harbinet::telemetry
