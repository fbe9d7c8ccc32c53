// The seed loader shared by the files that read a seed's parts (seed.cpp: identity and
// workspaces; seed_boards.cpp: boards and what is on them). Not for use elsewhere.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/json_reader.h"
#include "sandbox/state.h"

namespace harbinet::sandbox {

std::string seedItem(const std::string& list, size_t i);
std::string seedQuoted(std::string_view s);

// Collects the first problem of a whole seed; readers report into it.
struct Loader {
  const std::string& now;
  std::string baseDir;  // relative repository paths start here
  State state;
  std::optional<std::string> error;
  // Card references that may point forward in the file, checked at the end.
  struct Dependency {
    std::string card_id;
    std::string depends_on;
    std::string where;
  };
  std::vector<Dependency> dependencies;

  bool failed() const { return error.has_value(); }
  void fail(std::string message) {
    if (!error) error = std::move(message);
  }
  void finish(const FieldReader& r) {
    if (auto st = r.finish(); !st) fail(st.error().message());
  }

  void users(const nlohmann::json& list);
  void addKey(const std::string& key, KeyOwner owner, const std::string& where);
  void agents(const nlohmann::json& list);
  void workspaces(const nlohmann::json& list);
  void approvals(const nlohmann::json& list);
  void boards(const nlohmann::json& list, const Workspace& ws, const std::string& where);
  void columns(const nlohmann::json& list, Board& board, const std::string& where);
  void repos(const nlohmann::json& list, Board& board, const std::string& where);
  void loop(const nlohmann::json& entry, Board& board, const std::string& where);
  void definition(const nlohmann::json& entry, Board& board, const std::string& where);
  void cards(const nlohmann::json& list, const Board& board, const std::string& where);
  void participants(const nlohmann::json& list, Card& card, const std::string& where);
  void notes(const nlohmann::json& list, const Board& board, const std::string& where);
  void checkReferences();
};

}  // namespace harbinet::sandbox
