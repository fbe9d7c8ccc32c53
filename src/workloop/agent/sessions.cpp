// The session store and its file.
#include "workloop/agent/sessions.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "base/files.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "base/text.h"
#include "telemetry/logger.h"

namespace harbinet::workloop {
namespace {

// One entry as the file holds it.
struct FileEntry {
  // The times are kept as RFC 3339 text here; saveLocked formats them and load parses them back,
  // so a malformed time is found in load and not by the JSON decoder.
  std::string session_id;
  std::string created_at;
  std::string last_used;

  // Both load and saveLocked go through this list, so changing a name here changes the file format
  // and affects files already on disk.
  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&FileEntry::session_id, "session_id"),
                              field(&FileEntry::created_at, "created_at"),
                              field(&FileEntry::last_used, "last_used"));
  }
};

// A key part with ':' and '%' escaped, so that an ID holding a colon can neither pass for
// two parts nor match another card's prefix. IDs without either character read as they are.
std::string keyPart(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Escaping '%' as well keeps distinct inputs distinct: "a:b" becomes "a%3Ab", while an ID that
  // already reads "a%3Ab" becomes "a%253Ab".
  for (char c : s) {
    if (c == ':') {
      out += "%3A";
    } else if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  return out;
}

// "agent:card:" — the prefix of every stage of one card.
std::string cardPrefix(std::string_view agentID, std::string_view cardID) {
  // The closing colon stops one card's prefix from matching a longer ID: "a:c1:" does not match
  // "a:c10:implement".
  return keyPart(agentID) + ":" + keyPart(cardID) + ":";
}

std::string sessionKey(std::string_view agentID, std::string_view cardID, std::string_view stage) {
  return cardPrefix(agentID, cardID) + keyPart(stage);
}

}  // namespace

base::Result<std::string> DefaultSessionsPath() {
  auto home = base::home_dir();
  if (!home) return base::fail(home.error());
  return base::join(*home, ".harbinet-runner", "sessions.json");
}

SessionStore::SessionStore(std::string path, const base::Clock& clock)
    : path_(std::move(path)), clock_(clock) {
  // Runs in the body, after every member is initialized, because load uses path_ and, through
  // expired, clock_.
  load();
}

bool SessionStore::expired(const Entry& e) const {
  // Age counts from createdAt, so reading an entry does not lengthen its life. An entry exactly 24
  // hours old is still valid.
  return clock_.now() - e.createdAt > kSessionLifetime;
}

std::string SessionStore::Get(std::string_view agentID, std::string_view cardID,
                              std::string_view stage) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sessionKey(agentID, cardID, stage));
  if (it == sessions_.end()) return {};
  // The entry is dropped from memory only. The file keeps it until the next Set or Clear, and load
  // filters out expired entries when it reads.
  if (expired(it->second)) {
    sessions_.erase(it);
    return {};
  }
  // The new time also stays in memory until the next save.
  it->second.lastUsed = clock_.now();
  return it->second.sessionID;
}

void SessionStore::Set(std::string_view agentID, std::string_view cardID, std::string_view stage,
                       std::string_view sessionID) {
  if (sessionID.empty()) return;
  std::lock_guard lock(mu_);
  // One clock reading serves both times. Replacing an entry therefore restarts its 24 hours.
  const base::SystemTime now = clock_.now();
  sessions_.insert_or_assign(sessionKey(agentID, cardID, stage),
                             Entry{std::string(sessionID), now, now});
  // Evicting after the insert and before the save keeps the written file within kMaxSessions.
  evictLocked();
  saveLocked();
}

void SessionStore::Clear(std::string_view agentID, std::string_view cardID) {
  std::lock_guard lock(mu_);
  const std::string prefix = cardPrefix(agentID, cardID);
  // The map is sorted, so the card's keys lie side by side: the loop starts at the first key not
  // below the prefix and stops at the first that lacks it.
  for (auto it = sessions_.lower_bound(prefix);
       it != sessions_.end() && it->first.starts_with(prefix);) {
    it = sessions_.erase(it);
  }
  saveLocked();
}

