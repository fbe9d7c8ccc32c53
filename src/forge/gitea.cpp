// The Gitea driver: REST calls under /api/v1 with token authentication, owner and
// repository taken from the checkout's remote.
#include "forge/gitea.h"

#include <re2/re2.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"

namespace harbinet::forge::gitea {

namespace {

// A change URL's owner, repository and number, at its end; the host part is ignored.
const RE2& changeURLPattern() {
  static const RE2 re(R"(/([^/]+)/([^/]+)/pulls/(\d+)/?$)");
  return re;
}

// An owner/repo slug, optionally after a leading "/" and "repos/".
const RE2& repoSlugPattern() {
  // Tied to both ends, so "a/b/c" fails. "repos/o/r" gives o and r, while "repos/x" still matches
  // with "repos" as the owner, because the prefix is optional.
  static const RE2 re(R"(^/?(?:repos/)?([^/]+)/([^/]+)/?$)");
  return re;
}

struct wireBranch {
  std::string ref;
  static constexpr auto json_fields() {
    return base::json::fields(base::json::field(&wireBranch::ref, "ref"));
  }
};

// The part of a pull request that this driver reads. The same shape decodes a single change, the
// reply to creating one, and the elements of the open-change list.
struct wirePull {
  int64_t number = 0;
  std::string state;
  bool mergeable = false;
  // Kept apart from state, which does not tell a merged change from one closed without merging.
  bool merged = false;
  std::string html_url;
  wireBranch head;
  wireBranch base;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&wirePull::number, "number"), field(&wirePull::state, "state"),
                              field(&wirePull::mergeable, "mergeable"),
                              field(&wirePull::merged, "merged"),
                              field(&wirePull::html_url, "html_url"),
                              field(&wirePull::head, "head"), field(&wirePull::base, "base"));
  }
};

// The error of a status outside 200-299; found with base::as to tell statuses apart.
struct statusError {
  // OpenChange compares this number with 409, which is why the status travels as a value and not
  // just inside the text.
  int code = 0;
  std::string text{};
  std::string message() const { return text; }
};

// A "." or ".." segment is a step within a URL path, so as an owner or repository name it could
// point the request at another route.
bool isPathStep(std::string_view s) { return s == "." || s == ".."; }

// The names are escaped one by one, before joining, so a "/" inside a name cannot add a segment
// while the separators stay real.
std::string repoPath(std::string_view owner, std::string_view repo) {
  return "/repos/" + base::path_escape(owner) + "/" + base::path_escape(repo);
}

// A transport error's own description: its text without the leading `Method "url": `.
std::string transportWords(const base::Error& err) {
  std::string_view text = err.message();
  size_t open = text.find('"');
  if (open == std::string_view::npos) return std::string(text);
  size_t close = text.find("\": ", open + 1);
  if (close == std::string_view::npos) return std::string(text);
  return std::string(text.substr(close + 3));
}

template <class T>
base::Result<T> decodeReply(const std::string& body) {
  T out{};
  // An empty body is not an error: it gives a default T, which for a list means no changes and for
  // a pull means empty strings and false flags.
  if (body.empty()) return out;
  if (auto st = base::json::decode_into(body, out); !st) {
    return base::fail(base::wrap("decode response", st.error()));
  }
  return out;
}

}  // namespace

base::Result<ChangeRef> parseChangeURL(std::string_view url) {
  std::string owner, repo, number;
  if (!RE2::PartialMatch(url, changeURLPattern(), &owner, &repo, &number)) {
    return base::fail("not a Gitea pull-request URL: " + base::quote(url));
  }
  ChangeRef out{.Owner = std::move(owner), .Repo = std::move(repo)};
  // The pattern admits digits of any length, so this conversion is what rejects a number too large
  // for 64 bits. The failure reads the same as a URL that did not match.
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), out.Number);
  if (ec != std::errc() || end != number.data() + number.size()) {
    return base::fail("not a Gitea pull-request URL: " + base::quote(url));
  }
  return out;
}

