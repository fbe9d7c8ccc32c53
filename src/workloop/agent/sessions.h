// The coding agent's session IDs per agent, card and stage, so that a later run on the same
// card (after an approval, a rework or a restart) resumes the agent's conversation instead
// of starting cold. Entries live 24 hours; at most 100 are kept, the least recently used
// going first. With a path the store is mirrored to a JSON file that is replaced whole on
// every change, so a crash never leaves half a file.
//
//   auto path = workloop::DefaultSessionsPath();      // ~/.harbinet-runner/sessions.json
//   workloop::SessionStore sessions(path ? *path : "");
//   std::string resume = sessions.Get(agentID, cardID, "implement");   // "" when none
//   sessions.Set(agentID, cardID, "implement", result.SessionID);
//   sessions.Clear(agentID, cardID);                   // every stage of the card
//
// File problems never fail a caller: they are logged and the store goes on in memory.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace harbinet::workloop {

// How long an entry lives after it was set.
inline constexpr base::Duration kSessionLifetime = std::chrono::hours(24);
// How many entries the store keeps.
inline constexpr size_t kMaxSessions = 100;
// A sessions file larger than this is not one the runner wrote (a full store takes a few
// kilobytes), so it is set aside instead of read.
inline constexpr size_t kMaxSessionsFileBytes = 1 << 20;

// ~/.harbinet-runner/sessions.json; an error when the home directory is unknown.
[[nodiscard]] base::Result<std::string> DefaultSessionsPath();

// Safe for concurrent use; every operation holds the store's lock for its whole duration,
// file writing included.
class SessionStore {
 public:
  // An empty path keeps the store in memory only. Otherwise the file is read now: a missing
  // or unreadable file starts the store empty; a corrupt or oversized one is renamed to
  // <path>.corrupt with a warning, and the store starts empty. `clock` must outlive the store.
  explicit SessionStore(std::string path, const base::Clock& clock = base::real_clock());
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // The session ID, or "" when there is none or it has expired (an expired entry is
  // dropped). A hit counts as a use for the least-recently-used order.
  std::string Get(std::string_view agentID, std::string_view cardID, std::string_view stage);
  // Stores sessionID (replacing any entry of the same stage), evicts, saves. An empty
  // sessionID is ignored.
  void Set(std::string_view agentID, std::string_view cardID, std::string_view stage,
           std::string_view sessionID);
  // Forgets every stage of that card for that agent, then saves.
  void Clear(std::string_view agentID, std::string_view cardID);

  // The number of entries held, expired ones not yet dropped included.
  size_t Size() const;

 private:
  struct Entry {
    std::string sessionID;
    base::SystemTime createdAt;
    base::SystemTime lastUsed;
  };

  void load();
  void setAside(const base::Error& why);
  void evictLocked();
  void saveLocked();
  bool expired(const Entry& e) const;

  mutable std::mutex mu_;
  std::map<std::string, Entry> sessions_;
  const std::string path_;
  const base::Clock& clock_;
};

}  // namespace harbinet::workloop