size_t SessionStore::Size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void SessionStore::evictLocked() {
  // Expired entries go first so that they cost no live entry its place: 103 entries with 5 expired
  // leave 98, and the loop below does not run.
  std::erase_if(sessions_, [&](const auto& kv) { return expired(kv.second); });
  // load does not apply the cap, so the first Set after reading a larger file may have to remove
  // several entries here.
  while (sessions_.size() > kMaxSessions) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.lastUsed < oldest->second.lastUsed) oldest = it;
    }
    sessions_.erase(oldest);
  }
}

// The caller must hold mu_, as this walks sessions_ without locking.
void SessionStore::saveLocked() {
  if (path_.empty()) return;
  std::map<std::string, FileEntry> file;
  for (const auto& [key, e] : sessions_) {
    file.emplace(key, FileEntry{e.sessionID, base::format_rfc3339_nano(e.createdAt),
                                base::format_rfc3339_nano(e.lastUsed)});
  }
  // A bare file name has no parent, and then there is no directory to create.
  const std::string dir = std::filesystem::path(path_).parent_path().string();
  if (!dir.empty()) {
    if (auto st = base::mkdir_all(dir, 0700); !st) {
      log::warn("failed to create session dir", {{"error", st.error()}});
      return;
    }
  }
  // A failed write leaves the map as it was. Each save writes the whole map, so the next one that
  // succeeds also covers the changes this one missed.
  if (auto st =
          base::write_file_atomic(path_, base::json::encode(file), {.mode = 0600, .force = true});
      !st) {
    log::warn("failed to save sessions", {{"error", st.error()}});
  }
}

void SessionStore::setAside(const base::Error& why) {
  const std::string aside = path_ + ".corrupt";
  // If the rename fails, the file stays at path_ and the next successful save replaces it.
  if (std::rename(path_.c_str(), aside.c_str()) != 0) {
    log::warn("failed to parse sessions file, starting fresh",
              {{"error", why},
               {"path", path_},
               {"set_aside_error", base::os_error("rename", path_, errno)}});
    return;
  }
  log::warn("failed to parse sessions file, starting fresh",
            {{"error", why}, {"path", path_}, {"moved_to", aside}});
}

void SessionStore::load() {
  if (path_.empty()) return;
  auto text = base::read_file(path_, kMaxSessionsFileBytes);
  if (!text) {
    const auto* pe = base::as<base::PathError>(text.error());
    // Only the size error sets the file aside; other read errors, a missing file among them, leave
    // the store empty without a log line.
    if (pe != nullptr && pe->errnum == EFBIG) setAside(text.error());
    return;
  }
  // The optional lets a JSON null be told apart from an object, so the loop below can reject it by
  // key.
  auto file = base::json::decode<std::map<std::string, std::optional<FileEntry>>>(*text);
  if (!file) {
    setAside(file.error());
    return;
  }
  // Entries gather in a local map, so one bad entry rejects the whole file and sessions_ is never
  // left half filled.
  std::map<std::string, Entry> loaded;
  for (const auto& [key, fe] : *file) {
    if (!fe) {
      setAside(base::Error("entry " + base::quote(key) + " is null"));
      return;
    }
    auto created = base::parse_rfc3339(fe->created_at);
    auto used = base::parse_rfc3339(fe->last_used);
    if (!created || !used) {
      // Only a failed result has an error to read, so the one that failed is picked; when both
      // failed, the created_at error is reported.
      setAside(base::wrap("entry " + base::quote(key), created ? used.error() : created.error()));
      return;
    }
    Entry e{fe->session_id, *created, *used};
    if (!expired(e)) loaded.emplace(key, std::move(e));
  }
  // Counted before the move, after which the size of loaded can no longer be relied on.
  const size_t count = loaded.size();
  {
    std::lock_guard lock(mu_);
    sessions_ = std::move(loaded);
  }
  log::info("loaded sessions from disk", {{"count", count}, {"path", path_}});
}

}  // namespace harbinet::workloop