base::Result<std::string> apiRepoPath(std::string_view slug) {
  std::string owner, repo;
  // The dot check is needed besides the pattern, which accepts any text without a slash, so "../x"
  // would match with ".." as the owner.
  if (!RE2::PartialMatch(slug, repoSlugPattern(), &owner, &repo) || isPathStep(owner) ||
      isPathStep(repo)) {
    return base::fail("gitea OpenChange needs an owner/repo path, got " + base::quote(slug));
  }
  return repoPath(owner, repo);
}

base::Result<ChangeRef> RepoFromRemoteURL(std::string_view remoteURL) {
  std::string path;
  if (remoteURL.find("://") != std::string_view::npos) {
    // A URL that does not parse leaves path empty, and the part count further down then turns that
    // into the error.
    if (auto u = base::parse_url(remoteURL)) path = u->path;
  } else if (size_t colon = remoteURL.find(':');
             colon != std::string_view::npos &&
             remoteURL.substr(0, colon).find('/') == std::string_view::npos) {
    // The short SSH form: "git@h:o/r.git" leaves "o/r.git". The colon counts just when no slash
    // precedes it, so "/srv/a:b/r" is still taken as a plain path.
    path = std::string(remoteURL.substr(colon + 1));
  } else {
    path = std::string(remoteURL);
  }
  // Trailing slashes go before the ".git" test, otherwise "o/r.git/" would keep its suffix.
  std::string_view p = path;
  while (p.ends_with('/')) p.remove_suffix(1);
  if (p.ends_with(".git")) p.remove_suffix(4);
  std::vector<std::string_view> parts;
  // Walks from the end and stops at two names, so parts[0] is the repository and parts[1] the
  // owner. "/sub/o/r" collects r, then o, and never looks at sub. Empty parts are skipped, so
  // "o//r" gives the same pair.
  while (!p.empty()) {
    size_t slash = p.rfind('/');
    std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (!last.empty()) parts.push_back(last);
    if (parts.size() == 2 || slash == std::string_view::npos) break;
    p = p.substr(0, slash);
  }
  // Fewer than two names, as in "/r.git", cannot identify a repository, and dot names are refused
  // before they can reach a request path.
  if (parts.size() != 2 || isPathStep(parts[0]) || isPathStep(parts[1])) {
    return base::fail("cannot tell owner/repo from remote URL " + base::quote(remoteURL));
  }
  return ChangeRef{.Owner = std::string(parts[1]), .Repo = std::string(parts[0])};
}

// One request to the server as call sends it. An unset body sends no JSON, and an empty names list
// leaves the forge's words as they came.
struct Driver::Call {
  std::string method{};
  std::string path{};  // below /api/v1
  std::optional<nlohmann::json> body{};
  // Names blanked out of the forge's words.
  std::vector<std::string> names{};
};

// manager_ is this driver's own copy, so clearing the token in it does not touch the manager the
// caller passed in.
Driver::Driver(std::string baseURL, std::string token, std::shared_ptr<const base::HttpClient> http,
               const git::Manager& manager)
    : baseURL_(std::move(baseURL)),
      token_(std::move(token)),
      http_(std::move(http)),
      manager_(manager) {
  // Reading a remote and a branch needs no forge login.
  manager_.RoleToken.clear();
}

// The single way out to the server for the methods below. A 2xx status returns the raw body for
// the caller to decode; a transport failure and any other status both return an error with the
// forge's words attached.
base::Result<std::string> Driver::call(const base::Context& ctx, const Call& c) const {
  const std::string path = "/api/v1" + c.path;
  base::HttpRequest req(c.method, baseURL_ + path,
                        {{"Authorization", "token " + token_},
                         {"Content-Type", "application/json"},
                         {"Accept", "application/json"}});
  if (c.body) req.body = base::json::encode(*c.body);
  auto res = http_->send(ctx, req);
  if (!res) {
    // The attached words are used to classify merge errors, so names are blanked first: a
    // repository called "conflict" must not read as a reason for the failure.
    std::string words = git::BlankNames(transportWords(res.error()), c.names);
    return base::fail(git::WithForgeOutput(res.error(), std::move(words)));
  }
  if (res->status < 200 || res->status > 299) {
    std::string text = "gitea " + c.method + " " + path + ": status " +
                       std::to_string(res->status) + ": " + res->body;
    // The full message keeps the body unchanged; the blanked copy is just the attached output.
    // Wrapping must leave statusError findable, since OpenChange looks for it.
    base::Error err = base::Error::of(statusError{.code = res->status, .text = std::move(text)});
    return base::fail(git::WithForgeOutput(std::move(err), git::BlankNames(res->body, c.names)));
  }
  return std::move(res->body);
}

