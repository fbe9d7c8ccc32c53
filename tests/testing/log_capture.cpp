/*
 * Swaps the process-wide logger for one whose handler appends each record to a shared, locked
 * store, and swaps it back at the end of the scope. Handlers derived through WithAttrs or
 * WithGroup share that store, so their lines land in the same list. The store is held by
 * shared_ptr, so a logger copy that outlives the capture still has somewhere to write.
 */
#include "testing/log_capture.h"

namespace harbinet::testing {
namespace {

class CaptureHandler final : public telemetry::Handler {
 public:
  CaptureHandler(std::shared_ptr<LogCapture::Store> store, std::vector<telemetry::Attr> attrs)
      : store_(std::move(store)), attrs_(std::move(attrs)) {}

  bool Enabled(telemetry::Level) const override { return true; }

  base::Status Handle(const telemetry::Record& r) const override {
    LogCapture::Line line{r.level, std::string(r.message), {}};
    for (const auto& a : attrs_) line.attrs[a.key] = a.value.text();
    // The record's own attributes come second and so replace handler attributes of the same key.
    for (const auto& a : r.attrs) line.attrs[a.key] = a.value.text();
    std::lock_guard lock(store_->mu);
    store_->lines.push_back(std::move(line));
    return {};
  }

  std::shared_ptr<const Handler> WithAttrs(std::span<const telemetry::Attr> attrs) const override {
    std::vector<telemetry::Attr> all = attrs_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<CaptureHandler>(store_, std::move(all));
  }

  std::shared_ptr<const Handler> WithGroup(std::string_view) const override {
    // The group name is dropped, so keys are stored without a prefix.
    return std::make_shared<CaptureHandler>(store_, attrs_);
  }

 private:
  std::shared_ptr<LogCapture::Store> store_;
  std::vector<telemetry::Attr> attrs_;
};

}  // namespace

LogCapture::LogCapture() : store_(std::make_shared<Store>()), previous_(telemetry::log::logger()) {
  // The old logger was saved in the initializer list, before this replaces it.
  telemetry::log::setLogger(
      telemetry::Logger(std::make_shared<CaptureHandler>(store_, std::vector<telemetry::Attr>{})));
}

LogCapture::~LogCapture() { telemetry::log::setLogger(previous_); }

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lock(store_->mu);
  return store_->lines;
}

std::optional<LogCapture::Line> LogCapture::find(std::string_view message) const {
  std::lock_guard lock(store_->mu);
  for (const Line& l : store_->lines) {
    if (l.message == message) return l;
  }
  return std::nullopt;
}

bool LogCapture::has(telemetry::Level level, std::string_view message) const {
  // The first line with this message decides.
  auto line = find(message);
  return line && line->level == level;
}

}  // namespace harbinet::testing
