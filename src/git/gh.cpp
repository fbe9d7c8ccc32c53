// The manager's pull-request operations: `gh` command lines, bodies on standard input, JSON
// read with explicit field lists, and the checks that keep card text from steering `gh`.
#include <algorithm>
#include <array>

#include "base/json.h"
#include "base/text.h"
#include "git/manager.h"
#include "telemetry/logger.h"

namespace harbinet::git {

namespace {

// An accepted word is put straight behind "--" to form a flag of `gh pr review`, so an entry here
// must be the name of a real flag. kMergeStrategies is used the same way for `gh pr merge`.
constexpr std::array<std::string_view, 3> kReviewDecisions = {"approve", "request-changes",
                                                              "comment"};
constexpr std::array<std::string_view, 3> kMergeStrategies = {"squash", "rebase", "merge"};

bool contains(std::span<const std::string_view> list, std::string_view v) {
  return std::ranges::find(list, v) != list.end();
}

// The characters that continue a name for BlankNames. "." and "/" are not among them, so a
// repository name is still found as a whole inside a path or in front of ".git".
bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// What `gh pr view --json headRefName` answers.
struct PRHead {
  std::string headRefName;
  static constexpr auto json_fields() {
    return base::json::fields(base::json::field(&PRHead::headRefName, "headRefName"));
  }
};

// What `gh repo view --json nameWithOwner` answers.
struct RepoName {
  std::string nameWithOwner;
  static constexpr auto json_fields() {
    return base::json::fields(base::json::field(&RepoName::nameWithOwner, "nameWithOwner"));
  }
};

bool equalFold(std::string_view a, std::string_view b) {
  return base::to_lower(a) == base::to_lower(b);
}

// What gh wrote to standard error, or empty when the error carries no such record.
std::string ghStderr(const base::Error& err) {
  const CommandOutput* out = base::as<CommandOutput>(err);
  return out ? out->Stderr : "";
}

// Escapes the text between slashes piece by piece and puts the slashes back, so "feature/x#1"
// stays two path segments while the "#" goes through path_escape. The last piece has no slash:
// substr with npos takes the rest and the loop ends.
std::string escapedSegments(std::string_view path) {
  std::string out;
  while (true) {
    size_t slash = path.find('/');
    out += base::path_escape(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    out += '/';
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string branchAPIPath(std::string_view ownerRepo, std::string_view branch) {
  return "repos/" + escapedSegments(ownerRepo) + "/branches/" + escapedSegments(branch);
}

}  // namespace

// The text goes into the cause as a ForgeOutput record, so the visible message stays the same as
// before. The message is copied first because err is moved into the joined cause.
base::Error WithForgeOutput(base::Error err, std::string text) {
  std::string message = err.message();
  return base::Error::withCause(
      std::move(message),
      base::join({std::move(err), base::Error::of(ForgeOutput{.Text = std::move(text)})}));
}

// Replaces whole-word occurrences of the names, ignoring case, one name per pass. With "acme/app"
// and "app", the text "acme/app: apple" becomes "<name>: apple": the longer name goes first, and
// "app" in "apple" stays because a token character follows it.
std::string BlankNames(std::string_view text, const std::vector<std::string>& names) {
  std::vector<std::string> sorted;
  for (const auto& n : names) {
    // An empty name would be found at every position, so it is dropped here.
    if (!n.empty()) sorted.push_back(base::to_lower(n));
  }
  // Longer names first, so a URL goes whole before the repository name inside it.
  std::ranges::sort(sorted, [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const auto& name : sorted) {
    // Matches are found in the lowered copy but cut from the original, which keeps its upper and
    // lower case. This works as long as lowering leaves every byte offset unchanged.
    std::string lower = base::to_lower(out);
    std::string next;
    size_t from = 0;
    for (size_t at = lower.find(name); at != std::string::npos; at = lower.find(name, at + 1)) {
      // from is the first byte not yet copied to next. The search moves on by one character, so a
      // match can start inside the stretch just replaced and has to be skipped.
      if (at < from) continue;
      size_t end = at + name.size();
      bool whole = (at == 0 || !isTokenChar(lower[at - 1])) &&
                   (end == lower.size() || !isTokenChar(lower[end]));
      if (!whole) continue;
      next.append(out, from, at - from).append("<name>");
      from = end;
    }
    next.append(out, from);
    out = std::move(next);
  }
  return out;
}

GhRequest branchProtectionRequest(std::string_view ownerRepo, std::string_view branch) {
  return {.args = {"api", "--method", "PUT", branchAPIPath(ownerRepo, branch) + "/protection",
                   "--input", "-"},
          .body = std::string(kBranchProtectionBody)};
}

// Asks for the branch itself and not for its protection settings; the jq filter reduces the answer
// to a bare "true" or "false", which EnsureBranchProtection compares as text.
GhRequest branchProtectedRequest(std::string_view ownerRepo, std::string_view branch) {
  return {
      .args = {"api", "--method", "GET", branchAPIPath(ownerRepo, branch), "--jq", ".protected"}};
}

base::Result<std::string> Manager::gh(const base::Context& ctx, std::string_view repoDir,
                                      std::vector<std::string> args) const {
  return Run(ctx, repoDir, "gh", std::move(args));
}

base::Result<std::string> Manager::RemoteURL(const base::Context& ctx,
                                             std::string_view repoDir) const {
  if (auto st = checkRepoDir(repoDir); !st) return base::fail(st.error());
  return remoteURL(ctx, repoDir);
}

// For callers that have already checked repoDir; RemoteURL is the same query with that check in
// front. The newline git prints is trimmed, because the result is parsed and compared.
base::Result<std::string> Manager::remoteURL(const base::Context& ctx,
                                             std::string_view repoDir) const {
  auto out = git(ctx, repoDir, {"remote", "get-url", "--", remote()});
  if (!out) return base::fail(base::wrap("reading remote " + base::quote(remote()), out.error()));
  return std::string(base::trim_space(*out));
}

base::Result<std::string> Manager::ownerRepoFromRemote(const base::Context& ctx,
                                                       std::string_view repoDir) const {
  auto url = remoteURL(ctx, repoDir);
  if (!url) return base::fail(url.error());
  return OwnerRepoFromURL(*url);
}

// The gate that the methods taking a pull-request URL pass before they act on it. It tests the
// form first, then reads the checkout's remote and requires host and owner/repo to agree with it.
// The parsed parts are returned, which MergePR uses for the names it blanks.
base::Result<PullRequestURL> Manager::checkPullRequestURL(const base::Context& ctx,
                                                          std::string_view repoDir,
                                                          std::string_view url) const {
  if (auto st = checkRepoDir(repoDir); !st) return base::fail(st.error());
  auto pr = ParsePullRequestURL(url);
  if (!pr) {
    return base::fail("refusing pull-request URL " + base::quote(url) +
                      ": not of the form https://<host>/<owner>/<repo>/pull/<number>");
  }
  auto remote = remoteURL(ctx, repoDir);
  if (!remote) return base::fail(remote.error());
  auto ownerRepo = OwnerRepoFromURL(*remote);
  if (!ownerRepo) return base::fail(ownerRepo.error());
  const std::string host = RemoteHost(*remote);
  const std::string prRepo = pr->owner + "/" + pr->repo;
  // The remote may name the forge by an SSH alias, and the repository by a name it had
  // before a rename or transfer: both are asked about before the URL is refused.
  const bool sameHost = equalFold(pr->host, host) || equalFold(pr->host, sshHostName(ctx, host));
  // The plain comparison comes first, so ssh and gh are started just for a mismatch, and gh is
  // asked about a rename only when the host already agrees. A failed lookup returns an empty
  // string, which cannot equal prRepo because that holds a "/"; the URL is then refused.
  const bool sameRepo = equalFold(prRepo, *ownerRepo) ||
                        (sameHost && equalFold(prRepo, currentRepoName(ctx, repoDir, *ownerRepo)));
  if (!sameHost || !sameRepo) {
    return base::fail("refusing pull-request URL " + base::quote(url) + ": not a pull request of " +
                      *ownerRepo + " on " + host + ", the checkout's repository");
  }
  return *pr;
}

// Returns the real host behind a name from an SSH remote, or an empty string when it cannot be
// found out. `ssh -G` prints the resolved configuration and makes no connection.
std::string Manager::sshHostName(const base::Context& ctx, std::string_view host) const {
  if (host.empty()) return "";
  // GitHub's SSH endpoint on port 443.
  if (equalFold(host, "ssh.github.com")) return "github.com";
  // What ssh itself connects to for this name (a Host alias of ~/.ssh/config).
  auto out = Run(ctx, "", "ssh", {"-G", "--", std::string(host)});
  if (!out) return "";
  std::string_view rest = *out;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline is still examined: line takes all that is left, and rest
    // becomes empty, which ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("hostname ")) {
      // 9 is the length of "hostname " with its space. The result may again be the port-443
      // endpoint, when an alias points to it, so it is mapped once more.
      std::string name(base::trim_space(line.substr(9)));
      return equalFold(name, "ssh.github.com") ? "github.com" : name;
    }
  }
  return "";
}

// Asks the forge for the name the repository has today: after a rename, a lookup by the old name
// answers with the new one. A failed call or an unreadable answer gives an empty string, which
// checkPullRequestURL takes as no match.
std::string Manager::currentRepoName(const base::Context& ctx, std::string_view repoDir,
                                     std::string_view ownerRepo) const {
  auto out = gh(ctx, repoDir, {"repo", "view", std::string(ownerRepo), "--json", "nameWithOwner"});
  if (!out) return "";
  auto answer = base::json::decode<RepoName>(*out);
  return answer ? answer->nameWithOwner : "";
}

// Returns the URL of the new pull request, or of the one already open for the branch, so calling
// it again after a success is not an error. In that second case the given title and body are not
// applied. The body travels on standard input, which "--body-file -" reads.
base::Result<std::string> Manager::CreatePR(const base::Context& ctx, std::string_view repoDir,
                                            std::string_view title, std::string_view body,
                                            std::string_view baseBranch) const {
  if (auto st = checkRepoDir(repoDir); !st)
    return base::fail(base::wrap("creating PR", st.error()));
  std::vector<std::string> args = {"pr",          "create", "--title",     std::string(title),
                                   "--body-file", "-",      "--fill=false"};
  // Without a base branch the flag is left out and gh picks the base itself.
  if (!baseBranch.empty()) {
    args.push_back("--base");
    args.push_back(std::string(baseBranch));
  }
  auto out = RunWithStdin(ctx, repoDir, body, "gh", std::move(args));
  if (!out) {
    // Only gh's own message counts: the error text also carries the title.
    std::string existing = extractExistingPRURL(ghStderr(out.error()));
    if (!existing.empty()) {
      log::info("PR already exists, using existing", {{"url", existing}});
      return existing;
    }
    return base::fail(base::wrap("creating PR", out.error()));
  }
  std::string url(base::trim_space(*out));
  log::info("created PR", {{"url", url}, {"base", baseBranch}});
  return url;
}

// Checks what needs no child process first, the decision and the body, then the URL, and submits
// last. Only an approval may come without a body.
base::Status Manager::ReviewPR(const base::Context& ctx, std::string_view repoDir,
                               std::string_view url, std::string_view decision,
                               std::string_view body) const {
  if (!contains(kReviewDecisions, decision)) {
    return base::fail("invalid review decision " + base::quote(decision) +
                      " (want approve, request-changes, or comment)");
  }
  const std::string context = "reviewing PR " + std::string(url);
  if (body.empty() && decision != "approve") {
    return base::fail(
        base::wrap(context, base::Error("a " + std::string(decision) + " review needs a body")));
  }
  if (auto pr = checkPullRequestURL(ctx, repoDir, url); !pr) {
    return base::fail(base::wrap(context, pr.error()));
  }
  std::vector<std::string> args = {"pr", "review", "--" + std::string(decision)};
  base::Result<std::string> out;
  // Without a body, "--body-file -" is left out too, so gh is not told to read a review text from
  // standard input.
  if (body.empty()) {
    args.insert(args.end(), {"--", std::string(url)});
    out = gh(ctx, repoDir, std::move(args));
  } else {
    args.insert(args.end(), {"--body-file", "-", "--", std::string(url)});
    out = RunWithStdin(ctx, repoDir, body, "gh", std::move(args));
  }
  if (!out) return base::fail(base::wrap(context, out.error()));
  log::info("submitted PR review", {{"url", url}, {"decision", decision}});
  return {};
}

base::Status Manager::CommentPR(const base::Context& ctx, std::string_view repoDir,
                                std::string_view url, std::string_view body) const {
  // Nothing to say counts as success, before the URL is even checked.
  if (body.empty()) return {};
  const std::string context = "commenting on PR " + std::string(url);
  if (auto pr = checkPullRequestURL(ctx, repoDir, url); !pr) {
    return base::fail(base::wrap(context, pr.error()));
  }
  auto out = RunWithStdin(ctx, repoDir, body, "gh",
                          {"pr", "comment", "--body-file", "-", "--", std::string(url)});
  if (!out) return base::fail(base::wrap(context, out.error()));
  log::info("posted PR comment", {{"url", url}});
  return {};
}

base::Result<PRStatus> Manager::CheckPRStatus(const base::Context& ctx, std::string_view repoDir,
                                              std::string_view url) const {
  const std::string context = "checking PR status " + std::string(url);
  if (auto pr = checkPullRequestURL(ctx, repoDir, url); !pr) {
    return base::fail(base::wrap(context, pr.error()));
  }
  auto out =
      gh(ctx, repoDir, {"pr", "view", "--json", "state,mergeStateStatus", "--", std::string(url)});
  if (!out) return base::fail(base::wrap(context, out.error()));
  return parsePRStatus(*out, url);
}

base::Result<std::vector<PullRequestFiles>> Manager::ListOpenPRs(const base::Context& ctx,
                                                                 std::string_view repoDir,
                                                                 std::string_view slug) const {
  // gh returns at most 100 pull requests here, so a caller cannot take a missing one as proof that
  // it is closed. With a slug gh asks that repository; otherwise it works out the repository from
  // repoDir.
  std::vector<std::string> args = {
      "pr", "list", "--state", "open", "--json", "files,headRefName,number", "--limit", "100"};
  if (!slug.empty()) {
    args.push_back("--repo");
    args.push_back(std::string(slug));
  }
  auto out = gh(ctx, repoDir, std::move(args));
  if (!out) return base::fail(base::wrap("gh pr list", out.error()));
  return parseOpenPRList(*out);
}

// Success with an empty string means that the branch has no open pull request: the filter then
// picks an element of an empty list, which gh prints as an empty line. When there are several, the
// first one listed wins.
base::Result<std::string> Manager::CurrentPRForBranch(const base::Context& ctx,
                                                      std::string_view repoDir,
                                                      std::string_view branch) const {
  const std::string context = "gh pr list --head " + std::string(branch);
  if (auto st = checkRepoDir(repoDir); !st) return base::fail(base::wrap(context, st.error()));
  auto out = gh(ctx, repoDir,
                {"pr", "list", "--head", std::string(branch), "--state", "open", "--json", "url",
                 "--jq", ".[0].url"});
  if (!out) return base::fail(base::wrap(context, out.error()));
  return std::string(base::trim_space(*out));
}

base::Result<std::string> Manager::PRHeadBranch(const base::Context& ctx, std::string_view repoDir,
                                                std::string_view url) const {
  const std::string context = "gh pr view " + std::string(url);
  if (auto pr = checkPullRequestURL(ctx, repoDir, url); !pr) {
    return base::fail(base::wrap(context, pr.error()));
  }
  auto out = gh(ctx, repoDir, {"pr", "view", std::string(url), "--json", "headRefName"});
  if (!out) return base::fail(base::wrap(context, out.error()));
  auto head = base::json::decode<PRHead>(*out);
  if (!head) return base::fail(base::wrap(context, head.error()));
  return head->headRefName;
}

base::Result<std::string> Manager::PRBaseBranch(const base::Context& ctx, std::string_view repoDir,
                                                std::string_view url) const {
  const std::string context = "gh pr view " + std::string(url);
  if (auto pr = checkPullRequestURL(ctx, repoDir, url); !pr) {
    return base::fail(base::wrap(context, pr.error()));
  }
  auto out =
      gh(ctx, repoDir,
         {"pr", "view", "--json", "baseRefName", "--jq", ".baseRefName", "--", std::string(url)});
  if (!out) return base::fail(base::wrap(context, out.error()));
  return std::string(base::trim_space(*out));
}

// Validates the strategy and the URL, compares the head branch if one is given, and then merges.
// Nothing has been changed on the forge when one of these checks fails. An empty strategy means
// squash, while an empty headBranch or headCommit switches off the check it stands for.
base::Status Manager::MergePR(const base::Context& ctx, std::string_view repoDir,
                              std::string_view url, std::string_view strategy,
                              std::string_view headBranch, std::string_view headCommit) const {
  const std::string chosen = strategy.empty() ? "squash" : std::string(strategy);
  if (!contains(kMergeStrategies, chosen)) {
    return base::fail("invalid merge strategy " + base::quote(chosen) +
                      " (want squash, rebase, or merge)");
  }
  const std::string context = "merge PR " + std::string(url);
  auto pr = checkPullRequestURL(ctx, repoDir, url);
  if (!pr) return base::fail(base::wrap(context, pr.error()));
  if (!headBranch.empty()) {
    auto viewed = gh(ctx, repoDir, {"pr", "view", std::string(url), "--json", "headRefName"});
    if (!viewed) return base::fail(base::wrap(context, viewed.error()));
    auto head = base::json::decode<PRHead>(*viewed);
    if (!head) return base::fail(base::wrap(context + ": reading its head branch", head.error()));
    // A valid URL may still belong to another card's work: with "feat-a" reviewed and a pull
    // request whose head is "feat-b", the merge is refused here.
    if (head->headRefName != headBranch) {
      return base::fail(context + ": it merges branch " + base::quote(head->headRefName) +
                        ", not the reviewed branch " + base::quote(headBranch));
    }
  }
  std::vector<std::string> args = {"pr", "merge", "--" + chosen, "--delete-branch"};
  // Makes the forge refuse the merge if the head has moved past this commit. The branch comparison
  // above cannot notice that, since new commits leave the branch name as it is.
  if (!headCommit.empty()) args.insert(args.end(), {"--match-head-commit", std::string(headCommit)});
  args.insert(args.end(), {"--", std::string(url)});
  auto out = gh(ctx, repoDir, std::move(args));
  if (!out) {
    // What gh wrote is kept for the caller without the URL and repository names, so a word in a
    // repository's name cannot pass for part of the forge's message. The wrapped error itself is
    // left as it was.
    std::string said =
        BlankNames(ghStderr(out.error()), {std::string(url), pr->owner + "/" + pr->repo, pr->repo});
    return base::fail(WithForgeOutput(base::wrap(context, out.error()), std::move(said)));
  }
  log::info("merged PR", {{"url", url}, {"strategy", chosen}});
  return {};
}

// Resolves and checks owner, repository and branch, asks whether the branch is protected, and
// writes the protection only after a clear "false". Calling it again is harmless: once the forge
// answers "true" it returns success without writing.
base::Status Manager::EnsureBranchProtection(const base::Context& ctx, std::string_view repoDir,
                                             std::string_view branch) const {
  if (branch.empty()) return base::fail("EnsureBranchProtection: branch is required");
  if (auto st = checkRepoDir(repoDir); !st) {
    return base::fail(base::wrap("resolving origin for branch protection", st.error()));
  }
  auto ownerRepo = ownerRepoFromRemote(ctx, repoDir);
  if (!ownerRepo) {
    return base::fail(base::wrap("resolving origin for branch protection", ownerRepo.error()));
  }
  const std::string on = std::string(branch) + " of " + *ownerRepo;
  // For "acme/app" slash is 4, which gives "acme" and "app". The split is at the first slash.
  size_t slash = ownerRepo->find('/');
  std::string_view owner = std::string_view(*ownerRepo).substr(0, slash);
  std::string_view repo = std::string_view(*ownerRepo).substr(slash + 1);
  // Both parts become segments of the API path "repos/<owner>/<repo>/branches/...", where a ".."
  // could step up to a different endpoint.
  if (owner == "." || owner == ".." || repo == "." || repo == "..") {
    return base::fail(base::wrap("resolving origin for branch protection",
                                 base::Error("owner/repo " + base::quote(*ownerRepo) +
                                             " names a path step, not a repository")));
  }
  if (auto st = checkRef(ctx, branch); !st) {
    return base::fail(base::wrap("ensuring branch protection on " + on, st.error()));
  }

  // The protection call replaces every setting of the branch: a person's stronger rules
  // (more approvals, admins included, push restrictions) would be lost, so a branch that
  // is protected already is left as it is.
  GhRequest query = branchProtectedRequest(*ownerRepo, branch);
  auto protectedOut = gh(ctx, repoDir, std::move(query.args));
  if (!protectedOut) {
    return base::fail(base::wrap("checking branch protection on " + on, protectedOut.error()));
  }
  std::string_view answer = base::trim_space(*protectedOut);
  if (answer == "true") {
    log::warn("branch already protected; leaving its protection unchanged",
              {{"repo", *ownerRepo}, {"branch", branch}});
    return {};
  }
  // An empty or unknown answer is an error and not a "no", because going on would replace settings
  // that may exist.
  if (answer != "false") {
    return base::fail("checking branch protection on " + on + ": unexpected answer " +
                      base::quote(answer));
  }
  GhRequest put = branchProtectionRequest(*ownerRepo, branch);
  auto out = RunWithStdin(ctx, repoDir, put.body, "gh", std::move(put.args));
  if (!out) return base::fail(base::wrap("ensuring branch protection on " + on, out.error()));
  log::info("ensured branch protection", {{"repo", *ownerRepo}, {"branch", branch}});
  return {};
}

}  // namespace harbinet::git