// Reads the remote anew on every call, so a changed remote takes effect at once. The path is
// escaped, while owner and repo stay raw for comparing, for messages and for blanking.
base::Result<Driver::Target> Driver::checkoutRepo(const base::Context& ctx,
                                                  std::string_view repo) const {
  auto remote = manager_.RemoteURL(ctx, repo);
  if (!remote) return base::fail(remote.error());
  auto ref = RepoFromRemoteURL(*remote);
  if (!ref) return base::fail(ref.error());
  return Target{.path = repoPath(ref->Owner, ref->Repo), .owner = ref->Owner, .repo = ref->Repo};
}

// What onChange needs beyond the change itself. An empty suffix addresses the change, and "/merge"
// or "/reviews" a route below it.
struct Driver::ChangeRequest {
  std::string method{};
  std::string collection{};  // "pulls" or "issues"
  std::string suffix{};
  std::optional<nlohmann::json> body{};
};

// Nothing is sent until the URL has parsed and its repository matches the checkout. For a checkout
// of acme/tool, ".../Acme/Tool/pulls/7" with collection "pulls" and suffix "/merge" becomes
// "/repos/acme/tool/pulls/7/merge": the names come from the remote, the number from the URL.
base::Result<std::string> Driver::onChange(const base::Context& ctx, std::string_view repo,
                                           std::string_view url, const ChangeRequest& r) const {
  auto change = parseChangeURL(url);
  if (!change) return base::fail(change.error());
  auto t = checkoutRepo(ctx, repo);
  if (!t) return base::fail(t.error());
  // Gitea treats owner and repository names without regard to case, so a difference in case alone
  // must not refuse a change.
  if (base::to_lower(change->Owner) != base::to_lower(t->owner) ||
      base::to_lower(change->Repo) != base::to_lower(t->repo)) {
    return base::fail("refusing change URL " + base::quote(url) + ": not a change of " + t->owner +
                      "/" + t->repo + ", the checkout's repository");
  }
  return call(
      ctx, {.method = r.method,
            .path = t->path + "/" + r.collection + "/" + std::to_string(change->Number) + r.suffix,
            .body = r.body,
            .names = {std::string(url), t->owner + "/" + t->repo, t->repo}});
}

// Returns the URL of the new change, or of the open one that already joins the two branches, so
// repeating the call after a success can return the same change.
base::Result<std::string> Driver::OpenChange(const base::Context& ctx, std::string_view repo,
                                             const OpenChangeInput& in) const {
  auto target = checkoutRepo(ctx, repo);
  if (!target) return base::fail(target.error());
  // The change goes from what is checked out (and was pushed), as with gh.
  auto head = manager_.CurrentBranch(ctx, repo);
  if (!head) return base::fail(head.error());
  // Git gives "HEAD" in place of a branch name when the checkout is detached, and that is no
  // branch to open a change from.
  if (*head == "HEAD")
    return base::fail("gitea OpenChange: the checkout has no branch checked out");
  Call c{
      .method = "POST",
      .path = target->path + "/pulls",
      .body =
          nlohmann::json{
              {"base", in.TargetBranch}, {"body", in.Body}, {"head", *head}, {"title", in.Title}},
      .names = {target->owner + "/" + target->repo, target->repo}};
  auto reply = call(ctx, c);
  if (!reply) {
    // A transport error holds no statusError, so st is null there and the lookup is skipped.
    const statusError* st = base::as<statusError>(reply.error());
    if (st != nullptr && st->code == 409) {
      // Gitea answers 409 when an open change already joins these branches.
      if (auto url = existingChange(ctx, *target, *head, in.TargetBranch); url && !url->empty()) {
        return *url;
      }
    }
    // Also reached when the lookup after a 409 fails or finds nothing; the caller then sees the
    // original refusal and not the lookup's error.
    return base::fail(reply.error());
  }
  auto pull = decodeReply<wirePull>(*reply);
  if (!pull) return base::fail(pull.error());
  return pull->html_url;
}

