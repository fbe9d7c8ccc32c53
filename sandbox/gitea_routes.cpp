// Gitea's pull-request routes over the sandbox state and real bare repositories.
#include "sandbox/gitea_routes.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "sandbox/bare_repo.h"
#include "sandbox/timestamp.h"

namespace harbinet::sandbox {

namespace {

using nlohmann::json;

// Gitea's error shape.
Reply giteaError(int status, std::string_view message) {
  return jsonReply(status,
                   {{"message", message}, {"url", "https://gitea.sandbox.invalid/api/swagger"}});
}

// Shared by several cases: an unknown repository, an unknown or malformed pull number, and a
// missing branch.
Reply notFound() {
  return jsonReply(404, {{"errors", json::array()},
                         {"message", "The target couldn't be found."},
                         {"url", "https://gitea.sandbox.invalid/api/swagger"}});
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower needs a value in the unsigned char range; a plain negative char would be undefined
  // behaviour.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The token a call names, "" when it names none.
std::string tokenOf(const httplib::Request& req) {
  const std::string auth = req.get_header_value("Authorization");
  for (std::string_view scheme : {"token ", "bearer "}) {
    // Only the scheme is compared without regard to case; the token keeps its own. "Token Abc"
    // gives "Abc".
    if (lower(auth.substr(0, scheme.size())) == scheme) return auth.substr(scheme.size());
  }
  return "";
}

// The user login of the call's token, or the 401 reply.
std::expected<std::string, Reply> caller(const Call& c, const State& s) {
  const std::string token = tokenOf(c.req);
  if (token.empty()) return std::unexpected(giteaError(401, "token is required"));
  auto it = s.gitea.tokens.find(token);
  if (it == s.gitea.tokens.end()) {
    return std::unexpected(giteaError(401, "user does not exist [uid: 0, name: ]"));
  }
  return it->second;
}

std::optional<int64_t> index(const Call& c) {
  const std::string text = c.param("index");
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be a number of at least 1: "12abc" stops early, "0" is too small, and a
  // value beyond 64 bits sets ec. Callers turn the empty result into a 404.
  if (ec != std::errc() || end != text.data() + text.size() || n < 1) return std::nullopt;
  return n;
}

// Built from the Host header, so links lead back to the address the client used.
std::string siteURL(const Call& c) { return "http://" + c.req.get_header_value("Host"); }

// What a handler needs of a repository, copied out of the lock.
struct RepoRef {
  // The owner and name as the state stores them, which may differ in case from what the path says.
  std::string owner;
  std::string name;
  std::string path;
  std::string default_branch;
};

// The authenticated caller and the repository the path names, or the reply that ends the call.
std::expected<std::pair<std::string, RepoRef>, Reply> lookup(Store& store, const Call& c) {
  return store.read([&](const State& s) -> std::expected<std::pair<std::string, RepoRef>, Reply> {
    // The token is checked before the repository, so a call without a valid one gets 401 whether
    // or not the repository exists.
    auto who = caller(c, s);
    if (!who) return std::unexpected(who.error());
    // Repositories are keyed by lowercase "owner/name", which makes the path match in any case.
    auto it = s.gitea.repos.find(lower(c.param("owner")) + "/" + lower(c.param("repo")));
    if (it == s.gitea.repos.end()) return std::unexpected(notFound());
    const GiteaRepo& r = it->second;
    // Returns copies, because references into the state must not be used once the read has ended.
    return std::pair{*who, RepoRef{r.owner, r.name, r.path, r.default_branch}};
  });
}

json branchJson(const RepoRef& r, const std::string& branch) {
  return {{"label", branch},
          {"ref", branch},
          {"sha", bare::branchCommit(r.path, branch)},
          {"repo", {{"name", r.name}, {"full_name", r.owner + "/" + r.name}}}};
}

// A pull request as Gitea answers it; mergeable is computed by the caller outside the lock.
json pullJson(const Call& c, const RepoRef& r, const GiteaPull& p, bool mergeable) {
  const std::string html =
      siteURL(c) + "/" + r.owner + "/" + r.name + "/pulls/" + std::to_string(p.number);
  return {{"id", p.number},
          {"number", p.number},
          {"user", {{"login", p.poster}}},
          {"title", p.title},
          {"body", p.body},
          {"state", p.state},
          {"html_url", html},
          {"url", html},
          {"diff_url", html + ".diff"},
          {"mergeable", mergeable},
          {"merged", p.merged},
          {"merged_at", p.merged ? json(p.merged_at) : json(nullptr)},
          {"merge_commit_sha", p.merged ? json(p.merge_commit_sha) : json(nullptr)},
          {"head", branchJson(r, p.head)},
          {"base", branchJson(r, p.base)},
          {"created_at", p.created_at},
          {"updated_at", p.created_at}};
}

// The state is tested first, so no merge check runs for a pull request that is closed or merged.
bool canMerge(const RepoRef& r, const GiteaPull& p) {
  return p.state == "open" && bare::mergeable(r.path, p.base, p.head);
}

std::optional<json> bodyObject(const Call& c) {
  // Parsing with exceptions off yields a discarded value for bad input, which becomes the caller's
  // 422 reply.
  json body = json::parse(c.req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

// A missing member and one of another type both read as "", so callers need only one check for
// emptiness.
std::string text(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// Validates against the real branches first, then enters store.change to look for duplicates and
// add the record in one step. Two equal calls at once therefore cannot both be added.
Reply createPull(Store& store, const Call& c) {
  auto found = lookup(store, c);
  if (!found) return found.error();
  auto& [who, r] = *found;
  auto body = bodyObject(c);
  if (!body) return giteaError(422, "invalid JSON body");
  GiteaPull p{.title = text(*body, "title"),
              .body = text(*body, "body"),
              .head = text(*body, "head"),
              .base = text(*body, "base"),
              .poster = who,
              .created_at = nowTimestamp()};
  if (p.title.empty()) return giteaError(422, "[Title]: Required");
  // Must come before the branch check, which would otherwise look for a branch with an empty name.
  if (p.base.empty()) p.base = r.default_branch;
  if (!bare::branchExists(r.path, p.head) || !bare::branchExists(r.path, p.base)) return notFound();
  if (p.head == p.base) {
    return giteaError(422,
                      "Invalid PullRequest: There are no changes between the head and the base");
  }
  // Worked out before store.change, so other calls do not wait for the merge check.
  const bool mergeable = bare::mergeable(r.path, p.base, p.head);
  return store.change([&](State& s, Changes& changed) -> Reply {
    // Looked up again, as the state may have changed since lookup() let go of it.
    GiteaRepo* repo = s.gitea.repo(r.owner, r.name);
    if (repo == nullptr) return notFound();
    for (const GiteaPull& other : repo->pulls) {
      // Only an open pull request blocks a new one; after a merge, the same head and base can be
      // used again.
      if (other.state == "open" && other.head == p.head && other.base == p.base) {
        return giteaError(
            409, "pull request already exists for these targets [id: " +
                     std::to_string(other.number) + ", issue_id: " + std::to_string(other.number) +
                     ", head_repo_id: 1, base_repo_id: 1, head_branch: " + other.head +
                     ", base_branch: " + other.base + "]");
      }
    }
    // Numbers follow the position in the list, starting at 1. This relies on pull requests staying
    // in the list after they are closed; removing one would make a number repeat.
    p.number = static_cast<int64_t>(repo->pulls.size()) + 1;
    repo->pulls.push_back(p);
    changed.add("gitea.pull_request.opened",
                {{"repository", r.owner + "/" + r.name}, {"number", p.number}});
    return jsonReply(201, pullJson(c, r, p, mergeable));
  });
}

Reply listPulls(Store& store, const Call& c) {
  auto found = lookup(store, c);
  if (!found) return found.error();
  const RepoRef& r = found->second;
  std::string state = c.req.has_param("state") ? c.req.get_param_value("state") : "open";
  if (state != "open" && state != "closed" && state != "all") {
    return giteaError(422, "[State]: invalid state " + state);
  }
  // The limit is held between 1 and 50 and the page to at least 1. atoll reads text that is not a
  // number as 0, which ends up as 1 in both cases.
  int64_t limit = 30, page = 1;
  if (c.req.has_param("limit"))
    limit = std::clamp<int64_t>(std::atoll(c.req.get_param_value("limit").c_str()), 1, 50);
  if (c.req.has_param("page"))
    page = std::max<int64_t>(1, std::atoll(c.req.get_param_value("page").c_str()));
  // Filters and copies under the lock; paging and the merge checks then work on the copy.
  std::vector<GiteaPull> pulls = store.read([&](const State& s) {
    std::vector<GiteaPull> out;
    const GiteaRepo* repo = s.gitea.repo(r.owner, r.name);
    if (repo == nullptr) return out;
    // Newest first, as Gitea lists them.
    for (auto it = repo->pulls.rbegin(); it != repo->pulls.rend(); ++it) {
      if (state == "all" || it->state == state) out.push_back(*it);
    }
    return out;
  });
  json out = json::array();
  // Counted after the state filter: page 2 with limit 30 covers positions 30 to 59. A page past
  // the end gives an empty array with status 200.
  const size_t from = static_cast<size_t>((page - 1) * limit);
  for (size_t i = from; i < pulls.size() && i < from + static_cast<size_t>(limit); ++i) {
    // The merge check runs only for entries on the requested page.
    out.push_back(pullJson(c, r, pulls[i], canMerge(r, pulls[i])));
  }
  return jsonReply(200, out);
}

// The pull request the path names, copied out of the lock.
std::expected<GiteaPull, Reply> findPull(Store& store, const Call& c, const RepoRef& r) {
  auto n = index(c);
  if (!n) return std::unexpected(notFound());
  return store.read([&](const State& s) -> std::expected<GiteaPull, Reply> {
    const GiteaRepo* repo = s.gitea.repo(r.owner, r.name);
    const GiteaPull* p = repo ? repo->pull(*n) : nullptr;
    if (p == nullptr) return std::unexpected(notFound());
    // A copy, so it can be out of date by the time the caller uses it. mergePull therefore looks
    // up the pull request itself, in the same step that claims it.
    return *p;
  });
}

Reply getPull(Store& store, const Call& c) {
  auto found = lookup(store, c);
  if (!found) return found.error();
  auto pull = findPull(store, c, found->second);
  if (!pull) return pull.error();
  return jsonReply(200, pullJson(c, found->second, *pull, canMerge(found->second, *pull)));
}

// Stores the review and reports it, but leaves the pull request as it is; merging does not look at
// reviews.
Reply reviewPull(Store& store, const Call& c) {
  auto found = lookup(store, c);
  if (!found) return found.error();
  auto& [who, r] = *found;
  auto pull = findPull(store, c, r);
  if (!pull) return pull.error();
  auto body = bodyObject(c);
  if (!body) return giteaError(422, "invalid JSON body");
  GiteaReview v{.number = pull->number,
                .event = text(*body, "event"),
                .body = text(*body, "body"),
                .user = who};
  // Names must match exactly, capitals included; an absent event reads as "" and is refused here.
  if (v.event != "APPROVED" && v.event != "REQUEST_CHANGES" && v.event != "COMMENT" &&
      v.event != "PENDING") {
    return giteaError(422, "invalid review event: " + v.event);
  }
  return store.change([&](State& s, Changes& changed) -> Reply {
    GiteaRepo* repo = s.gitea.repo(r.owner, r.name);
    // Reviews and comments draw from one counter across all repositories, so no two of them share
    // an id.
    v.id = s.gitea.next_id++;
    repo->reviews.push_back(v);
    changed.add("gitea.pull_request.reviewed",
                {{"repository", r.owner + "/" + r.name}, {"number", v.number}, {"event", v.event}});
    // The event comes back as the review's state.
    return jsonReply(200, {{"id", v.id},
                           {"user", {{"login", v.user}}},
                           {"body", v.body},
                           {"state", v.event},
                           {"pull_request_url", siteURL(c) + "/" + r.owner + "/" + r.name +
                                                    "/pulls/" + std::to_string(v.number)},
                           {"submitted_at", nowTimestamp()}});
  });
}

// Although the route says issues, the number is looked up among the pull requests, and one that is
// not there gets a 404.
Reply commentIssue(Store& store, const Call& c) {
  auto found = lookup(store, c);
  if (!found) return found.error();
  auto& [who, r] = *found;
  auto pull = findPull(store, c, r);
  if (!pull) return pull.error();
  auto body = bodyObject(c);
  if (!body) return giteaError(422, "invalid JSON body");
  GiteaComment m{.number = pull->number, .body = text(*body, "body"), .user = who};
  if (m.body.empty()) return giteaError(422, "[Body]: Required");
  return store.change([&](State& s, Changes& changed) -> Reply {
    GiteaRepo* repo = s.gitea.repo(r.owner, r.name);
    m.id = s.gitea.next_id++;
    repo->comments.push_back(m);
    changed.add("gitea.issue.commented",
                {{"repository", r.owner + "/" + r.name}, {"number", m.number}});
    const std::string html =
        siteURL(c) + "/" + r.owner + "/" + r.name + "/pulls/" + std::to_string(m.number);
    // The comment's link is the pull request's page plus an anchor: number 4 and id 9 end in
    // "/pulls/4#issuecomment-9".
    return jsonReply(201, {{"id", m.id},
                           {"user", {{"login", m.user}}},
                           {"body", m.body},
                           {"html_url", html + "#issuecomment-" + std::to_string(m.id)},
                           {"pull_request_url", html},
                           {"created_at", nowTimestamp()}});
  });
}

// Works in three stages: claim the pull request in the state, run git, then record the outcome.
// Once the claim is made, each way out has to release it, or later merges of this number would
// keep getting 409.
Reply mergePull(Store& store, const Call& c) {
  auto found = lookup(store, c);
  if (!found) return found.error();
  const RepoRef& r = found->second;
  auto n = index(c);
  if (!n) return notFound();
  auto body = bodyObject(c);
  if (!body) return giteaError(422, "invalid JSON body");
  const std::string style = text(*body, "Do");
  if (style != "merge" && style != "rebase" && style != "squash") {
    return giteaError(422, "[Do]: unsupported merge style " + style);
  }
  // Read before the claim, because value() throws when the member is not a boolean and the claim
  // would then stay behind.
  const bool deleteHead = body->value("delete_branch_after_merge", false);
  // Claim the merge under the lock; run git outside it.
  auto claimed = store.change([&](State& s, Changes&) -> std::expected<GiteaPull, Reply> {
    GiteaRepo* repo = s.gitea.repo(r.owner, r.name);
    GiteaPull* p = repo ? repo->pull(*n) : nullptr;
    if (p == nullptr) return std::unexpected(notFound());
    // Tested before the state, since a merged pull request is also closed and would get the less
    // exact message.
    if (p->merged) return std::unexpected(giteaError(405, "The PR is already merged"));
    if (p->state != "open") return std::unexpected(giteaError(405, "The PR is closed"));
    // insert reports false when the number is already in the set, which means another call is
    // between its claim and its release.
    if (!repo->merging.insert(*n).second) {
      return std::unexpected(giteaError(409, "The PR is being merged"));
    }
    return *p;
  });
  if (!claimed) return claimed.error();
  // As Gitea: a head that moved past the commit the caller names is not merged.
  if (const std::string expected = text(*body, "head_commit_id");
      !expected.empty() && expected != bare::branchCommit(r.path, claimed->head)) {
    // Nothing was merged, so the claim is given up and the client can try again with the current
    // head.
    store.change([&](State& s, Changes&) {
      GiteaRepo* repo = s.gitea.repo(r.owner, r.name);
      return repo != nullptr && repo->merging.erase(*n) > 0;
    });
    return giteaError(409, "head out of date");
  }
  const std::string number = std::to_string(*n);
  // For title "Add x", number 4, squash gives "Add x (#4)"; the other styles give "Merge pull
  // request 'Add x' (#4) from feature into main".
  const std::string subject = style == "squash"
                                  ? claimed->title + " (#" + number + ")"
                                  : "Merge pull request '" + claimed->title + "' (#" + number +
                                        ") from " + claimed->head + " into " + claimed->base;
  // git works on the branches named in the claimed copy. The claim keeps a second call from
  // merging the same pull request meanwhile.
  auto problem = bare::merge({.bare = r.path,
                              .base = claimed->base,
                              .head = claimed->head,
                              .strategy = style,
                              .subject = subject});
  // Right after the merge, the tip of the base branch is taken as the merge commit.
  const std::string sha = problem ? "" : bare::branchCommit(r.path, claimed->base);
  // Only after a successful merge; after a conflict the head branch is still needed for another
  // try.
  if (!problem && deleteHead) bare::deleteBranch(r.path, claimed->head);
  return store.change([&](State& s, Changes& changed) -> Reply {
    GiteaRepo* repo = s.gitea.repo(r.owner, r.name);
    // Released for success and failure alike, in the same step that records the result, so no
    // other call can claim the pull request in between.
    repo->merging.erase(*n);
    if (problem) {
      // A conflict is an expected outcome and gets 405; any other problem text is passed on with
      // 500.
      if (*problem == "conflict") return giteaError(405, "Please try again later: merge conflict");
      return giteaError(500, *problem);
    }
    GiteaPull* p = repo->pull(*n);
    // The fields change together under the lock, so a reader does not see a merged pull request
    // that is still open or lacks its commit.
    p->merged = true;
    p->state = "closed";
    p->merged_at = nowTimestamp();
    p->merge_commit_sha = sha;
    p->merge_style = style;
    changed.add("gitea.pull_request.merged",
                {{"repository", r.owner + "/" + r.name}, {"number", *n}, {"style", style}});
    // Success has an empty body, so clients must go by the status.
    return Reply{.status = 200, .body = "", .content_type = "application/json", .headers = {}};
  });
}

}  // namespace

// The handlers keep a reference to the store, which must outlive the router. Each one does its own
// token check through lookup(), so a new route has to call it too.
void addGiteaRoutes(Router& api, Store& store) {
  const std::string repo = "/api/v1/repos/{owner}/{repo}";
  api.add("POST", repo + "/pulls", [&store](const Call& c) { return createPull(store, c); });
  api.add("GET", repo + "/pulls", [&store](const Call& c) { return listPulls(store, c); });
  api.add("GET", repo + "/pulls/{index}", [&store](const Call& c) { return getPull(store, c); });
  api.add("POST", repo + "/pulls/{index}/reviews",
          [&store](const Call& c) { return reviewPull(store, c); });
  api.add("POST", repo + "/pulls/{index}/merge",
          [&store](const Call& c) { return mergePull(store, c); });
  api.add("POST", repo + "/issues/{index}/comments",
          [&store](const Call& c) { return commentIssue(store, c); });
}

}  // namespace harbinet::sandbox
