// Reading approvals and repositories, with the checks a hand-written entry needs.
#include "sandbox/seed_readers.h"

#include <chrono>
#include <filesystem>

#include "base/url.h"
#include "sandbox/json_reader.h"
#include "sandbox/timestamp.h"

namespace harbinet::sandbox {

using nlohmann::json;

namespace {

// Turns one JSON entry into an approval or a repository, or into an error that names the entry's
// place in the seed. Each reader sets defaults, lets the entry override them, finishes the field
// reader and only then checks the values. Approvals are checked against the state given, so
// workspaces and cards must be loaded before them; repositories are checked against the file
// system when they are local.
std::string quotedText(std::string_view s) { return json(s).dump(); }

// A bare repository holds HEAD, objects/ and refs/ at its top.
bool isBareRepository(const std::filesystem::path& dir) {
  // With an error code passed in, a missing or unreadable path makes these tests false instead of
  // throwing.
  std::error_code ec;
  return std::filesystem::is_regular_file(dir / "HEAD", ec) &&
         std::filesystem::is_directory(dir / "objects", ec) &&
         std::filesystem::is_directory(dir / "refs", ec) &&
         !std::filesystem::exists(dir / ".git", ec);
}

}  // namespace

base::Result<Approval> readApproval(const json& entry, const std::string& where, const State& s,
                                    const std::string& now) {
  Approval a;
  std::string workspace;
  a.created_at = now;
  // Counted from the system clock rather than from now, which is already formatted text. An entry
  // without expires_at thus lasts an hour from loading, whatever its created_at says.
  a.expires_at = formatTimestamp(std::chrono::system_clock::now() + std::chrono::hours(1));
  FieldReader r(entry, where);
  r.read("id", a.id);
  r.read("workspace", workspace);
  r.read("card_id", a.card_id);
  r.read("status", a.status);
  r.read("category", a.category);
  r.read("risk_score", a.risk_score);
  r.read("action_description", a.action_description);
  r.read("decision_reason", a.decision_reason);
  r.read("expires_at", a.expires_at);
  r.read("created_at", a.created_at);
  if (auto st = r.finish(); !st) return base::fail(st.error());
  // A sole workspace need not be named. With none or several the name stays empty, and the error
  // below asks for it.
  if (workspace.empty() && s.work.workspaces.size() == 1) {
    workspace = s.work.workspaces.front().slug;
  }
  const Workspace* ws = s.work.workspaceBySlug(workspace);
  if (ws == nullptr) {
    return base::fail(where + ".workspace: " +
                      (workspace.empty() ? std::string("required when there is not exactly one "
                                                       "workspace")
                                         : "unknown workspace " + quotedText(workspace)));
  }
  a.workspace_id = ws->id;
  if (!a.card_id.empty() && !s.work.cards.contains(a.card_id)) {
    return base::fail(where + ".card_id: unknown card " + quotedText(a.card_id));
  }
  if (a.status != "pending" && !approvalDecided(a.status)) {
    return base::fail(where + ".status: " + quotedText(a.status) +
                      " is not one of pending, approved, rejected, expired, auto_approved");
  }
  return a;
}

base::Result<GitRepo> readRepo(const json& entry, const std::string& where,
                               const std::string& baseDir) {
  GitRepo g;
  FieldReader r(entry, where);
  r.require("id", g.id);
  r.read("name", g.name);
  r.read("slug", g.slug);
  r.require("url", g.url);
  r.read("default_branch", g.default_branch);
  r.read("provider", g.provider);
  r.read("require_branch_protection", g.require_branch_protection);
  r.read("integration_branch", g.integration_branch);
  if (auto st = r.finish(); !st) return base::fail(st.error());
  if (g.slug.empty()) g.slug = g.id;
  if (g.name.empty()) g.name = g.slug;
  std::filesystem::path local;
  // "repos/a.git" counts as a plain path, while anything containing "://" is parsed as a URL.
  const bool plainPath = g.url.find("://") == std::string::npos;
  if (plainPath) {
    // Joining with an absolute path drops baseDir, so "/srv/a.git" is used as it stands.
    local = std::filesystem::path(baseDir) / g.url;
  } else if (auto u = base::parse_url(g.url); u && u->scheme == "file") {
    local = u->path;
  } else if (!u) {
    return base::fail(where + ".url: " + u.error().message());
  } else {
    return g;  // a remote repository: served as written
  }
  std::error_code ec;
  // Resolves dot segments and links: "../a.git" under "/srv/seeds" becomes "/srv/a.git" when no
  // links are involved.
  local = std::filesystem::weakly_canonical(local, ec);
  if (!isBareRepository(local)) {
    return base::fail(where + ".url: " + quotedText(local.string()) +
                      " is not a bare git repository (git init --bare makes one)");
  }
  // The stored path no longer depends on baseDir. A file URL was resolved just for the check and
  // stays as written.
  if (plainPath) g.url = local.string();
  return g;
}

}  // namespace harbinet::sandbox
