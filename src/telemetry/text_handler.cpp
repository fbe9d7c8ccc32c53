// Rendering of plain key=value lines.
#include "telemetry/text_handler.h"

#include "base/text.h"

namespace harbinet::telemetry {

namespace {

// An empty value is quoted so that it stays visible after the '='.
std::string textValue(std::string_view s) {
  if (s.empty() || s.find_first_of(" =\"") != std::string_view::npos || hasUnsafeRunes(s)) {
    return base::quote(s);
  }
  return std::string(s);
}

void appendPair(std::string& line, std::string_view prefix, const Attr& attr) {
  // An attribute without a key is dropped together with its value.
  if (attr.key.empty()) return;
  line += ' ';
  line += textValue(std::string(prefix) + attr.key);
  line += '=';
  line += textValue(attr.value.text());
}

}  // namespace

TextHandler::TextHandler(std::shared_ptr<LogWriter> out, Level level)
    : out_(std::move(out)), level_(level) {}

// Does not test the level itself; Logger::log asks Enabled first. The whole line goes out in a
// single write.
base::Status TextHandler::Handle(const Record& record) const {
  std::string line;
  line.reserve(160);
  line += "time=";
  line += base::format_rfc3339(record.time, true);
  line += " level=";
  line += levelName(record.level);
  line += " msg=";
  line += textValue(record.message);
  // Already starts with a blank when not empty. A key repeated in the record is written twice.
  line += fixed_;
  for (const Attr& a : record.attrs) appendPair(line, keyPrefix_, a);
  line += '\n';
  return out_->write(line);
}

std::shared_ptr<const Handler> TextHandler::WithAttrs(std::span<const Attr> attrs) const {
  auto h = std::make_shared<TextHandler>(*this);
  // Rendered with the prefix of this moment: under group "g", k=v becomes " g.k=v", and a later
  // group "h" affects only attributes added after it.
  for (const Attr& a : attrs) appendPair(h->fixed_, keyPrefix_, a);
  return h;
}

std::shared_ptr<const Handler> TextHandler::WithGroup(std::string_view name) const {
  auto h = std::make_shared<TextHandler>(*this);
  if (!name.empty()) h->keyPrefix_ = keyPrefix_ + std::string(name) + ".";
  return h;
}

}  // namespace harbinet::telemetry
