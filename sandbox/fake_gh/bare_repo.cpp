// fake-gh's git work: branch look-ups in the bare repository and real merges made in a
// scratch clone and pushed back.
#include <cstdlib>

#include "base/context.h"
#include "base/process.h"
#include "sandbox/fake_gh/fake_gh.h"

namespace harbinet::fake_gh {

// Runs git for branch questions and for merges. Look-ups name the bare repository with --git-dir,
// so the directory they run in does not matter. A merge needs a work tree, so mergeInBare clones
// into a scratch directory, merges there and pushes the base branch back; until that push the bare
// repository's branches are unchanged.
GitResult runGit(const std::string& dir, const std::vector<std::string>& args) {
  base::Command cmd{.program = "git", .args = args};
  cmd.dir = dir;
  base::ProcessOutcome out = base::run_process(base::Context::background(), cmd);
  return {.ok = out.ok(), .out = out.stdout_data, .err = out.stderr_tail};
}

bool branchExists(const std::string& bare, const std::string& branch) {
  // The full ref name keeps a tag or a commit id of the same name from counting as a branch.
  return runGit("/", {"--git-dir=" + bare, "rev-parse", "--verify", "-q", "refs/heads/" + branch})
      .ok;
}

std::vector<std::string> changedFiles(const std::string& bare, const std::string& base,
                                      const std::string& head) {
  // Three dots compare head with the merge base of the two, so changes made only on base since the
  // fork are left out.
  GitResult diff =
      runGit("/", {"--git-dir=" + bare, "diff", "--name-only", base + "..." + head, "--"});
  std::vector<std::string> files;
  size_t start = 0;
  // A failed diff skips the loop and gives an empty list.
  while (diff.ok && start < diff.out.size()) {
    size_t nl = diff.out.find('\n', start);
    if (nl == std::string::npos) nl = diff.out.size();
    if (nl > start) files.push_back(diff.out.substr(start, nl - start));
    start = nl + 1;
  }
  return files;
}

// An empty optional means merged; otherwise the string is the message that says why not.
std::optional<std::string> mergeInBare(const Invocation& inv, const std::string& bare,
                                       const json& pr, const std::string& strategy,
                                       bool deleteHead) {
  const std::string head = pr["head"].get<std::string>();
  const std::string base = pr["base"].get<std::string>();
  const std::string number = std::to_string(pr["number"].get<int>());
  const std::string notMergeable =
      "Pull request #" + number +
      " is not mergeable: the merge commit cannot be cleanly created.\n";
  if (!branchExists(bare, head) || !branchExists(bare, base)) return notMergeable;

  char tmpl[] = "/tmp/fake-gh-merge-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return std::string("fake gh: no scratch directory\n");
  const std::string work = tmpl;
  struct Cleanup {
    std::string dir;
    // Runs on each return below, so a failed merge leaves no scratch clone behind either.
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{work};

  const std::vector<std::string> who = {"-c", "user.name=fake-gh", "-c",
                                        "user.email=fake-gh@example.invalid"};
  auto git = [&](std::vector<std::string> args) {
    // The -c options must stand before git's subcommand; they supply an identity, so commits do
    // not depend on a configured one.
    args.insert(args.begin(), who.begin(), who.end());
    return runGit(work, args);
  };
  if (!runGit(inv.dir.string(), {"clone", "-q", "--", bare, work}).ok) {
    return std::string("fake gh: cannot clone ") + bare + "\n";
  }
  bool merged = false;
  if (strategy == "merge") {
    merged = git({"checkout", "-q", base}).ok &&
             git({"merge", "-q", "--no-ff", "-m", "Merge pull request #" + number + " from " + head,
                  "origin/" + head})
                 .ok;
  } else if (strategy == "squash") {
    // A squash merge only stages the combined change, so a separate commit has to follow.
    merged = git({"checkout", "-q", base}).ok &&
             git({"merge", "-q", "--squash", "origin/" + head}).ok &&
             git({"commit", "-q", "-m", pr.value("title", "") + " (#" + number + ")"}).ok;
  } else {
    // The rebase works on a temporary branch, so the head branch keeps its own commits; base then
    // only fast-forwards to the result.
    merged = git({"checkout", "-q", "-B", "fake-gh-rebase", "origin/" + head}).ok &&
             git({"rebase", "-q", "origin/" + base}).ok && git({"checkout", "-q", base}).ok &&
             git({"merge", "-q", "--ff-only", "fake-gh-rebase"}).ok;
  }
  if (!merged) return notMergeable;
  if (!git({"push", "-q", "origin", "refs/heads/" + base + ":refs/heads/" + base}).ok) {
    return std::string("fake gh: pushing the merge failed\n");
  }
  if (deleteHead) runGit("/", {"--git-dir=" + bare, "update-ref", "-d", "refs/heads/" + head});
  return std::nullopt;
}

}  // namespace harbinet::fake_gh
