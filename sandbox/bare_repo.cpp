// Git in bare repositories for the emulated forges.
#include "sandbox/bare_repo.h"

#include <cstdlib>
#include <filesystem>

#include "base/context.h"
#include "base/process.h"

namespace harbinet::sandbox::bare {

// Runs git as child processes, for look-ups directly on a bare repository and for merges in a
// scratch clone. The look-ups go through inBare() and judge by git's success and output. merge()
// checks both branches, clones, merges in the clone by the chosen strategy and pushes the base
// branch back; that push is its only change to the bare repository, so a conflict leaves the
// branches there as they were.
GitResult runGit(const std::string& dir, const std::vector<std::string>& args) {
  base::Command cmd{.program = "git", .args = args};
  cmd.dir = dir;
  base::ProcessOutcome out = base::run_process(base::Context::background(), cmd);
  return {.ok = out.ok(), .out = out.stdout_data, .err = out.stderr_tail};
}

namespace {

// --git-dir goes before the subcommand, where git expects its global options. Git runs in "/", so
// a relative bare path would be looked up from there.
GitResult inBare(const std::string& bare, std::vector<std::string> args) {
  args.insert(args.begin(), "--git-dir=" + bare);
  return runGit("/", args);
}

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

}  // namespace

// The full refs/heads/ name keeps a tag of the same name from being found instead of the branch.
std::string branchCommit(const std::string& bare, const std::string& branch) {
  GitResult r = inBare(bare, {"rev-parse", "--verify", "-q", "refs/heads/" + branch});
  return r.ok ? firstLine(r.out) : "";
}

bool branchExists(const std::string& bare, const std::string& branch) {
  return !branchCommit(bare, branch).empty();
}

std::vector<std::string> changedFiles(const std::string& bare, const std::string& base,
                                      const std::string& head) {
  GitResult diff = inBare(bare, {"diff", "--name-only", base + "..." + head, "--"});
  std::vector<std::string> files;
  size_t start = 0;
  while (diff.ok && start < diff.out.size()) {
    size_t nl = diff.out.find('\n', start);
    // A last line without a newline is kept: for "a\nb" the second round sets nl to 3, takes "b",
    // and start becomes 4, which ends the loop.
    if (nl == std::string::npos) nl = diff.out.size();
    if (nl > start) files.push_back(diff.out.substr(start, nl - start));
    start = nl + 1;
  }
  return files;
}

bool mergeable(const std::string& bare, const std::string& base, const std::string& head) {
  return inBare(bare, {"merge-tree", "--write-tree", "refs/heads/" + base, "refs/heads/" + head})
      .ok;
}

void deleteBranch(const std::string& bare, const std::string& branch) {
  inBare(bare, {"update-ref", "-d", "refs/heads/" + branch});
}

std::optional<std::string> merge(const MergeRequest& m) {
  // Checked up front because a missing branch would otherwise fail in a git step below and be
  // reported as "conflict".
  if (!branchExists(m.bare, m.head)) return "head branch " + m.head + " does not exist";
  if (!branchExists(m.bare, m.base)) return "base branch " + m.base + " does not exist";
  // mkdtemp writes the final name into this buffer, so it must be a writable array.
  char tmpl[] = "/tmp/forge-merge-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return std::string("no scratch directory");
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{tmpl};
  const std::string& work = cleanup.dir;

  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(),
                {"-c", "user.name=Forge Emulator", "-c", "user.email=forge@sandbox.invalid"});
    return runGit(work, args).ok;
  };
  if (!runGit("/", {"clone", "-q", "--", m.bare, work}).ok) return "cannot clone " + m.bare;
  bool merged = false;
  if (m.strategy == "merge") {
    merged = git({"checkout", "-q", m.base}) &&
             git({"merge", "-q", "--no-ff", "-m", m.subject, "origin/" + m.head});
  } else if (m.strategy == "squash") {
    merged = git({"checkout", "-q", m.base}) &&
             git({"merge", "-q", "--squash", "origin/" + m.head}) &&
             git({"commit", "-q", "-m", m.subject});
  } else if (m.strategy == "rebase") {
    // Rebases a local copy of head, so the head branch in the bare repository keeps its commits.
    // Afterwards base is an ancestor of forge-rebase, which --ff-only requires.
    merged = git({"checkout", "-q", "-B", "forge-rebase", "origin/" + m.head}) &&
             git({"rebase", "-q", "origin/" + m.base}) && git({"checkout", "-q", m.base}) &&
             git({"merge", "-q", "--ff-only", "forge-rebase"});
  } else {
    return "unknown merge strategy " + m.strategy;
  }
  if (!merged) return std::string("conflict");
  // The refspec does not force, so git refuses the push if base has meanwhile gained commits that
  // the clone lacks.
  if (!git({"push", "-q", "origin", "refs/heads/" + m.base + ":refs/heads/" + m.base})) {
    return std::string("pushing the merged base failed");
  }
  return std::nullopt;
}

}  // namespace harbinet::sandbox::bare
