// The contract between loggers and the handlers that render and write their records, and
// the shared writer through which every handler of one set-up writes.
//
//   auto out = LogWriter::toFd(STDERR_FILENO);
//   std::shared_ptr<const Handler> h = std::make_shared<ConsoleHandler>(out, Level::Info, false);
//   auto card = h->WithAttrs(attrs);   // shares `out`: lines of both never interleave
//
// A handler is immutable once made; WithAttrs and WithGroup return new handlers, so any
// thread may use any handler at any time.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "telemetry/attr.h"
#include "telemetry/level.h"

namespace harbinet::telemetry {

// One log call. The record only borrows its message and attributes: a handler renders it
// before the call returns.
struct Record {
  base::SystemTime time;
  Level level = Level::Info;
  std::string_view message;
  std::span<const Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Whether a record of this level would be written; a logger asks before it builds the
  // record, so dropped records cost no formatting.
  virtual bool Enabled(Level level) const = 0;
  // Renders the record into one line and writes it; the write's failure is the result.
  [[nodiscard]] virtual base::Status Handle(const Record& record) const = 0;
  // A handler that writes these attributes, after the ones this handler already has,
  // before each record's own.
  virtual std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const = 0;
  // A handler under the group `name` (nested groups are joined with '.').
  virtual std::shared_ptr<const Handler> WithGroup(std::string_view name) const = 0;
};

// Where finished lines go. Called only under the LogWriter's mutex, one call per line.
class Sink {
 public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual base::Status write(std::string_view line) = 0;
};

// Writes to a file descriptor it does not own. A line goes out in one write() call; only
// when the kernel accepts part of it (or a signal interrupts) is the rest written after.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  [[nodiscard]] base::Status write(std::string_view line) override;

 private:
  int fd_;
};

// The one writer shared by a handler and every handler derived from it: its mutex keeps
// each line whole.
class LogWriter {
 public:
  explicit LogWriter(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  static std::shared_ptr<LogWriter> toFd(int fd);

  [[nodiscard]] base::Status write(std::string_view line);

 private:
  std::mutex mu_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace harbinet::telemetry