// Finds an open change by its branch names. An empty string means none was found, which is a
// success and differs from a failed request. The parameter called base does not hide the namespace
// in base::fail, because a name before "::" is looked up among namespaces and types.
base::Result<std::string> Driver::existingChange(const base::Context& ctx, const Target& t,
                                                 std::string_view head,
                                                 std::string_view base) const {
  auto reply = call(ctx, {.method = "GET", .path = t.path + "/pulls?state=open&limit=100"});
  if (!reply) return base::fail(reply.error());
  auto pulls = decodeReply<std::vector<wirePull>>(*reply);
  if (!pulls) return base::fail(pulls.error());
  for (const auto& p : *pulls) {
    // An empty base accepts any target branch; otherwise both names must match exactly, and the
    // first match wins.
    if (p.head.ref == head && (base.empty() || p.base.ref == base)) return p.html_url;
  }
  return std::string();
}

// Translates the decision into the word Gitea's review route expects. An unknown decision fails
// here, before the remote is read or a request is made.
base::Status Driver::Review(const base::Context& ctx, std::string_view repo, std::string_view url,
                            const ReviewDecision& decision, std::string_view body) const {
  std::string event;
  if (decision.Text == "approve") {
    event = "APPROVED";
  } else if (decision.Text == "request-changes") {
    event = "REQUEST_CHANGES";
  } else if (decision.Text == "comment") {
    event = "COMMENT";
  } else {
    return base::fail("invalid review decision " + base::quote(decision.Text));
  }
  auto reply = onChange(ctx, repo, url,
                        {.method = "POST",
                         .collection = "pulls",
                         .suffix = "/reviews",
                         .body = nlohmann::json{{"body", body}, {"event", event}}});
  if (!reply) return base::fail(reply.error());
  return {};
}

base::Status Driver::CommentOn(const base::Context& ctx, std::string_view repo,
                               std::string_view url, std::string_view body) const {
  // An empty comment succeeds without a request, and so without checking that the URL belongs to
  // the checkout.
  if (body.empty()) return {};
  // Gitea numbers pull requests and issues in one series and takes general comments on both
  // through the issues route, hence the other collection.
  auto reply = onChange(ctx, repo, url,
                        {.method = "POST",
                         .collection = "issues",
                         .suffix = "/comments",
                         .body = nlohmann::json{{"body", body}}});
  if (!reply) return base::fail(reply.error());
  return {};
}

base::Result<ChangeStatus> Driver::ChangeStatusFor(const base::Context& ctx, std::string_view repo,
                                                   std::string_view url) const {
  auto reply = onChange(ctx, repo, url, {.method = "GET", .collection = "pulls"});
  if (!reply) return base::fail(reply.error());
  auto pull = decodeReply<wirePull>(*reply);
  if (!pull) return base::fail(pull.error());
  ChangeStatus out;
  // merged is tested before state because Gitea reports a merged change as "closed" too; the other
  // order would return Closed for it. A state other than these leaves the default State in place.
  if (pull->merged) {
    out.State = ChangeState::Merged;
  } else if (pull->state == "closed") {
    out.State = ChangeState::Closed;
  } else if (pull->state == "open") {
    out.State = ChangeState::Open;
  }
  // The server's flag counts just for an open change, so a closed or merged one is reported as not
  // mergeable whatever the flag says.
  out.Mergeable = out.State == ChangeState::Open && pull->mergeable;
  return out;
}

