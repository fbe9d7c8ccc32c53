// Pull requests on GitHub through the `gh` program: the records its JSON output is read
// into, the pure helpers around its command lines and outputs, and the error payloads that
// keep what a forge said apart from our own error text.
//
// The operations themselves are methods of git::Manager (gh.cpp): they run `gh` in the
// checkout with the manager's hardened environment and role token, so `gh` finds the
// repository from the checkout's remote.
//
//   auto url = mgr.CreatePR(ctx, dir, "Add search", "Implements card 42", "main");
//   if (auto st = mgr.MergePR(ctx, dir, *url, "squash"); !st) {
//     if (const auto* said = base::as<git::ForgeOutput>(st.error())) ... said->Text ...
//   }
//
// Pull-request URLs handed to the operations (they may come from card text) are accepted
// only as https URLs of the checkout's own repository, and they always follow "--" on the
// command line, so none can become an option of `gh`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace harbinet::git {

// A pull request's state as `gh pr view --json state,mergeStateStatus` reports it.
struct PRStatus {
  std::string State{};             // "OPEN", "CLOSED" or "MERGED"
  std::string MergeStateStatus{};  // "CLEAN", "BLOCKED", "DIRTY", ...
};

// An open pull request with the paths it changes.
struct PullRequestFiles {
  int Number = 0;
  std::string HeadRefName{};
  std::vector<std::string> Files{};
};

// The payload of every failed child run through Manager::Run: the program and what it
// wrote to standard error (URL credentials masked). The error's text also carries the
// command line, whose arguments (titles, URLs) must never be read as the program's words.
struct CommandOutput {
  std::string Program{};
  std::string Stderr{};
  std::string message() const { return Stderr; }
};

// What a forge itself answered to a failed call (gh's standard error, a REST body or a
// transport's own description), with the change's URL and repository names blanked out,
// so that a repository called "timeout-lib" cannot make its failures look transient.
struct ForgeOutput {
  std::string Text{};
  std::string message() const { return Text; }
};

// err with a ForgeOutput payload added to its chain; the text stays the same.
base::Error WithForgeOutput(base::Error err, std::string text);

// text with every occurrence of each name replaced by "<name>". A name is matched without
// regard to ASCII case and only as a whole token: the characters around it must not be
// letters, digits, '-', '_' or '.'.
std::string BlankNames(std::string_view text, const std::vector<std::string>& names);

// The body of the branch-protection request: a status check "ci" that is up to date with
// the base, not for administrators, pull requests with no required approvals and stale
// reviews dismissed, no push restrictions.
inline constexpr std::string_view kBranchProtectionBody =
    R"({"required_status_checks":{"strict":true,"contexts":["ci"]},"enforce_admins":false,)"
    R"("required_pull_request_reviews":{"required_approving_review_count":0,)"
    R"("dismiss_stale_reviews":true},"restrictions":null})";

// The arguments of `gh` and the body for standard input that set a branch's protection.
struct GhRequest {
  std::vector<std::string> args{};
  std::string body{};
};

// api --method PUT repos/{owner}/{repo}/branches/{branch}/protection --input - with
// kBranchProtectionBody. Owner, repository and each "/"-separated part of the branch are
// path-escaped.
GhRequest branchProtectionRequest(std::string_view ownerRepo, std::string_view branch);
// api --method GET repos/{owner}/{repo}/branches/{branch} --jq .protected: prints "true" or
// "false", whether the branch has protection already. Escaped the same way.
GhRequest branchProtectedRequest(std::string_view ownerRepo, std::string_view branch);

// The URL of an existing pull request in gh's "already exists" message: from the first
// "https://" after the first "already exists:" to the next blank, tab or line end; empty
// when either marker is missing.
std::string extractExistingPRURL(std::string_view text);

// Decodes {"state": ..., "mergeStateStatus": ...}; failure "parsing PR status <url>: ...".
[[nodiscard]] base::Result<PRStatus> parsePRStatus(std::string_view json, std::string_view url);

// Decodes an array of {"number", "headRefName", "files": [{"path"}]}, keeping both orders;
// failure "parsing open PR list: ...".
[[nodiscard]] base::Result<std::vector<PullRequestFiles>> parseOpenPRList(std::string_view json);

// "owner/repo" from a remote URL: the path after the host of a "scheme://" URL, or what
// follows the colon of the scp-like form, ".git" dropped; exactly two non-empty parts.
[[nodiscard]] base::Result<std::string> OwnerRepoFromURL(std::string_view raw);

// The host a remote URL names ("https://u@h:1/x" and "git@h:x" both give "h"); empty for a
// local path.
std::string RemoteHost(std::string_view raw);

// A pull request's web URL taken apart: https://{host}[:port]/{owner}/{repo}/pull/{number},
// with an optional final "/"; the host is kept without the port. Nothing for any other
// shape (another scheme, user info, a query, a fragment, more or fewer path parts, owner or
// repository names outside letters, digits, '-', '_' and '.', a number that is not a
// positive decimal).
struct PullRequestURL {
  std::string host{};
  std::string owner{};
  std::string repo{};
  int number = 0;
};
std::optional<PullRequestURL> ParsePullRequestURL(std::string_view url);

}  // namespace harbinet::git
