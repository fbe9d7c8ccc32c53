// Rendering of console lines: time, level tag, message, attributes, one write per line.
#include "telemetry/console_handler.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/text.h"

namespace harbinet::telemetry {

namespace {

// Routine details an operator does not need on every line; -verbose shows them.
constexpr std::array<std::string_view, 18> kAttrsHiddenByDefault = {
    "execution_id",  "dir",         "cmd",          "args",   "stdin_len", "endpoint",
    "url",           "agent_id",    "user_id",      "path",   "addr",      "poll_interval",
    "drain_timeout", "health_port", "idle_backoff", "commit", "built",     "prev_version",
};

bool hiddenByDefault(std::string_view key) {
  return std::find(kAttrsHiddenByDefault.begin(), kAttrsHiddenByDefault.end(), key) !=
         kAttrsHiddenByDefault.end();
}

// A card id in UUID form is recognisable by its first group.
constexpr size_t kShortCardIdBytes = 8;

std::string_view keyColor(std::string_view key) {
  if (key == "card_id") return kPalette.yellow;
  if (key == "role") return kPalette.cyan;
  if (key == "error") return kPalette.red;
  if (key == "phase" || key == "stage") return kPalette.magenta;
  return kPalette.dim;
}

// Blanks and '=' would make the pair ambiguous to read; unsafe runes could forge lines or
// send escape sequences. Either way the text is shown quoted.
std::string consoleText(std::string_view text) {
  // An empty text passes unquoted, so its pair ends at the '='.
  if (text.find_first_of(" \t=") != std::string_view::npos || hasUnsafeRunes(text)) {
    return base::quote(text);
  }
  return std::string(text);
}

// The system clock counts from the Unix epoch in UTC, so taking away the whole days leaves the
// time of day with no time zone lookup. Fractions are cut, not rounded: 12:04:05.900 prints as
// 12:04:05Z.
void appendTime(std::string& line, base::SystemTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const std::chrono::hh_mm_ss hms(secs - std::chrono::floor<std::chrono::days>(secs));
  line += kPalette.gray;
  auto twoDigits = [&line](long v) {
    line += static_cast<char>('0' + v / 10);
    line += static_cast<char>('0' + v % 10);
  };
  twoDigits(hms.hours().count());
  line += ':';
  twoDigits(hms.minutes().count());
  line += ':';
  twoDigits(hms.seconds().count());
  line += 'Z';
  line += kPalette.reset;
  line += ' ';
}

// A level between two named ones takes the tag of the lower, and everything below Info is DEBUG.
// WARN and INFO carry a trailing blank so that messages start in the same column.
void appendLevelTag(std::string& line, Level level) {
  if (level >= Level::Error) {
    line += kPalette.red;
    line += kPalette.bold;
    line += "ERROR";
  } else if (level >= Level::Warn) {
    line += kPalette.yellow;
    line += kPalette.bold;
    line += "WARN ";
  } else if (level >= Level::Info) {
    line += kPalette.green;
    line += "INFO ";
  } else {
    line += kPalette.gray;
    line += "DEBUG";
  }
  line += kPalette.reset;
  line += ' ';
}

}  // namespace

ConsoleHandler::ConsoleHandler(std::shared_ptr<LogWriter> out, Level level, bool verbose)
    : out_(std::move(out)), level_(level), verbose_(verbose) {}

// The line is built whole and handed over in one write, because the writer's lock covers a single
// call. A key present both in the handler and in the record is printed twice.
base::Status ConsoleHandler::Handle(const Record& record) const {
  std::string line;
  line.reserve(128);
  appendTime(line, record.time);
  appendLevelTag(line, record.level);
  line += kPalette.bold;
  // The message is tested by itself, since the line already holds the palette's own escape bytes.
  // Blanks and '=' do not cause quoting here.
  line +=
      hasUnsafeRunes(record.message) ? base::quote(record.message) : std::string(record.message);
  line += kPalette.reset;
  for (const Attr& a : attrs_) renderAttr(line, a);
  for (const Attr& a : record.attrs) renderAttr(line, a);
  line += '\n';
  return out_->write(line);
}

void ConsoleHandler::renderAttr(std::string& line, const Attr& attr) const {
  if (attr.key.empty()) return;
  // Tested before text() is called, so a hidden lazy value is never computed.
  if (!verbose_ && hiddenByDefault(attr.key)) return;
  std::string raw = attr.value.text();
  // An id starting "3f2a9c1e-" is cut to "3f2a9c1e"; an id with no dash, or one under 8 bytes, is
  // shown whole.
  if (!verbose_ && attr.key == "card_id" && raw.size() > kShortCardIdBytes - 1 &&
      raw.find('-') != std::string::npos) {
    raw = std::string(base::truncate_bytes(raw, kShortCardIdBytes));
  }
  line += ' ';
  line += keyColor(attr.key);
  line += hasUnsafeRunes(attr.key) ? base::quote(attr.key) : attr.key;
  line += kPalette.reset;
  line += '=';
  if (attr.key == "error") {
    line += kPalette.red;
    line += consoleText(raw);
    line += kPalette.reset;
  } else {
    line += consoleText(raw);
  }
}

// The copy shares out_, and with it the lock, but owns its attribute list; this handler stays
// unchanged for threads still using it.
std::shared_ptr<const Handler> ConsoleHandler::WithAttrs(std::span<const Attr> attrs) const {
  auto h = std::make_shared<ConsoleHandler>(*this);
  h->attrs_.insert(h->attrs_.end(), attrs.begin(), attrs.end());
  return h;
}

std::shared_ptr<const Handler> ConsoleHandler::WithGroup(std::string_view name) const {
  auto h = std::make_shared<ConsoleHandler>(*this);
  if (name.empty()) return h;
  // Group "a" followed by "b" gives "a.b"; an empty name returns a plain copy with the path
  // unchanged.
  h->group_ = group_.empty() ? std::string(name) : group_ + "." + std::string(name);
  return h;
}

}  // namespace harbinet::telemetry
