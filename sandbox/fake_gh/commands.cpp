// fake-gh's built-in answers: `gh pr ...` over the recorded pull requests and the bare
// repository, and `gh api` for branch protection.
#include <algorithm>
#include <cctype>

#include "sandbox/bare_repo.h"
#include "sandbox/fake_gh/fake_gh.h"

namespace harbinet::fake_gh {
namespace {

// Answers the pr, repo and api commands of a fake gh from two sources: the JSON in inv.state,
// which holds pull requests, reviews, comments and branch protection, and the git repository that
// inv.remote() names. A command parses its flags, refuses bad input with fail, finds its pull
// request through findPR where it needs one, and then changes the state in place or builds JSON
// through fieldsOf, optionally filtered by applyJq. Refusals come before the command's changes to
// the state, so a refused command leaves the recorded pull requests as they were.
std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Strips the end only, which is enough to drop the newline that git prints after its answer.
std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// On a detached HEAD git answers with the word HEAD, which callers then use as if it were a branch
// name.
std::string currentBranch(const Invocation& inv) {
  return trimmed(bare::runGit(inv.cwd, {"rev-parse", "--abbrev-ref", "HEAD"}).out);
}

// A merge_state stored in the record wins, whatever the pull request's state, so a test can
// present an open one as blocked, for example.
std::string mergeState(const json& pr) {
  if (pr.contains("merge_state")) return pr["merge_state"].get<std::string>();
  return pr["state"] == "OPEN" ? "CLEAN" : "UNKNOWN";
}

// Files listed in the record take the place of a diff, so the repository is not asked at all when
// they are present.
std::vector<std::string> filesOf(const Invocation& inv, const json& pr) {
  if (pr.contains("files")) return pr["files"].get<std::vector<std::string>>();
  return bare::changedFiles(inv.remote(), pr["base"].get<std::string>(),
                            pr["head"].get<std::string>());
}

// The record of a pull request with the fields --json asked for.
std::optional<json> fieldsOf(const Invocation& inv, const json& pr, const std::string& list,
                             std::string* bad) {
  // Fields are added to the answer in turn, and the first unknown name drops it: bad receives that
  // name and the caller gets no partial record.
  json out = json::object();
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string f =
        list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // After the last name, start moves past the end to stop the loop. For "number,url", 10
    // characters long, start goes 0, 7, 11. The loop also runs when start equals the size, so an
    // empty list yields one empty name, which is refused as unknown.
    start = comma == std::string::npos ? list.size() + 1 : comma + 1;
    if (f == "number") {
      out[f] = pr["number"];
    } else if (f == "url") {
      out[f] = inv.prURL(pr["number"].get<int>());
    } else if (f == "state") {
      out[f] = pr["state"];
    } else if (f == "mergeStateStatus") {
      out[f] = mergeState(pr);
    } else if (f == "baseRefName") {
      out[f] = pr["base"];
    } else if (f == "headRefName") {
      out[f] = pr["head"];
    } else if (f == "headRefOid") {
      // Asked of the repository each time instead of being stored, so a push to the head branch
      // shows up in the next answer.
      out[f] = bare::branchCommit(inv.remote(), pr["head"].get<std::string>());
    } else if (f == "title" || f == "body") {
      out[f] = pr.value(f, "");
    } else if (f == "files") {
      json files = json::array();
      for (const auto& path : filesOf(inv, pr)) files.push_back({{"path", path}});
      out[f] = files;
    } else {
      *bad = f;
      return std::nullopt;
    }
  }
  return out;
}

// The pull request a selector names: a URL, a number, a head branch, or (none) the
// checked-out branch's.
json* findPR(Invocation& inv, const std::vector<std::string>& positional, Reply* err) {
  // The returned pointer leads into inv.state, so a caller that writes through it changes the
  // recorded pull request. On null, err holds the reply to give.
  std::string sel = positional.empty() ? currentBranch(inv) : positional[0];
  json& prs = inv.state["pull_requests"];
  if (sel.starts_with("https://") || sel.starts_with("http://")) {
    const std::string prefix = "https://" + inv.host() + "/";
    size_t pull = sel.find("/pull/");
    // Host and repository are compared without regard to case. Lowering keeps the length, so the
    // prefix size is also the right offset into the original text.
    if (!lower(sel).starts_with(lower(prefix)) || pull == std::string::npos) {
      *err = fail("invalid pull request URL \"" + sel + "\"\n");
      return nullptr;
    }
    std::string repo = sel.substr(prefix.size(), pull - prefix.size());
    if (lower(repo) != lower(inv.repo())) {
      *err = fail("GraphQL: Could not resolve to a Repository with the name '" + repo +
                  "'. (repository)\n");
      return nullptr;
    }
    // Skips the six characters of "/pull/": a URL ending in "/pull/12/" leaves "12/", and then
    // "12" once the closing slash is gone. From here it is handled like a number typed by hand.
    sel = sel.substr(pull + 6);
    while (sel.ends_with("/")) sel.pop_back();
  }
  // The empty check is needed because all_of is true for an empty string, which would then reach
  // stoi and throw.
  bool number =
      !sel.empty() && std::ranges::all_of(sel, [](unsigned char c) { return std::isdigit(c); });
  for (auto& pr : prs) {
    // A number finds a pull request in any state, so callers can say that it is merged or closed.
    // A branch name finds only an open one, since a branch may have had several pull requests over
    // time.
    if (number ? pr["number"].get<int>() == std::stoi(sel)
               : (pr["head"] == sel && pr["state"] == "OPEN")) {
      return &pr;
    }
  }
  *err = number ? fail("GraphQL: Could not resolve to a PullRequest with the number of " + sel +
                       ". (repository.pullRequest)\n")
                : fail("no pull requests found for branch \"" + sel + "\"\n");
  return nullptr;
}

std::string bodyOf(const Flags& f, const Invocation& inv) {
  // A body file of "-" means standard input, which inv.input already holds. --body-file is looked
  // at first, so it wins when --body is given too.
  if (f.has("body-file")) return f.get("body-file") == "-" ? inv.input : "";
  return f.get("body");
}

Reply prCreate(Invocation& inv) {
  std::string usage;
  auto f = parseFlags(inv.args, 2, {"title", "body", "body-file", "base", "head"}, {"fill"},
                      "gh pr create", &usage);
  if (!f) return fail(usage);
  if (!f->positional.empty())
    return fail("accepts 0 arg(s), received " + std::to_string(f->positional.size()) + "\n");
  // Only the presence of the flags is checked, so an empty body is accepted here, unlike in
  // prComment.
  if (!f->has("title") || (!f->has("body") && !f->has("body-file"))) {
    return fail(
        "must provide `--title` and `--body` (or `--fill` or `fill-first`) when not running "
        "interactively\n");
  }
  const std::string head = f->has("head") ? f->get("head") : currentBranch(inv);
  const std::string base = f->has("base") ? f->get("base") : inv.defaultBranch();
  // The branch is looked up in the remote repository, so one that exists only in the local
  // checkout is refused until it has been pushed.
  if (!bare::branchExists(inv.remote(), head)) {
    return fail(
        "aborted: you must first push the current branch to a remote, or use the --head flag\n");
  }
  for (const auto& pr : inv.state["pull_requests"]) {
    // Only an open pull request with the same head and the same base stands in the way. A merged
    // one, or one from the same head into another base, does not.
    if (pr["head"] == head && pr["base"] == base && pr["state"] == "OPEN") {
      return fail("a pull request for branch \"" + head + "\" into branch \"" + base +
                  "\" already exists:\n" + inv.prURL(pr["number"].get<int>()) + "\n");
    }
  }
  // Taken after the checks, so a refused create uses up no number. With next_number at 7 the new
  // pull request is 7 and the next one will be 8.
  int number = inv.state["next_number"].get<int>();
  inv.state["next_number"] = number + 1;
  inv.state["pull_requests"].push_back({{"number", number},
                                        {"title", f->get("title")},
                                        {"body", bodyOf(*f, inv)},
                                        {"head", head},
                                        {"base", base},
                                        {"state", "OPEN"}});
  return {.out = inv.prURL(number) + "\n"};
}

Reply prView(Invocation& inv) {
  std::string usage;
  auto f = parseFlags(inv.args, 2, {"json", "jq"}, {}, "gh pr view [<number> | <url> | <branch>]",
                      &usage);
  if (!f) return fail(usage);
  if (f->positional.size() > 1)
    return fail("accepts at most 1 arg(s), received " + std::to_string(f->positional.size()) +
                "\n");
  Reply err;
  json* pr = findPR(inv, f->positional, &err);
  if (pr == nullptr) return err;
  std::string bad;
  auto out = fieldsOf(inv, *pr, f->get("json"), &bad);
  if (!out) return fail("Unknown JSON field: \"" + bad + "\"\n");
  // The filter sees just the fields chosen with --json, not the whole record.
  if (f->has("jq")) return applyJq(*out, f->get("jq"));
  return {.out = out->dump() + "\n"};
}

Reply prList(Invocation& inv) {
  std::string usage;
  auto f = parseFlags(inv.args, 2, {"state", "json", "limit", "repo", "head", "base", "jq"}, {},
                      "gh pr list", &usage);
  if (!f) return fail(usage);
  if (!f->positional.empty())
    return fail("accepts 0 arg(s), received " + std::to_string(f->positional.size()) + "\n");
  // This only confirms that the name is the one repository served here, ignoring case; it does not
  // select another.
  if (f->has("repo") && lower(f->get("repo")) != lower(inv.repo())) {
    return fail("GraphQL: Could not resolve to a Repository with the name '" + f->get("repo") +
                "'. (repository)\n");
  }
  // Both sides are lowered because records hold "OPEN" while the flag is usually written "open".
  // "all" switches the state filter off.
  const std::string state = lower(f->has("state") ? f->get("state") : "open");
  const size_t limit = f->has("limit") ? std::stoul(f->get("limit")) : 30;
  json out = json::array();
  for (const auto& pr : inv.state["pull_requests"]) {
    // Counts the entries already accepted, so those filtered out below do not use up the limit.
    // With a limit of 2 and matches at positions 1, 4 and 5, the first two are listed.
    if (out.size() >= limit) break;
    if (state != "all" && lower(pr["state"].get<std::string>()) != state) continue;
    if (f->has("head") && pr["head"] != f->get("head")) continue;
    if (f->has("base") && pr["base"] != f->get("base")) continue;
    std::string bad;
    auto fields = fieldsOf(inv, pr, f->get("json"), &bad);
    if (!fields) return fail("Unknown JSON field: \"" + bad + "\"\n");
    out.push_back(*fields);
  }
  if (f->has("jq")) return applyJq(out, f->get("jq"));
  return {.out = out.dump() + "\n"};
}

// As gh does after a merge with --delete-branch in a checkout: off the head branch (onto the
// base) and the local head branch deleted. Its git runs with gh's environment, as gh's does.
static void deleteLocalBranch(const std::string& cwd, const std::string& head,
                              const std::string& base) {
  // Leaves quietly when there is no checkout or the branch was never created locally, as when a
  // merge is made from another clone.
  if (cwd.empty() || !bare::runGit(cwd, {"rev-parse", "--verify", "-q", "refs/heads/" + head}).ok) {
    return;
  }
  // symbolic-ref fails on a detached HEAD, in which case no branch is checked out and there is
  // nothing to move away from. Otherwise the checkout has to come before the delete, because git
  // refuses to delete the branch that is checked out.
  auto current = bare::runGit(cwd, {"symbolic-ref", "--short", "-q", "HEAD"});
  if (current.ok && current.out.substr(0, current.out.find('\n')) == head) {
    (void)bare::runGit(cwd, {"checkout", "-q", base});
  }
  (void)bare::runGit(cwd, {"branch", "-D", head});
}

Reply prMerge(Invocation& inv) {
  std::string usage;
  auto f = parseFlags(inv.args, 2, {"subject", "body", "body-file", "match-head-commit"},
                      {"merge", "squash", "rebase", "delete-branch", "admin", "auto"},
                      "gh pr merge [<number> | <url> | <branch>]", &usage);
  if (!f) return fail(usage);
  if (f->positional.size() > 1)
    return fail("accepts at most 1 arg(s), received " + std::to_string(f->positional.size()) +
                "\n");
  // Each flag adds one, so --squash with --rebase gives 2 and is refused below, and none gives 0.
  int chosen = f->on("merge") + f->on("squash") + f->on("rebase");
  if (chosen == 0)
    return fail("--merge, --rebase, or --squash required when not running interactively\n");
  if (chosen > 1) return fail("only one of --merge, --rebase, or --squash can be enabled\n");
  const std::string strategy = f->on("merge") ? "merge" : f->on("squash") ? "squash" : "rebase";
  Reply err;
  json* pr = findPR(inv, f->positional, &err);
  if (pr == nullptr) return err;
  const std::string number = std::to_string((*pr)["number"].get<int>());
  // Checked before git is touched, so a second merge of the same pull request gets this answer and
  // adds no commit.
  if ((*pr)["state"] == "MERGED") return fail("Pull request #" + number + " was already merged\n");
  if ((*pr)["state"] != "OPEN") return fail("Pull request #" + number + " is closed\n");
  const std::string head = (*pr)["head"].get<std::string>();
  // Lets a caller merge exactly the commit it has examined: if the head branch has moved since
  // then, the ids differ and nothing is merged.
  if (f->has("match-head-commit") &&
      f->get("match-head-commit") != bare::branchCommit(inv.remote(), head)) {
    return fail(
        "GraphQL: Head branch was modified. Review and try the merge again. "
        "(mergePullRequest)\n");
  }
  // For number 7 titled "Add cache" from branch cache, a squash gives "Add cache (#7)", and the
  // others "Merge pull request #7 from cache".
  const std::string subject = strategy == "squash"
                                  ? pr->value("title", "") + " (#" + number + ")"
                                  : "Merge pull request #" + number + " from " + head;
  auto problem = bare::merge({.bare = inv.remote(),
                              .base = (*pr)["base"].get<std::string>(),
                              .head = head,
                              .strategy = strategy,
                              .subject = subject});
  // A head branch that has vanished is reported in the same words as a conflict; other problems
  // keep their own text under the "fake gh:" prefix. An empty problem means that the merge was
  // made.
  if (problem == "conflict" || (problem && !bare::branchExists(inv.remote(), head))) {
    return fail("Pull request #" + number +
                " is not mergeable: the merge commit cannot be cleanly created.\n");
  }
  if (problem) return fail("fake gh: " + *problem + "\n");
  // Deletion follows the merge because the merge still reads the head branch. The remote branch
  // goes first, then the local one if the current directory has it.
  if (f->on("delete-branch")) {
    bare::deleteBranch(inv.remote(), head);
    deleteLocalBranch(inv.cwd, head, (*pr)["base"].get<std::string>());
  }
  (*pr)["state"] = "MERGED";
  (*pr)["merged_with"] = strategy;
  return {.err = "Merged pull request #" + number + "\n"};
}

Reply prReview(Invocation& inv) {
  std::string usage;
  auto f = parseFlags(inv.args, 2, {"body", "body-file"}, {"approve", "request-changes", "comment"},
                      "gh pr review [<number> | <url> | <branch>]", &usage);
  if (!f) return fail(usage);
  if (f->positional.size() > 1)
    return fail("accepts at most 1 arg(s), received " + std::to_string(f->positional.size()) +
                "\n");
  int chosen = f->on("approve") + f->on("request-changes") + f->on("comment");
  // Unlike prMerge, one message covers both no choice and several.
  if (chosen != 1) return fail("need exactly one of --approve, --request-changes, or --comment\n");
  const std::string decision = f->on("approve")           ? "approve"
                               : f->on("request-changes") ? "request-changes"
                                                          : "comment";
  const std::string body = bodyOf(*f, inv);
  // An approval may stand without words; the other two decisions need a body.
  if (decision != "approve" && body.empty()) {
    return fail("body cannot be blank for " + decision +
                " review\n\nUsage:  gh pr review [flags]\n\n");
  }
  Reply err;
  json* pr = findPR(inv, f->positional, &err);
  if (pr == nullptr) return err;
  // Reviews are appended, so several for one pull request are kept in the order they were given,
  // and none replaces an earlier one.
  inv.state["reviews"].push_back(
      {{"number", (*pr)["number"]}, {"decision", decision}, {"body", body}});
  return {};
}

Reply prComment(Invocation& inv) {
  std::string usage;
  auto f = parseFlags(inv.args, 2, {"body", "body-file"}, {},
                      "gh pr comment [<number> | <url> | <branch>]", &usage);
  if (!f) return fail(usage);
  if (f->positional.size() > 1)
    return fail("accepts at most 1 arg(s), received " + std::to_string(f->positional.size()) +
                "\n");
  const std::string body = bodyOf(*f, inv);
  // Tested before the pull request is looked up, so a blank body is the error reported even when
  // the selector is wrong too.
  if (body.empty()) return fail("body cannot be blank\n");
  Reply err;
  json* pr = findPR(inv, f->positional, &err);
  if (pr == nullptr) return err;
  inv.state["comments"].push_back({{"number", (*pr)["number"]}, {"body", body}});
  return {.out = inv.prURL((*pr)["number"].get<int>()) + "#issuecomment-1\n"};
}

// "%2F" and friends back to their bytes.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound asks for two characters after the percent sign; a "%" nearer the end is copied as
    // it is. "feature%2Fx" reads 2F as 47, the code of "/", and becomes "feature/x".
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

Reply prCommand(Invocation& inv) {
  // With no subcommand the name is empty and falls through to the unknown-command reply.
  const std::string sub = inv.args.size() > 1 ? inv.args[1] : "";
  if (sub == "create") return prCreate(inv);
  if (sub == "view") return prView(inv);
  if (sub == "list") return prList(inv);
  if (sub == "merge") return prMerge(inv);
  if (sub == "review") return prReview(inv);
  if (sub == "comment") return prComment(inv);
  return fail("unknown command \"" + sub + "\" for \"gh pr\"\n");
}

Reply repoCommand(Invocation& inv) {
  const std::string sub = inv.args.size() > 1 ? inv.args[1] : "";
  if (sub != "view") return fail("unknown command \"" + sub + "\" for \"gh repo\"\n");
  std::string usage;
  auto f = parseFlags(inv.args, 2, {"json", "jq"}, {}, "gh repo view [<repository>]", &usage);
  if (!f) return fail(usage);
  if (f->positional.size() > 1)
    return fail("accepts at most 1 arg(s), received " + std::to_string(f->positional.size()) +
                "\n");
  if (!f->positional.empty()) {
    const std::string asked = lower(f->positional[0]);
    bool known = asked == lower(inv.repo());
    // A former name still resolves, as after a rename, but the answer carries the current name, so
    // a caller can learn the new one by asking for the old.
    for (const json& former : inv.scenario.value("former_names", json::array())) {
      known = known || asked == lower(former.get<std::string>());
    }
    if (!known) {
      return fail("GraphQL: Could not resolve to a Repository with the name '" + f->positional[0] +
                  "'. (repository)\n");
    }
  }
  json out = {{"nameWithOwner", inv.repo()}};
  if (f->has("jq")) return applyJq(out, f->get("jq"));
  return {.out = out.dump() + "\n"};
}

Reply apiCommand(Invocation& inv) {
  std::string usage;
  auto f = parseFlags(inv.args, 1, {"method", "input", "jq"}, {}, "gh api <endpoint>", &usage);
  if (!f) return fail(usage);
  if (f->positional.size() != 1)
    return fail("accepts 1 arg(s), received " + std::to_string(f->positional.size()) + "\n");
  const std::string method = f->has("method") ? f->get("method") : "GET";
  const std::string endpoint = f->positional[0];
  const std::string prefix = "repos/" + inv.repo() + "/branches/";
  // Only branch endpoints of this repository are served, and here the name must match in case as
  // well.
  if (!endpoint.starts_with(prefix)) return fail("gh: Not Found (HTTP 404)\n");
  std::string rest = endpoint.substr(prefix.size());
  const bool protection = rest.ends_with("/protection");
  // The suffix is cut before unescaping, so a slash encoded inside a branch name cannot be
  // mistaken for it: "a%2Fprotection" stays the branch "a/protection", while "a%2Fb/protection"
  // asks about the protection of "a/b".
  if (protection) rest.resize(rest.size() - std::string("/protection").size());
  const std::string branch = unescape(rest);
  if (!bare::branchExists(inv.remote(), branch)) return fail("gh: Branch not found (HTTP 404)\n");
  json& guarded = inv.state["protected_branches"];
  const bool isProtected = std::ranges::find(guarded, json(branch)) != guarded.end();

  json answer;
  if (!protection && method == "GET") {
    answer = {{"name", branch}, {"protected", isProtected}};
  } else if (protection && method == "PUT") {
    if (f->get("input") != "-") return fail("fake gh: expected --input -\n");
    // Parsed without exceptions, so malformed input becomes a 400 reply, and it does so before the
    // state is changed.
    json body = json::parse(inv.input, nullptr, false);
    if (body.is_discarded()) return fail("gh: Problems parsing JSON (HTTP 400)\n");
    inv.state["protections"][branch] = body;
    // A repeated PUT replaces the stored rules, but the check keeps the branch from being listed
    // twice.
    if (!isProtected) guarded.push_back(branch);
    answer = body;
  } else {
    return fail("gh: Not Found (HTTP 404)\n");
  }
  if (f->has("jq")) return applyJq(answer, f->get("jq"));
  return {.out = answer.dump() + "\n"};
}

}  // namespace harbinet::fake_gh
