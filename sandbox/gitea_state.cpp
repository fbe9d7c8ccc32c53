// Gitea records, their state dump and their seed.
#include "sandbox/gitea_state.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

#include "sandbox/bare_repo.h"
#include "sandbox/json_reader.h"

namespace harbinet::sandbox {

namespace {

using nlohmann::json;

// Turns seed JSON into in-memory Gitea records, looks those records up, and dumps them as JSON for
// the state view. readGiteaSeed stores the tokens first, then builds each repository in a local
// record, lets readPulls add its pull requests, and moves it into the map once its checks have
// passed. The seed and the lookups both build the map key with lower(), so "Acme"/"Widgets" and
// "acme"/"widgets" meet at "acme/widgets". Readers return error text, or nullopt on success.
std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold for non-ASCII bytes.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string jsonText(std::string_view s) { return json(s).dump(); }

// Appends in list order and stops at the first problem, leaving earlier entries in repo;
// readGiteaSeed then drops that local repo, so a half-read list never reaches the map.
std::optional<std::string> readPulls(const json& list, const std::string& where,
                                     const std::string& now, GiteaRepo& repo) {
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string at = where + "[" + std::to_string(i) + "]";
    FieldReader r(list[i], at);
    GiteaPull p;
    // Counted before the push_back, so the first pull gets 1 and number is always index + 1, which
    // GiteaRepo::pull relies on.
    p.number = static_cast<int64_t>(repo.pulls.size()) + 1;
    p.created_at = now;
    r.require("title", p.title);
    r.read("body", p.body);
    r.require("head", p.head);
    r.read("base", p.base);
    r.read("state", p.state);
    r.read("merged", p.merged);
    r.read("poster", p.poster);
    if (auto st = r.finish(); !st) return st.error().message();
    // Needs default_branch to be read already; an explicit empty base is treated like a missing
    // one.
    if (p.base.empty()) p.base = repo.default_branch;
    if (p.state != "open" && p.state != "closed") {
      return at + ".state: want \"open\" or \"closed\", got " + jsonText(p.state);
    }
    // state defaults to "open", so an entry with only "merged": true is refused; it must also say
    // "state": "closed".
    if (p.merged && p.state == "open") return at + ": a merged pull request is closed";
    if (p.merged) p.merged_at = now;
    repo.pulls.push_back(std::move(p));
  }
  return std::nullopt;
}

}  // namespace

// Number 3 maps to index 2; zero, negatives and numbers past the end give null. The pointer refers
// into the vector, so adding a pull may invalidate it.
const GiteaPull* GiteaRepo::pull(int64_t number) const {
  if (number < 1 || number > static_cast<int64_t>(pulls.size())) return nullptr;
  return &pulls[static_cast<size_t>(number - 1)];
}

// std::as_const selects the const overload; without it this function would call itself forever.
GiteaPull* GiteaRepo::pull(int64_t number) {
  return const_cast<GiteaPull*>(std::as_const(*this).pull(number));
}

const GiteaRepo* Gitea::repo(std::string_view owner, std::string_view name) const {
  auto it = repos.find(lower(owner) + "/" + lower(name));
  return it == repos.end() ? nullptr : &it->second;
}

GiteaRepo* Gitea::repo(std::string_view owner, std::string_view name) {
  return const_cast<GiteaRepo*>(std::as_const(*this).repo(owner, name));
}

// Repositories come out in order of their lower-case key, but owner and name keep the seed's
// spelling. Timestamps, the merging set and next_id are not dumped.
json giteaStateJson(const Gitea& g) {
  json repos = json::array();
  for (const auto& [key, r] : g.repos) {
    json pulls = json::array();
    for (const GiteaPull& p : r.pulls) {
      pulls.push_back({{"number", p.number},
                       {"title", p.title},
                       {"body", p.body},
                       {"head", p.head},
                       {"base", p.base},
                       {"state", p.state},
                       {"merged", p.merged},
                       {"merge_style", p.merge_style},
                       {"merge_commit_sha", p.merge_commit_sha},
                       {"poster", p.poster}});
    }
    json reviews = json::array();
    for (const GiteaReview& v : r.reviews) {
      reviews.push_back({{"id", v.id},
                         {"number", v.number},
                         {"event", v.event},
                         {"body", v.body},
                         {"user", v.user}});
    }
    json comments = json::array();
    for (const GiteaComment& c : r.comments) {
      comments.push_back({{"id", c.id}, {"number", c.number}, {"body", c.body}, {"user", c.user}});
    }
    repos.push_back({{"owner", r.owner},
                     {"name", r.name},
                     {"path", r.path},
                     {"default_branch", r.default_branch},
                     {"pull_requests", pulls},
                     {"reviews", reviews},
                     {"comments", comments}});
  }
  return {{"token_count", g.tokens.size()}, {"repositories", repos}};
}

// Stops at the first error, by which time out may already hold tokens and earlier repositories.
std::optional<std::string> readGiteaSeed(const json& entry, const std::string& baseDir,
                                         const std::string& now, Gitea& out) {
  FieldReader root(entry, "gitea");
  const json* tokens = root.object("tokens");
  const json* repos = root.array("repositories");
  if (auto st = root.finish(); !st) return st.error().message();
  if (tokens) {
    for (const auto& [token, login] : tokens->items()) {
      // The token itself stays out of messages: it is a secret even in a seed.
      if (token.empty()) return std::string("gitea.tokens: a token may not be empty");
      if (!login.is_string() || login.get<std::string>().empty()) {
        return std::string("gitea.tokens: each token names a user login (a non-empty string)");
      }
      out.tokens.emplace(token, login.get<std::string>());
    }
  }
  // The null test on repos lets a seed without repositories skip the loop.
  for (size_t i = 0; repos && i < repos->size(); ++i) {
    const std::string where = "gitea.repositories[" + std::to_string(i) + "]";
    FieldReader r((*repos)[i], where);
    GiteaRepo repo;
    r.require("owner", repo.owner);
    r.require("name", repo.name);
    r.require("path", repo.path);
    r.read("default_branch", repo.default_branch);
    const json* pulls = r.array("pull_requests");
    if (auto st = r.finish(); !st) return st.error().message();
    std::error_code ec;
    // A relative path is joined to baseDir, while an absolute one replaces it. Passing ec keeps a
    // filesystem failure from throwing.
    auto path = std::filesystem::weakly_canonical(std::filesystem::path(baseDir) / repo.path, ec);
    bare::GitResult isBare =
        bare::runGit("/", {"--git-dir=" + path.string(), "rev-parse", "--is-bare-repository"});
    // Git also succeeds for a non-bare repository and prints "false", so the output has to be
    // checked too; starts_with allows for a trailing newline.
    if (!isBare.ok || !isBare.out.starts_with("true")) {
      return where + ".path: " + jsonText(path.string()) +
             " is not a bare git repository (git init --bare makes one)";
    }
    repo.path = path.string();
    if (pulls) {
      if (auto e = readPulls(*pulls, where + ".pull_requests", now, repo)) return e;
    }
    const std::string key = lower(repo.owner) + "/" + lower(repo.name);
    // Checked before emplace, which would silently keep the first entry and drop the second.
    if (out.repos.contains(key)) return where + ": duplicate repository " + jsonText(key);
    out.repos.emplace(key, std::move(repo));
  }
  return std::nullopt;
}

}  // namespace harbinet::sandbox
