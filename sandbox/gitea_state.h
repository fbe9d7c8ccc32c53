// The Gitea subset the forge driver uses: repositories (each backed by a local bare
// repository that merges really change), pull requests with their reviews and comments,
// and the access tokens that authenticate calls.
//
// Seed (top-level "gitea" key):
//   {"tokens": {"gitea-token-1": "runner-bot"},
//    "repositories": [{"owner": "acme", "name": "widgets", "path": "repos/widgets.git",
//                      "default_branch": "main",
//                      "pull_requests": [{"title": "Older work", "head": "feature/a",
//                                         "base": "main", "state": "closed"}]}]}
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace harbinet::sandbox {

struct GiteaPull {
  int64_t number = 0;
  std::string title{};
  std::string body{};
  std::string head{};
  std::string base{};
  std::string state = "open";  // "open" or "closed"
  bool merged = false;
  std::string merged_at{};
  std::string merge_commit_sha{};
  std::string merge_style{};  // the "Do" it was merged with
  std::string poster{};
  std::string created_at{};
};

struct GiteaReview {
  int64_t id = 0;
  int64_t number = 0;
  std::string event{};
  std::string body{};
  std::string user{};
};

struct GiteaComment {
  int64_t id = 0;
  int64_t number = 0;
  std::string body{};
  std::string user{};
};

struct GiteaRepo {
  std::string owner{};
  std::string name{};
  std::string path{};  // the bare repository
  std::string default_branch = "main";
  std::vector<GiteaPull> pulls{};  // by number
  std::vector<GiteaReview> reviews{};
  std::vector<GiteaComment> comments{};
  std::set<int64_t> merging{};  // pulls whose merge is running

  GiteaPull* pull(int64_t number);
  const GiteaPull* pull(int64_t number) const;
};

struct Gitea {
  std::map<std::string, std::string, std::less<>> tokens{};  // token -> user login
  // By "owner/name" in lower case: Gitea's names are case-insensitive.
  std::map<std::string, GiteaRepo, std::less<>> repos{};
  int64_t next_id = 1;

  GiteaRepo* repo(std::string_view owner, std::string_view name);
  const GiteaRepo* repo(std::string_view owner, std::string_view name) const;
};

// What /_sandbox/state shows: repositories, pull requests, reviews and comments (tokens
// are left out; a count says how many there are).
nlohmann::json giteaStateJson(const Gitea& g);

// Reads the seed's "gitea" entry; relative paths start at baseDir. The error names where
// the problem is.
std::optional<std::string> readGiteaSeed(const nlohmann::json& entry, const std::string& baseDir,
                                         const std::string& now, Gitea& out);

}  // namespace harbinet::sandbox