base::Result<std::vector<ChangeFiles>> Driver::ListOpenChanges(const base::Context& ctx,
                                                               std::string_view repo,
                                                               std::string_view slug) const {
  std::string path;
  std::vector<std::string> names;
  // An empty slug means the checkout's repository. A given slug is used instead, without reading
  // the remote, so this listing can look at a different repository.
  if (slug.empty()) {
    auto target = checkoutRepo(ctx, repo);
    if (!target) return base::fail(target.error());
    path = target->path;
    names = {target->owner + "/" + target->repo, target->repo};
  } else {
    auto p = apiRepoPath(slug);
    if (!p) return base::fail(p.error());
    path = *p;
  }
  auto reply =
      call(ctx, {.method = "GET", .path = path + "/pulls?state=open&limit=100", .names = names});
  if (!reply) return base::fail(reply.error());
  auto pulls = decodeReply<std::vector<wirePull>>(*reply);
  if (!pulls) return base::fail(pulls.error());
  std::vector<ChangeFiles> out;
  out.reserve(pulls->size());
  for (auto& p : *pulls) {
    // Files keeps its default, since no file list is requested here. The 64-bit number is narrowed
    // to int to fit ChangeFiles.
    out.push_back(
        ChangeFiles{.Number = static_cast<int>(p.number), .HeadBranch = std::move(p.head.ref)});
  }
  return out;
}

// Sends no request and returns an empty string as a success, the value existingChange uses for
// nothing found.
base::Result<std::string> Driver::CurrentChangeForBranch(const base::Context&, std::string_view,
                                                         std::string_view) const {
  return std::string();
}

// Gives the source branch as the server knows it now, which need not be the branch checked out in
// repo.
base::Result<std::string> Driver::HeadBranchFor(const base::Context& ctx, std::string_view repo,
                                                std::string_view url) const {
  auto reply = onChange(ctx, repo, url, {.method = "GET", .collection = "pulls"});
  if (!reply) return base::fail(reply.error());
  auto pull = decodeReply<wirePull>(*reply);
  if (!pull) return base::fail(pull.error());
  return pull->head.ref;
}

base::Result<std::string> Driver::TargetBranchFor(const base::Context& ctx, std::string_view repo,
                                                  std::string_view url) const {
  auto reply = onChange(ctx, repo, url, {.method = "GET", .collection = "pulls"});
  if (!reply) return base::fail(reply.error());
  auto pull = decodeReply<wirePull>(*reply);
  if (!pull) return base::fail(pull.error());
  return pull->base.ref;
}

// With a reviewed branch given, this takes two requests: one reads the change and compares its
// source branch, the next merges. The strategy is checked before either.
base::Status Driver::Merge(const base::Context& ctx, std::string_view repo, std::string_view url,
                           const MergeStrategy& strategy, const ExpectedHead& head) const {
  if (!strategy.Valid()) return base::fail("invalid merge strategy " + base::quote(strategy.Text));
  if (!head.Branch.empty()) {
    auto reply = onChange(ctx, repo, url, {.method = "GET", .collection = "pulls"});
    if (!reply) return base::fail(reply.error());
    auto pull = decodeReply<wirePull>(*reply);
    if (!pull) return base::fail(pull.error());
    // Compared exactly, case included, since Git branch names are case-sensitive. A mismatch stops
    // before the merge request.
    if (pull->head.ref != head.Branch) {
      return base::fail("merge " + std::string(url) + ": it merges branch " +
                        base::quote(pull->head.ref) + ", not the reviewed branch " +
                        base::quote(head.Branch));
    }
  }
  // The inner pair makes this a JSON object with one key. strategy.Text goes out unchanged, so the
  // words Valid accepts must be ones Gitea's merge route knows.
  nlohmann::json body = {{"Do", strategy.Text}};
  // Gitea refuses the merge when the head moved past the reviewed commit.
  if (!head.Commit.empty()) body["head_commit_id"] = head.Commit;
  // onChange checks the URL against the checkout again here, so the merge does not depend on the
  // optional lookup above having run.
  auto reply = onChange(ctx, repo, url,
                        {.method = "POST", .collection = "pulls", .suffix = "/merge", .body = body});
  if (!reply) return base::fail(reply.error());
  return {};
}

// Returns success without contacting the server, so the result says nothing about the branch's
// protection.
base::Status Driver::EnsureBranchProtection(const base::Context&, std::string_view,
                                            std::string_view) const {
  return {};
}

}  // namespace harbinet::forge::gitea
