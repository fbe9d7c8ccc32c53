// Real git work in a local bare repository, for the emulated forges (the sandbox's Gitea
// routes and fake-gh): branch look-ups, mergeability, and merges made in a scratch clone
// and pushed back, so that a test sees exactly what a forge's merge leaves behind.
//
//   bare::MergeRequest m{.bare = "/tmp/x/widgets.git", .base = "main", .head = "feature",
//                        .strategy = "squash", .subject = "Add search (#3)"};
//   if (auto problem = bare::merge(m)) return fail(*problem);
//
// Every call runs git as a child of its own; none waits on a lock of the caller's.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace harbinet::sandbox::bare {

struct GitResult {
  bool ok = false;
  std::string out{};
  std::string err{};
};

// git with args in dir (the caller's environment, no shell).
GitResult runGit(const std::string& dir, const std::vector<std::string>& args);

// The commit refs/heads/<branch> of the bare repository names, or "" when there is none.
std::string branchCommit(const std::string& bare, const std::string& branch);
bool branchExists(const std::string& bare, const std::string& branch);
// The paths that differ between the merge base of base and head, and head.
std::vector<std::string> changedFiles(const std::string& bare, const std::string& base,
                                      const std::string& head);
// Whether head merges into base without conflicts (git merge-tree).
bool mergeable(const std::string& bare, const std::string& base, const std::string& head);
// Removes refs/heads/<branch>.
void deleteBranch(const std::string& bare, const std::string& branch);

struct MergeRequest {
  std::string bare{};
  std::string base{};
  std::string head{};
  // "merge" (a merge commit), "squash" (one commit) or "rebase" (head's commits replayed
  // onto base, base fast-forwarded).
  std::string strategy{};
  // The subject of the merge or squash commit.
  std::string subject{};
};

// Merges and pushes the new base; nothing on success, else why not: "conflict" when the
// branches do not merge cleanly, another text for anything else.
std::optional<std::string> merge(const MergeRequest& m);

}  // namespace harbinet::sandbox::bare
